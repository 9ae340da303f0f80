// "诊断与修复": the current problem and the last failure with their actions, the trace
// index check, the restore of the ChatGPT and Claude connections, and the reset.
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { errorMessage } from '../error-text';
import { runNoticeAction } from '../notice-actions';
import type { Notice, NoticeAction } from '../notice-types';
import { trimLoneStop, trimTrailingStop } from '../notices';
import { selectedFor } from '../pages/models-rules';
import { Modal, Spinner } from '../ui';
import { resetOutcome } from './settings-rules';

const actionLabels: Record<NoticeAction, string> = {
  'start-trace': '开启',
  'stop-trace': '重试',
  models: '配置',
  repair: '查看',
  'repair-settings': '修复',
  'repair-codex-config': '修复',
};

function ProblemCard({ title, notice, onAction }: { title: string; notice: Notice | null; onAction: () => void }) {
  return (
    <div class="problem">
      <h3 class="section-title">{t(title)}</h3>
      {notice ? (
        <div class="problem-body">
          <strong>{trimTrailingStop(t(notice.message))}</strong>
          {notice.description && <p class="muted">{trimLoneStop(translateGuidance(notice.description, t))}</p>}
          {notice.action && (
            <button
              type="button"
              class="button small"
              onClick={() => {
                onAction();
                runNoticeAction(notice.action!);
              }}
            >
              {t(actionLabels[notice.action])}
            </button>
          )}
        </div>
      ) : (
        <p class="muted">{t('没有')}</p>
      )}
    </div>
  );
}

export function RepairDialog({ onClose }: { onClose: () => void }) {
  const { bridge, notices, dialogs } = useServices();
  const { runtime, providers } = useStoreState();
  const [lastFailure, setLastFailure] = useState<Notice | null>(notices.lastFailure);
  const [report, setReport] = useState<any>(null);
  const [reportError, setReportError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    const onDiagnostic = () => setLastFailure(notices.lastFailure);
    window.addEventListener('tessary:diagnostic-notice', onDiagnostic);
    return () => window.removeEventListener('tessary:diagnostic-notice', onDiagnostic);
  }, []);

  const problem: Notice | null =
    typeof runtime?.lastError === 'string' && runtime.lastError
      ? classifyFailure(runtime.lastError, '恢复运行状态')
      : runtime?.lifecycleNotice && typeof runtime.lifecycleNotice.message === 'string'
        ? { type: 'warning', message: runtime.lifecycleNotice.message, description: runtime.lifecycleNotice.description, action: runtime.lifecycleNotice.action }
        : null;

  const inspect = async () => {
    setBusy('inspect');
    try {
      setReport(await bridge.inspectTraceIndexRepair());
      setReportError(null);
    } catch (failure) {
      setReportError(classifyFailure(failure, '检查 Trace 索引').description ?? '');
    } finally {
      setBusy(null);
    }
  };

  const applyRepair = async () => {
    if (!report) return;
    setBusy('apply');
    try {
      const answer = await bridge.applyTraceIndexRepair(String(report.indexSha256 ?? ''));
      notices.show({ type: 'success', message: t('已恢复 {0} 个 Trace 片段，原始记录保持不变。', Number(answer?.recoveredSessions ?? 0)) });
      setReport(answer);
    } catch (failure) {
      notices.show(classifyFailure(failure, '修复 Trace 索引'));
    } finally {
      setBusy(null);
    }
  };

  const restoreClient = (client: 'codex' | 'claude') => {
    setBusy(`restore:${client}`);
    window.dispatchEvent(new CustomEvent('tessary:restore-client-config', { detail: { client, onComplete: () => setBusy(null) } }));
  };

  const reset = async () => {
    const { confirmed, option } = await dialogs.confirm({
      title: '重置 Tessary？',
      body: t('Tessary 的设置、连接、账号与 Trace 记录将被清除并归档，应用随后重新启动。'),
      confirmLabel: '重置',
      danger: true,
      option: '同时删除 Claude 与 ChatGPT／Codex 的核心配置',
    });
    if (!confirmed) return;
    setBusy('reset');
    const preparing = notices.show({ key: 'reset-preparing', type: 'info', timeout: 0, message: t('正在准备重置…') });
    try {
      await bridge.resetApplication({ resetClientConfigs: option });
    } catch (failure) {
      const text = errorMessage(failure);
      const outcome = resetOutcome(text);
      if (outcome === 'client-open') notices.show({ ...classifyFailure(failure, '重置'), type: 'warning', message: t('客户端未能关闭') });
      else if (outcome === 'failed') notices.show({ ...classifyFailure(failure, '重置'), message: t('重置失败') });
    } finally {
      notices.close(preparing);
      setBusy(null);
    }
  };

  const tracing = runtime?.tracingEnabled === true;
  const candidates = Array.isArray(report?.candidates) ? report.candidates.length : 0;
  const contentErrors = Array.isArray(report?.contentErrors) ? report.contentErrors.length : 0;
  const restorable = (['codex', 'claude'] as const).filter((c) => selectedFor(providers, c) !== null);

  return (
    <Modal title={t('诊断与修复')} onClose={onClose} size="medium" id="repairDialog" busy={busy === 'reset'}>
      <div class="problems">
        <ProblemCard title="当前问题" notice={problem} onAction={onClose} />
        <ProblemCard title="最近一次失败" notice={lastFailure} onAction={onClose} />
      </div>
      <section class="repair-block">
        <h3 class="section-title">{t('Trace 索引')}</h3>
        <div class="button-row">
          <button type="button" class="button small" onClick={inspect} disabled={busy !== null}>
            {busy === 'inspect' ? <Spinner /> : null} {t('检查索引')}
          </button>
          {report && candidates > 0 && report.applied !== true && (
            <button type="button" class="button small primary" onClick={applyRepair} disabled={busy !== null || tracing} title={tracing ? t('请先关闭 Trace 再手动修复索引') : undefined}>
              {busy === 'apply' ? <Spinner /> : null} {t('修复索引')}
            </button>
          )}
        </div>
        {reportError !== null && <p class="inline-error">{translateGuidance(reportError, t)}</p>}
        {report && (
          <p class="muted small-text">
            {contentErrors > 0
              ? t('Trace 正文库缺失或损坏，未修改索引；请保留会话日志与正文库一起检查')
              : candidates > 0
                ? t('找到 {0} 个可恢复的会话日志。', candidates)
                : t('索引与会话日志一致。')}
          </p>
        )}
      </section>
      {restorable.length > 0 && (
        <section class="repair-block">
          <h3 class="section-title">{t('客户端连接')}</h3>
          <div class="button-row">
            {restorable.map((client) => (
              <button type="button" class="button small" key={client} onClick={() => restoreClient(client)} disabled={busy !== null}>
                {busy === `restore:${client}` ? <Spinner /> : null} {t('恢复 {0} 连接', client === 'codex' ? 'ChatGPT' : 'Claude')}
              </button>
            ))}
          </div>
        </section>
      )}
      <section class="repair-block danger-zone">
        <h3 class="section-title">{t('重置')}</h3>
        <p class="muted small-text">{t('清除 Tessary 的全部设置与记录，原数据会先归档。')}</p>
        <button type="button" class="button danger" id="resetApplication" onClick={reset} disabled={busy !== null}>
          {busy === 'reset' ? <Spinner /> : null} {t('重置')}
        </button>
      </section>
    </Modal>
  );
}
