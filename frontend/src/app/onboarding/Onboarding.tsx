// The first run: the setup dialog (welcome, a client to install when none was found, the
// import of earlier configurations) and then a three-stop tour of the interface. The
// progress is stored after every step and resumed after a restart.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import { storageKeys } from '../../edition';
import { t, useLanguage } from '../../i18n/language';
import { readStored, removeStored, writeStored } from '../../storage';
import { navigate, useServices, useStoreState, type PageId } from '../context';
import { showFailure } from '../failure';
import { Modal, Spinner, sleep } from '../ui';
import { parseDetection, type Detection } from '../settings/ClientsPanel';
import { ImportPanel, hasImportable, parsePreview, unmanagedClients, type Preview } from '../settings/ImportPanel';
import {
  findFrames,
  firstLeaveMs,
  leaveMs,
  parseProgress,
  placeBubble,
  previewTimeoutMs,
  setupSteps,
  shouldShowOnboarding,
  type Progress,
  type SetupFacts,
} from './onboarding-rules';

interface Stop {
  page: PageId;
  selector: string;
  title: string;
  body: string;
  point?: string;
}

export const tourStops: Stop[] = [
  { page: 'settings', selector: '#provider-add', title: '接入自己的 AI', body: '集中管理已有的 API、公司接口和受支持的订阅' },
  {
    page: 'models',
    selector: '#modelServiceSwitch, #clientPicker, .models .empty-state .button',
    title: '给客户端选模型',
    body: '为不同客户端选择服务和模型，Tessary 会写好对应配置',
  },
  {
    page: 'signal',
    selector: '#dashBtn',
    title: '需要时查看请求',
    body: '开启 Trace 后，在仪表盘查看请求、响应和用量',
    point: '标为“需 Trace”的模型需要开启 Trace 才能使用',
  },
];

const saveProgress = (progress: Progress) => writeStored(storageKeys.onboardingProgress, JSON.stringify(progress));

interface Facts extends SetupFacts {
  detected: Detection | null;
  previewed: Preview | null;
}

// The ChatGPT and Claude desktop apps are made for macOS and Windows only; on Linux the
// setup offers the command-line clients alone.
const desktopAppsOffered = () => document.documentElement.dataset.platform !== 'linux';

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timeout')), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export function Onboarding() {
  useLanguage();
  const [phase, setPhase] = useState<'off' | 'setup' | 'tour'>('off');
  const [setupStep, setSetupStep] = useState<0 | 1 | 2>(0);
  const [stop, setStop] = useState<0 | 1 | 2>(0);

  useEffect(() => {
    if (!shouldShowOnboarding(window.location.search, readStored(storageKeys.onboarding))) return;
    const progress = parseProgress(readStored(storageKeys.onboardingProgress));
    if (progress && !progress.preparing) {
      setStop(progress.index);
      setSetupStep(progress.setupStep);
      setPhase('tour');
    } else {
      setSetupStep(progress?.setupStep ?? 0);
      setPhase('setup');
    }
  }, []);

  useEffect(() => {
    if (phase === 'setup') document.body.dataset.setupOpen = 'true';
    else delete document.body.dataset.setupOpen;
    document.body.dataset.tour = phase === 'tour' ? 'open' : '';
  }, [phase]);

  const startTour = (lastSetupStep: 0 | 1 | 2) => {
    setStop(0);
    saveProgress({ preparing: false, setupStep: lastSetupStep, index: 0 });
    setPhase('tour');
  };

  const finish = () => {
    writeStored(storageKeys.onboarding, 'true');
    removeStored(storageKeys.onboardingProgress);
    setPhase('off');
    navigate('models');
  };

  if (phase === 'setup') return <SetupDialog initialStep={setupStep} onDone={startTour} onSkip={finish} />;
  if (phase === 'tour')
    return (
      <Tour
        stop={stop}
        onStop={(next) => {
          setStop(next);
          saveProgress({ preparing: false, setupStep, index: next });
        }}
        onFinish={finish}
        onClose={() => setPhase('off')}
      />
    );
  return null;
}

