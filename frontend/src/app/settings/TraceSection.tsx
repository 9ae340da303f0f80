// The Trace group of the settings: storage use against the limit, usage-only recording,
// automatic clean-up, and the data and log folders.
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { classifyFailure } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { Row, Spinner, Switch } from '../ui';
import { limitError, storageView } from './settings-rules';

export function TraceSection() {
  const { bridge, store, notices, dialogs } = useServices();
  const { runtime } = useStoreState();
  const view = storageView(runtime);
  const [limit, setLimit] = useState(String(view.limitGB));
  const [limitMessage, setLimitMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const tracing = runtime?.tracingEnabled === true;

  useEffect(() => {
    setLimit(String(view.limitGB));
    setLimitMessage(null);
  }, [view.limitGB]);

  const applyPolicy = async (key: string, policy: Record<string, unknown>) => {
    setBusy(key);
    const sequence = store.nextSequence();
    try {
      const answer = await bridge.setTraceStoragePolicy(policy);
      if (answer?.readiness) store.write({ runtime: answer }, sequence);
      return true;
    } catch (failure) {
      notices.show(classifyFailure(failure, '保存 Trace 存储设置'));
      return false;
    } finally {
      setBusy(null);
    }
  };

  const commitLimit = () => {
    const error = limitError(limit);
    if (error) {
      setLimitMessage(t(error));
      return;
    }
    setLimitMessage(null);
    const value = Number(limit.trim());
    if (value !== view.limitGB) applyPolicy('limit', { limitGB: value });
  };

  const setUsageOnly = async (on: boolean) => {
    if (!on) {
      applyPolicy('usage', { usageOnly: false });
      return;
    }
    const { confirmed, option } = await dialogs.confirm({
      title: '切换为仅用量模式？',
      body: t('之后只记录 Token 与费用，不再保存请求和回答的内容。'),
      confirmLabel: '切换',
      option: '同时删除已有 Trace 详细记录',
    });
    if (confirmed) applyPolicy('usage', { usageOnly: true, clearDetails: option });
  };

  const changeDirectory = async (kind: 'trace' | 'logs') => {
    let path: unknown;
    try {
      path = await bridge.chooseDirectory({ kind });
    } catch (failure) {
      showFailure(notices, '无法选择目录', failure);
      return;
    }
    if (typeof path !== 'string' || path === '') return;
    const pause = kind === 'trace' && tracing;
    if (pause) {
      const { confirmed } = await dialogs.confirm({
        title: '暂停 Trace 并更改目录？',
        body: t('更改数据目录前需要先停止 Trace，完成后会重新开启。'),
        confirmLabel: '暂停并更改',
      });
      if (!confirmed) return;
    }
    setBusy(kind);
    try {
      if (pause) {
        const stopped = await bridge.toggleTracing(false, true);
        if (stopped?.readiness) store.write({ runtime: stopped }, store.nextSequence());
      }
      try {
        const sequence = store.nextSequence();
        const answer = await bridge.updateTraceDirectories(kind === 'trace' ? { traceRoot: path } : { logRoot: path });
        if (answer?.readiness) store.write({ runtime: answer }, sequence);
        notices.show({ type: 'success', message: t('目录已更改') });
      } catch (failure) {
        notices.show(classifyFailure(failure, '更改目录'));
      }
      if (pause) {
        try {
          const started = await bridge.toggleTracing(true);
          if (started?.readiness) store.write({ runtime: started }, store.nextSequence());
        } catch (failure) {
          notices.show({ ...classifyFailure(failure, '开启 Trace'), message: t('目录操作已结束，重新开启 Trace 未完成') });
        }
      }
    } catch (failure) {
      notices.show(classifyFailure(failure, '停止 Trace'));
    } finally {
      setBusy(null);
    }
  };

  const open = (method: 'openDataFolder' | 'openLogFolder') =>
    Promise.resolve(bridge[method]()).catch((failure: unknown) => showFailure(notices, '无法打开文件夹', failure));

  return (
    <div class="trace-settings">
      <div class="storage">
        <div class="storage-line">
          <span>{t('已使用')}</span>
          <strong class="mono">{String(runtime?.storageText ?? '—')}</strong>
          {!view.usageOnly && (
            <span class="muted">
              / {view.limitGB} GB
            </span>
          )}
          {view.over && <span class="badge danger">{t('超出上限')}</span>}
        </div>
        {!view.usageOnly && (
          <div class={`meter${view.over ? ' over' : ''}`} role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(view.percent)} aria-label={t('Trace 存储')}>
            <span style={{ width: `${view.percent}%` }} />
          </div>
        )}
        {view.usageOnly && <p class="muted small-text">{t('仅记录用量：只保存 Token 与费用，不保存请求内容。')}</p>}
        {typeof runtime?.traceStorageNotice === 'string' && runtime.traceStorageNotice && <p class="muted small-text">{t(runtime.traceStorageNotice)}</p>}
      </div>
      <Row title={t('容量上限')} description={limitMessage ?? t('详细记录超过上限时提醒或清理。')} class={limitMessage ? 'invalid' : undefined}>
        <div class="limit-input">
          <input
            id="traceLimit"
            class="input mono"
            inputMode="numeric"
            value={limit}
            disabled={view.usageOnly || busy !== null}
            aria-label={t('容量上限')}
            aria-invalid={limitMessage !== null}
            onInput={(e) => setLimit((e.target as HTMLInputElement).value)}
            onBlur={commitLimit}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commitLimit();
            }}
          />
          <span>GB</span>
          {busy === 'limit' && <Spinner />}
        </div>
      </Row>
      <Row title={t('仅记录用量')} description={t('只记录 Token 与费用，不保存请求和回答。')}>
        <Switch id="traceUsageOnly" label={t('仅记录用量')} checked={view.usageOnly} disabled={busy !== null} busy={busy === 'usage'} onChange={setUsageOnly} />
      </Row>
      <Row title={t('超出上限时自动清理')} description={t('删除最早的详细记录，用量统计保留。')}>
        <Switch
          id="traceAutoCleanup"
          label={t('超出上限时自动清理')}
          checked={view.autoCleanup}
          disabled={busy !== null || view.usageOnly}
          busy={busy === 'cleanup'}
          onChange={(on) => applyPolicy('cleanup', { autoCleanup: on })}
        />
      </Row>
      <Row title={t('Trace 数据')} description={<span class="mono path">{String(runtime?.traceRoot ?? '')}</span>}>
        <button type="button" class="button small quiet" onClick={() => open('openDataFolder')}>
          {t('打开')}
        </button>
        <button type="button" class="button small" onClick={() => changeDirectory('trace')} disabled={busy !== null}>
          {busy === 'trace' ? <Spinner /> : null} {t('更改')}
        </button>
      </Row>
      <Row title={t('运行日志')} description={<span class="mono path">{String(runtime?.logRoot ?? '')}</span>}>
        <button type="button" class="button small quiet" onClick={() => open('openLogFolder')}>
          {t('打开')}
        </button>
        <button type="button" class="button small" onClick={() => changeDirectory('logs')} disabled={busy !== null}>
          {busy === 'logs' ? <Spinner /> : null} {t('更改')}
        </button>
      </Row>
    </div>
  );
}
