// The Trace page ("signal"): the capture dial, the capture sources, the period readout of
// tokens and cost, and the appearance drawer. The detail of each exchange is on the
// dashboard, which opens in its own window.
import { useEffect, useRef, useState } from 'preact/hooks';

import { currentLanguage, t, useLanguage } from '../../i18n/language';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { errorMessage } from '../error-text';
import { showFailure } from '../failure';
import { inTransition } from '../shell-rules';
import { userStop } from '../shell-notices';
import type { Snapshot } from '../store';
import { onTabListKey, Spinner, sleep } from '../ui';
import { AppearanceDrawer } from './AppearanceDrawer';
import { SignalField, rippleFrom } from './SignalField';
import {
  captureSources,
  chatgptRestartNotice,
  isBuiltInSource,
  minimumSwitchMs,
  readout,
  runningRepliesError,
  slowSwitchMs,
  statsIntervalMs,
  tracingOffNotice,
  tracingOnNotice,
  type Period,
  type ReadoutUnit,
} from './signal-rules';
import { translatedNotice } from './translated-notice';

const periods: { id: Period; label: string }[] = [
  { id: 'total', label: '总计' },
  { id: 'today', label: '今日' },
  { id: 'week', label: '本周' },
];

function appearanceQuery(): boolean {
  try {
    return new URLSearchParams(window.location.search).get('appearance') === '1';
  } catch {
    return false;
  }
}