// "Skip", the close button and Escape end the first run there: no tour follows.
function SetupDialog({ initialStep, onDone, onSkip }: { initialStep: 0 | 1 | 2; onDone: (last: 0 | 1 | 2) => void; onSkip: () => void }) {
  const { bridge, store, notices } = useServices();
  const { modelClients } = useStoreState();
  const [step, setStep] = useState<0 | 1 | 2>(initialStep);
  const [leaving, setLeaving] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [facts, setFacts] = useState<Facts | null>(null);
  const [detecting, setDetecting] = useState(false);
  const gathering = useRef<Promise<Facts> | null>(null);

  const detect = async (): Promise<{ detection: SetupFacts['detection']; detected: Detection | null }> => {
    if (typeof bridge.detectClientInstallations !== 'function') return { detection: 'unavailable', detected: null };
    try {
      if (typeof bridge.refresh === 'function') {
        const sequence = store.nextSequence();
        const state = await bridge.refresh();
        if (state?.readiness) store.write({ runtime: state }, sequence);
      }
      const detected = parseDetection(await bridge.detectClientInstallations());
      if (!detected || !detected.available) return { detection: 'unavailable', detected };
      return { detection: detected.clients.some((c) => c.installed) ? 'found' : 'none-installed', detected };
    } catch {
      return { detection: 'failed', detected: null };
    }
  };

  const gather = () => {
    if (!gathering.current) {
      gathering.current = (async () => {
        const previewCall: Promise<Preview | null> =
          typeof bridge.previewConfigurationImport === 'function'
            ? withTimeout(Promise.resolve(bridge.previewConfigurationImport({})), previewTimeoutMs).then(parsePreview)
            : Promise.reject(new Error('unsupported'));
        const [found, preview] = await Promise.all([detect(), previewCall.then((p) => ({ ok: true as const, p }), () => ({ ok: false as const, p: null }))]);
        const next: Facts = {
          detection: found.detection,
          detected: found.detected,
          preview: !preview.ok ? 'failed' : hasImportable(preview.p) ? 'importable' : 'nothing',
          previewed: preview.p,
          unmanagedInstalled: unmanagedClients(found.detected, store.get().modelClients).length > 0,
        };
        setFacts(next);
        return next;
      })();
    }
    return gathering.current;
  };
  useEffect(() => {
    gather();
  }, []);

  const save = (next: 0 | 1 | 2) => saveProgress({ preparing: true, setupStep: next, index: 0 });
  useEffect(() => {
    save(step);
  }, [step]);

  // Leaves the current step (with its animation) for the next one that applies, or ends
  // the setup.
  // The step stays in view (its button busy) while the search it depends on is still
  // running, instead of leaving an empty window; after the last step nothing is waited
  // for but the animation.
  const moveOn = async () => {
    if (leaving || waiting) return;
    let known = facts;
    if (!known && step < 2) {
      setWaiting(true);
      known = await gather();
      setWaiting(false);
    }
    setLeaving(true);
    await sleep(step === 0 ? firstLeaveMs : leaveMs);
    const next = known ? setupSteps(known).find((s) => s > step) : undefined;
    setLeaving(false);
    if (next === undefined) onDone(step);
    else setStep(next as 0 | 1 | 2);
  };

  // "Done" takes what the step shows ticked, as "Import selected" would, and stays on the
  // step when that fails (the failure is shown).
  const finishImport = async (importChosen: () => Promise<boolean>) => {
    if (leaving || waiting) return;
    setWaiting(true);
    const imported = await importChosen();
    setWaiting(false);
    if (imported) await moveOn();
  };

  const redetect = async () => {
    setDetecting(true);
    const found = await detect();
    setFacts((f) => (f ? { ...f, detection: found.detection, detected: found.detected, unmanagedInstalled: unmanagedClients(found.detected, store.get().modelClients).length > 0 } : f));
    setDetecting(false);
  };

  const open = (key: string) => Promise.resolve(bridge.openSetupWebsite(key)).catch((error: unknown) => showFailure(notices, '无法打开网页', error));
  const installed = (id: string) => facts?.detected?.clients.some((c) => (c.id === id || c.id === `${id}-cli` || c.id === `${id}-code`) && c.installed) ?? false;

  const skip = (
    <button type="button" class="button quiet" onClick={onSkip} disabled={leaving}>
      {t('跳过')}
    </button>
  );
  const loadingImport = step === 2 && !facts;
  const title =
    step === 0
      ? t('欢迎使用 Tessary')
      : step === 1
        ? t('选择你想用的客户端')
        : loadingImport
          ? t('正在查找之前的配置')
          : facts?.preview === 'importable' || facts?.preview === 'failed'
            ? t('导入已有配置')
            : t('选择要使用的客户端');

  return (
    <Modal title={title} onClose={onSkip} size={step === 2 ? 'large' : 'medium'} id="setupDialog" class={`setup${leaving ? ' leaving' : ''}`}>
      <div class="setup-steps" aria-hidden="true">
        {[0, 1, 2].map((s) => (
          <span key={s} class={s === step ? 'current' : s < step ? 'done' : ''} />
        ))}
      </div>
      {step === 0 && (
        <div class="setup-welcome">
          <p>{t('Tessary 在本机连接你的 AI 客户端和模型服务：为每个客户端选择服务和模型，并在需要时记录请求与用量。')}</p>
          <div class="modal-actions">
            {skip}
            <button type="button" class="button primary" data-autofocus onClick={moveOn} disabled={leaving} aria-busy={waiting} id="setupStart">
              {waiting ? <Spinner /> : null} {t('开始使用')}
            </button>
          </div>
        </div>
      )}
      {step === 1 && (
        <div class="setup-clients">
          <p class="muted">{facts?.detection === 'failed' ? t('没能检测已安装的客户端。') : t('没有找到已安装的客户端。可以先安装一个：')}</p>
          {(['codex', 'claude'] as const)
            .filter((id) => !installed(id))
            .map((id) => (
              <div class="item" key={id}>
                <div class="item-text">
                  <span class="item-title">{id === 'codex' ? 'ChatGPT' : 'Claude'}</span>
                  <span class="item-meta">{t('未安装')}</span>
                </div>
                <div class="item-actions">
                  {desktopAppsOffered() && (
                    <button type="button" class="button small" onClick={() => open(id)}>
                      {id === 'codex' ? 'ChatGPT Desktop' : 'Claude Desktop'}
                    </button>
                  )}
                  <button
                    type="button"
                    class={`button small${desktopAppsOffered() ? ' quiet' : ''}`}
                    onClick={() => open(id === 'codex' ? 'codex-linux' : 'download-claude-code')}
                  >
                    {id === 'codex' ? 'Codex CLI' : 'Claude Code CLI'}
                  </button>
                </div>
              </div>
            ))}
          <div class="modal-actions">
            {facts?.detection === 'failed' || facts?.detection === 'none-installed' ? (
              <button type="button" class="button quiet" onClick={redetect} disabled={detecting}>
                {detecting ? <Spinner /> : null} {t('重新检测')}
              </button>
            ) : null}
            <span class="spring" />
            {skip}
            <button type="button" class="button primary" onClick={moveOn} disabled={leaving} aria-busy={waiting}>
              {waiting ? <Spinner /> : null} {t('下一步')}
            </button>
          </div>
        </div>
      )}
      {step === 2 &&
        (loadingImport ? (
          <p class="muted">
            <Spinner /> {t('正在查找之前的配置')}
          </p>
        ) : (
          <ImportPanel
            preview={facts?.previewed ?? null}
            detection={facts?.detected ?? null}
            footerHost={(button, importChosen, looking) => (
              <div class="modal-actions">
                <span class="spring" />
                {skip}
                {button}
                <button type="button" class="button" id="setupDone" onClick={() => finishImport(importChosen)} disabled={leaving || waiting || looking}>
                  {waiting || looking ? <Spinner /> : null} {t('完成')}
                </button>
              </div>
            )}
          />
        ))}
    </Modal>
  );
}

// Preact sets a style's number as it is, without a unit, which a length ignores.
const px = (value: number) => `${Math.round(value)}px`;

function Tour({ stop, onStop, onFinish, onClose }: { stop: 0 | 1 | 2; onStop: (next: 0 | 1 | 2) => void; onFinish: () => void; onClose: () => void }) {
  const current = tourStops[stop];
  // Where this stop's element is (null once the search gave up); a place found for
  // another stop is never shown with this one.
  const [found, setFound] = useState<{ stop: number; rect: DOMRect | null } | null>(null);
  const searching = found?.stop !== stop;
  const rect = searching ? null : found!.rect;
  const [viewport, setViewport] = useState({ width: window.innerWidth, height: window.innerHeight });
  const bubble = useRef<HTMLDivElement>(null);

  // The page of the stop, then the element: looked for over a number of frames, then
  // followed while the stop is shown.
  useEffect(() => {
    navigate(current.page);
    let frame = 0;
    let tries = 0;
    let last = '';
    const follow = () => {
      const element = document.querySelector(current.selector) as HTMLElement | null;
      const visible = element && element.offsetParent !== null;
      if (visible) {
        const box = element!.getBoundingClientRect();
        const key = `${box.left},${box.top},${box.width},${box.height},${window.innerWidth},${window.innerHeight}`;
        if (key !== last) {
          last = key;
          setFound({ stop, rect: box });
          setViewport({ width: window.innerWidth, height: window.innerHeight });
        }
      } else if (tries >= findFrames) {
        if (last !== 'none') {
          last = 'none';
          setFound({ stop, rect: null });
          setViewport({ width: window.innerWidth, height: window.innerHeight });
        }
      }
      tries++;
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [stop]);

  useLayoutEffect(() => {
    if (!searching) bubble.current?.querySelector<HTMLElement>('.button.primary')?.focus();
  }, [stop, searching]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const place = placeBubble(rect ? { top: rect.top, bottom: rect.bottom, left: rect.left, width: rect.width } : null, viewport);
  const last = stop === tourStops.length - 1;
  return (
    <div class="tour" data-stop={stop}>
      <div class="tour-shield" />
      {rect ? (
        <div class="tour-spotlight" style={{ left: px(rect.left - 6), top: px(rect.top - 6), width: px(rect.width + 12), height: px(rect.height + 12) }} />
      ) : searching ? null : (
        <div class="tour-dim" />
      )}
      <div
        class={`tour-bubble${place.below ? ' below' : ' above'}${searching ? ' searching' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby="tour-title"
        ref={bubble}
        style={{
          left: px(place.left),
          width: px(place.width),
          top: place.top === null ? undefined : px(place.top),
          bottom: place.bottom === null ? undefined : px(place.bottom),
          maxHeight: px(place.maxHeight),
        }}
      >
        <span class="tour-count">
          {stop + 1} / {tourStops.length}
        </span>
        <h2 id="tour-title">{t(current.title)}</h2>
        <p>{t(current.body)}</p>
        {current.point && <p class="tour-point">{t(current.point)}</p>}
        <div class="tour-buttons">
          {stop === 0 ? (
            <button type="button" class="button quiet" onClick={onFinish}>
              {t('跳过')}
            </button>
          ) : (
            <button type="button" class="button quiet" onClick={() => onStop((stop - 1) as 0 | 1 | 2)}>
              {t('上一步')}
            </button>
          )}
          <button type="button" class="button primary" onClick={() => (last ? onFinish() : onStop((stop + 1) as 0 | 1 | 2))}>
            {last ? t('完成') : t('下一步')}
          </button>
        </div>
      </div>
    </div>
  );
}