export function SignalPage({ current }: { current: boolean }) {
  useLanguage();
  const { bridge, store, notices, dialogs } = useServices();
  const { runtime, traceStats, modelClients, loadIssues } = useStoreState();
  const tracing = runtime?.tracingEnabled === true;
  const [period, setPeriod] = useState<Period>('total');
  const [unit, setUnit] = useState<ReadoutUnit>('tokens');
  const [switching, setSwitching] = useState(false);
  const [slow, setSlow] = useState(false);
  const [drawer, setDrawer] = useState(appearanceQuery);
  const [statsError, setStatsError] = useState<string | null>(null);
  const [pendingSource, setPendingSource] = useState<string | null>(null);
  const toggling = useRef(false);
  const sourceBusy = useRef(new Set<string>());
  const sourcesBox = useRef<HTMLElement>(null);
  const restartShown = useRef(false);
  const runtimeRef = useRef(runtime);

  // The notices of this page keep above the capture sources, which sit at the bottom
  // where the notices would otherwise cover them, and below the dial and the readout: the
  // stylesheet reads --notice-lift and --notice-room.
  useEffect(() => {
    const box = sourcesBox.current;
    if (!box) return;
    const place = () => {
      const top = box.getBoundingClientRect().top;
      if (top <= 0) return;
      let above = 0;
      for (const element of document.querySelectorAll<HTMLElement>('#captureBtn, #stopCaptureBtn, #tokenReadout')) {
        if (element.offsetParent !== null) above = Math.max(above, element.getBoundingClientRect().bottom);
      }
      const root = document.documentElement.style;
      root.setProperty('--notice-lift', `${Math.max(20, window.innerHeight - top + 8)}px`);
      root.setProperty('--notice-room', `${Math.max(120, top - 8 - above - 8)}px`);
    };
    place();
    const observer = new ResizeObserver(place);
    observer.observe(box);
    observer.observe(document.documentElement);
    return () => {
      observer.disconnect();
      document.documentElement.style.removeProperty('--notice-lift');
      document.documentElement.style.removeProperty('--notice-room');
    };
  }, [tracing]);
  runtimeRef.current = runtime;

  // The body mirrors the capture state for the stylesheet and the self-test scripts.
  useEffect(() => {
    document.body.dataset.capturing = tracing ? 'true' : 'false';
  }, [tracing]);
  useEffect(() => {
    document.body.dataset.traceSwitching = switching ? 'true' : 'false';
  }, [switching]);

  // The restart advice, once after start-up when the snapshot gives it.
  useEffect(() => {
    if (restartShown.current || !runtime) return;
    restartShown.current = true;
    if (runtime.chatGptRestartRecommended === true) notices.show(translatedNotice(chatgptRestartNotice));
  }, [runtime !== null]);

  // Statistics while tracing runs, the page is shown and the window visible.
  useEffect(() => {
    if (!tracing || !current || typeof bridge.getTraceStats !== 'function') return;
    let stopped = false;
    let inFlight = false;
    const poll = async () => {
      if (stopped || inFlight || document.visibilityState !== 'visible') return;
      inFlight = true;
      const sequence = store.nextSequence();
      try {
        const stats = await bridge.getTraceStats();
        if (!stopped) {
          store.write({ traceStats: stats }, sequence);
          setStatsError(null);
        }
      } catch (error) {
        if (!stopped) setStatsError(classifyFailure(error, '加载 Trace 统计').description ?? errorMessage(error));
      } finally {
        inFlight = false;
      }
    };
    poll();
    const timer = setInterval(poll, statsIntervalMs);
    const onVisible = () => poll();
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      stopped = true;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [tracing, current]);

  const writeAnswer = (answer: unknown, sequence: number): boolean => {
    if (!answer || typeof answer !== 'object' || !(answer as Snapshot).readiness) return true;
    return store.write({ runtime: answer }, sequence);
  };

  const reportToggle = (answer: Snapshot) => {
    if (typeof answer.lastError === 'string' && answer.lastError) {
      notices.show(classifyFailure(answer.lastError, answer.tracingEnabled ? '接入 Trace' : '恢复客户端配置'));
    }
    if (answer.tracingEnabled) {
      const clients = Array.isArray(answer.clients) ? answer.clients : [];
      if (clients.some((c: any) => c?.enabled && c?.status === 'skipped')) notices.clearPersistent();
      notices.show(translatedNotice(tracingOnNotice(answer)));
    } else {
      notices.show(translatedNotice(tracingOffNotice(answer)));
    }
  };

  const reloadState = async () => {
    const sequence = store.nextSequence();
    try {
      writeAnswer(await bridge.getState(), sequence);
    } catch {
      // The store's own load reports a state that cannot be read.
    }
  };

  const toggle = async (trigger: MouseEvent | KeyboardEvent | null, element: Element | null) => {
    const state = runtimeRef.current;
    if (toggling.current || !state || inTransition(state)) return;
    toggling.current = true;
    if (trigger) rippleFrom(trigger, element);
    const wasOn = state.tracingEnabled === true;
    const wanted = !wasOn;
    const pressed = Date.now();
    let keptWaiting = false;
    setSwitching(true);
    const slowTimer = setTimeout(() => setSlow(true), slowSwitchMs);
    if (!wanted) userStop.at = Date.now();
    try {
      const sequence = store.nextSequence();
      const answer = await bridge.toggleTracing(wanted);
      if (!writeAnswer(answer, sequence)) return;
      reportToggle(answer);
    } catch (error) {
      await reloadState();
      const text = errorMessage(error);
      if (wasOn && runningRepliesError(text)) {
        const { confirmed } = await dialogs.confirm({
          title: '关闭 Trace？',
          body: t('{0}现在关闭会中断它们；继续等待则保持 Trace 开启。', text),
          confirmLabel: '强制停止',
          cancelLabel: '继续等待',
          danger: true,
        });
        if (!confirmed) {
          keptWaiting = true;
          return;
        }
        try {
          userStop.at = Date.now();
          const sequence = store.nextSequence();
          const answer = await bridge.toggleTracing(false, true);
          if (writeAnswer(answer, sequence)) reportToggle(answer);
        } catch (forced) {
          notices.show(classifyFailure(forced, '强制停止 Trace'));
        }
      } else {
        notices.show(classifyFailure(error, wasOn ? '停止 Trace' : '开启 Trace'));
      }
    } finally {
      clearTimeout(slowTimer);
      const rest = minimumSwitchMs - (Date.now() - pressed);
      if (!keptWaiting && rest > 0) await sleep(rest);
      setSwitching(false);
      setSlow(false);
      toggling.current = false;
    }
  };

  // Space on the page (from the frame) toggles like the dial.
  useEffect(() => {
    const onRequest = () => {
      const dial = document.getElementById(runtimeRef.current?.tracingEnabled ? 'stopCaptureBtn' : 'captureBtn');
      toggle(new KeyboardEvent('keydown'), dial);
    };
    window.addEventListener('tessary:toggle-trace-request', onRequest);
    return () => window.removeEventListener('tessary:toggle-trace-request', onRequest);
  }, []);

  const toggleSource = async (id: string) => {
    if (sourceBusy.current.has(id)) return;
    sourceBusy.current.add(id);
    setPendingSource(id);
    try {
      const sequence = store.nextSequence();
      const answer = isBuiltInSource(id) ? await bridge.toggleClient(id) : await bridge.toggleGatewayClient(id);
      if (!writeAnswer(answer, sequence)) return;
      notices.clearPersistent();
      const entry = Array.isArray(answer?.clients) ? answer.clients.find((c: any) => c?.id === id) : null;
      if (id === 'codex-cli' && answer?.chatGptRestartRecommended === true && entry?.enabled) {
        notices.show(translatedNotice(chatgptRestartNotice));
      }
    } catch (error) {
      notices.show(classifyFailure(error, id === 'codex-cli' ? 'ChatGPT 接入' : 'Claude 接入'));
    } finally {
      sourceBusy.current.delete(id);
      setPendingSource((p) => (p === id ? null : p));
    }
  };

  const sources = captureSources(runtime, modelClients);
  // Until the state and the managed clients are in, the page cannot tell "none" from "not
  // read yet"; a failed or stalled read of the clients shows every client the state has.
  const sourcesKnown =
    runtime !== null &&
    (modelClients !== null || !store.offers('getModelClients') || loadIssues.some((issue) => issue.startsWith('加载客户端：')));
  const busy = switching || inTransition(runtime);
  const value = readout(traceStats, period, unit, currentLanguage());
  const skin = typeof runtime?.traceAppearance?.skin === 'string' ? runtime.traceAppearance.skin : 'classic';
  const customImage = typeof runtime?.traceAppearance?.customImageUrl === 'string' ? runtime.traceAppearance.customImageUrl : '';
  const fit = runtime?.traceAppearance?.customImageFit === 'contain' ? 'contain' : 'cover';
  const overlay = Number.isFinite(runtime?.traceAppearance?.customImageOverlay) ? Number(runtime!.traceAppearance.customImageOverlay) : 42;
  const [liveOverlay, setLiveOverlay] = useState<number | null>(null);

  const openDashboard = () => {
    Promise.resolve(bridge.openDashboard()).catch((error: unknown) => showFailure(notices, '打开仪表盘失败', error));
  };

  return (
    <div class={`signal skin-${skin}${tracing ? ' live' : ' idle'}`}>
      {skin === 'custom' && customImage && (
        <div class="signal-image" aria-hidden="true" style={{ backgroundImage: `url("${customImage}")`, backgroundSize: fit }}>
          <div class="signal-overlay" style={{ opacity: (liveOverlay ?? overlay) / 100 }} />
        </div>
      )}
      <SignalField skin={skin} live={tracing} active={current} />
      <div class="signal-content">
        <header class="signal-header">
          <h1 class="page-title">Trace</h1>
          <div class="signal-header-actions">
            {tracing && (
              <button type="button" class="button small quiet" onClick={openDashboard}>
                {t('打开仪表盘')}
              </button>
            )}
            <button
              type="button"
              class="button small quiet appearance-button"
              aria-expanded={drawer}
              onClick={(event) => {
                event.stopPropagation();
                setDrawer(!drawer);
              }}
            >
              {t('外观')}
            </button>
          </div>
        </header>

        {!tracing ? (
          <div class="signal-idle">
            <button
              type="button"
              id="captureBtn"
              class={`dial${busy ? ' switching' : ''}`}
              disabled={!runtime}
              aria-busy={busy}
              onClick={(event) => toggle(event, event.currentTarget)}
            >
              <span class="dial-ring" aria-hidden="true" />
              <span class="dial-label">{t('开启 Trace')}</span>
            </button>
            <p class="signal-hint">{t('开启后，所选客户端的请求经本地 Gateway 转发并记录用量。')}</p>
          </div>
        ) : (
          <div class="signal-live">
            <div
              class="period"
              role="tablist"
              aria-label={t('统计周期')}
              onKeyDown={(event) =>
                onTabListKey(
                  event,
                  periods.map((p) => p.id),
                  period,
                  setPeriod,
                )
              }
            >
              {periods.map((p) => (
                <button
                  type="button"
                  role="tab"
                  id={p.id}
                  key={p.id}
                  aria-selected={period === p.id}
                  tabIndex={period === p.id ? 0 : -1}
                  class={period === p.id ? 'selected' : ''}
                  onClick={() => setPeriod(p.id)}
                >
                  {t(p.label)}
                </button>
              ))}
            </div>
            <button
              type="button"
              id="tokenReadout"
              class={`readout width-${value.width}`}
              data-unit={unit}
              aria-label={`${value.label} ${value.text}`}
              title={unit === 'tokens' ? t('按下显示费用') : t('按下显示 Token')}
              onClick={() => setUnit(unit === 'tokens' ? 'cost' : 'tokens')}
            >
              <span class="readout-label">{value.label}</span>
              <span class="readout-value">{value.text}</span>
            </button>
            {statsError && <p class="signal-error">{translateGuidance(statsError, t)}</p>}
            <button
              type="button"
              id="stopCaptureBtn"
              class={`dial small${busy ? ' switching' : ''}`}
              aria-busy={busy}
              onClick={(event) => toggle(event, event.currentTarget)}
            >
              <span class="dial-ring" aria-hidden="true" />
              <span class="dial-label">{t('关闭 Trace')}</span>
            </button>
          </div>
        )}

        <p class="signal-status" role="status">
          {slow && switching ? t(tracing ? '正在关闭 Trace…' : '正在开启 Trace…') : ''}
        </p>

        <section class="sources" aria-labelledby="sources-title" ref={sourcesBox}>
          <h2 id="sources-title" class="section-title">
            {t('捕获来源')}
          </h2>
          {!sourcesKnown ? (
            <div class="source-list" aria-busy="true" />
          ) : sources.length === 0 ? (
            <p class="muted">{t('还没有纳入管理的客户端。可在「设置 → 模型配置」中添加已安装的客户端。')}</p>
          ) : (
            <div class="source-list">
              {sources.map((source) => (
                <button
                  type="button"
                  key={source.id}
                  class={`source${source.enabled ? ' on' : ''} status-${source.status}`}
                  aria-pressed={source.enabled}
                  data-source={source.id}
                  title={source.detail ? t(source.detail) : undefined}
                  disabled={pendingSource === source.id}
                  onClick={() => toggleSource(source.id)}
                >
                  <span class="source-dot" aria-hidden="true" />
                  <span class="source-label">{source.label}</span>
                  <span class="source-status">{pendingSource === source.id ? <Spinner /> : t(source.statusText)}</span>
                </button>
              ))}
            </div>
          )}
        </section>
      </div>
      {drawer && (
        <AppearanceDrawer
          onClose={() => setDrawer(false)}
          onOverlayPreview={setLiveOverlay}
        />
      )}
    </div>
  );
}
