// The background controllers: the flows that react to native events and to the state
// rather than to a page.
import { useEffect, useRef } from 'preact/hooks';

import { t } from '../i18n/language';
import { sourceLabel } from './catalogs';
import { classifyFailure, inOrder } from './classify';
import { navigate, type AppServices } from './context';
import { showFailure } from './failure';
import { inTransition } from './shell-rules';
import { userStop } from './shell-notices';
import type { StoreState } from './store';

const runningReplies = (text: string) => ['个回复正在生成', '等待工具调用继续', '个工具调用仍在等待'].some((p) => text.includes(p));
const restoreConflict = (text: string) =>
  inOrder(text, '配置', '恢复') || inOrder(text, '配置', '冲突') || text.includes('恢复直连') || text.includes('仍指向');

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error ?? '');
}

export function useBackgroundControllers(services: AppServices, state: StoreState) {
  const { bridge, store, notices, dialogs } = services;
  const { runtime, loadIssues, updateState, booted } = state;
  const updateConfirmed = useRef(false);
  const offered = useRef<string | null>(null);

  // Update start-up confirmation, once the state is known and every load has answered.
  useEffect(() => {
    if (updateConfirmed.current || !booted || !runtime || loadIssues.length > 0) return;
    updateConfirmed.current = true;
    if (typeof bridge.confirmUpdateStartup !== 'function') return;
    Promise.resolve(bridge.confirmUpdateStartup()).catch((error: unknown) => showFailure(notices, '无法确认更新启动', error));
  }, [booted, runtime !== null, loadIssues.length]);

  // Exit confirmation.
  useEffect(() => {
    let asking = false;
    const onExit = async () => {
      if (asking) return;
      asking = true;
      try {
        const { confirmed } = await dialogs.confirm({
          title: '退出 Tessary',
          body: t('退出前将停止 Trace 并恢复客户端直连；尚未完成的请求可能中断。'),
          confirmLabel: '恢复直连并退出',
          cancelLabel: '继续运行',
          danger: true,
        });
        if (confirmed) await bridge.confirmApplicationExit();
      } catch (error) {
        showFailure(notices, '配置恢复未完成，Gateway 继续运行', error);
      } finally {
        asking = false;
      }
    };
    window.addEventListener('tessary:request-exit', onExit);
    return () => window.removeEventListener('tessary:request-exit', onExit);
  }, []);

  // The result of an application reset, shown once.
  useEffect(() => {
    if (!booted || typeof bridge.getApplicationResetResult !== 'function') return;
    (async () => {
      let result: any;
      try {
        result = await bridge.getApplicationResetResult();
      } catch (error) {
        showFailure(notices, '无法读取重置记录', error);
        return;
      }
      if (!result || typeof result !== 'object' || result.noticeSeen === true) return;
      const failed = result.status === 'failed';
      const skipped = Array.isArray(result.skippedClientFiles) ? result.skippedClientFiles.length : 0;
      let body = failed
        ? t('重置未完成：{0}', typeof result.reason === 'string' && result.reason ? result.reason : t('请检查恢复记录'))
        : skipped > 0
          ? t('应用重置完成；{0} 个客户端文件因外部变化或占用而保留，请核对后再处理。', skipped)
          : t('应用已重置，原数据与凭据恢复记录已归档。客户端历史、Skills 与 Agents 保留。');
      if (typeof result.backupPath === 'string' && result.backupPath) body += `\n${t('备份：')}${result.backupPath}`;
      const { confirmed } = await dialogs.confirm({
        title: failed ? '重置未完成' : '重置完成',
        body,
        confirmLabel: '打开备份',
        cancelLabel: '继续',
        danger: failed,
      });
      try {
        await bridge.acknowledgeApplicationResetResult(result.atMs, confirmed);
      } catch (error) {
        showFailure(notices, '无法读取重置记录', error);
      }
    })();
  }, [booted]);

  // Offer of an available update, once per version and release notes.
  const update = updateState ?? runtime?.update;
  const available = update?.status === 'available' && update?.updateAvailable === true ? String(update.targetVersion ?? '') : null;
  useEffect(() => {
    if (!available) {
      if (offered.current) notices.closeKey(`tessary-update-${offered.current.split('\n')[0]}`);
      offered.current = null;
      return;
    }
    const mark = `${available}\n${update?.releaseNotes ?? ''}`;
    if (offered.current === mark) return;
    offered.current = mark;
    notices.show({
      key: `tessary-update-${available}`,
      type: 'info',
      message: t('Tessary {0} 可更新', available),
      description: typeof update?.releaseNotes === 'string' ? update.releaseNotes : undefined,
      timeout: 5000,
      button: {
        label: '立即下载',
        run: () => {
          Promise.resolve(bridge.downloadUpdate()).then(
            (next: unknown) => store.write({ updateState: next }, store.nextSequence()),
            (error: unknown) => showFailure(notices, '更新下载失败', error),
          );
        },
      },
    });
  }, [available, update?.releaseNotes]);

  // Storage migration: asked after start-up and again until it has run.
  useEffect(() => {
    if (!booted || typeof bridge.inspectStorageMigration !== 'function') return;
    let done = false;
    let inFlight = false;
    const inspect = async () => {
      if (done || inFlight || document.body.dataset.setupOpen === 'true') return;
      inFlight = true;
      try {
        const status = await bridge.inspectStorageMigration();
        if (status && typeof status === 'object' && status.deferred === true) return;
        done = true;
        if (!status || typeof status !== 'object' || typeof status.destination !== 'string') return;
        await migrate(status.destination);
      } catch {
        // Refusals are asked again later.
      } finally {
        inFlight = false;
      }
    };
    const migrate = async (destination: string) => {
      for (;;) {
        const panel = notices.show({
          key: 'storage-migration',
          type: 'info',
          timeout: 0,
          message: t('正在整理数据目录'),
          description: t('Trace 和运行日志迁移至 {0}。校验完成后自动切换，配置和自定义目录保留。', destination),
        });
        const remove = bridge.onStorageMigrationProgress?.((progress: any) => {
          const percent = Math.floor(Number(progress?.percent ?? 0));
          notices.show({
            key: 'storage-migration',
            type: 'info',
            timeout: 0,
            message: `${t('正在整理数据目录')} ${percent}%`,
            description: t('Trace 和运行日志迁移至 {0}。校验完成后自动切换，配置和自定义目录保留。', destination),
          });
        });
        try {
          const result = await bridge.migrateStorage();
          remove?.();
          notices.close(panel);
          const kept = Number(result?.keptChangedFiles ?? result?.keptFiles ?? 0);
          if (kept > 0) notices.show({ type: 'warning', message: t('数据已迁移，{0} 个发生变化或被占用的原文件已保留。', kept) });
          return;
        } catch (error) {
          remove?.();
          notices.close(panel);
          const { confirmed } = await dialogs.confirm({
            title: '数据迁移未完成',
            body: classifyFailure(error, '数据迁移').description ?? '',
            confirmLabel: '重试迁移',
            cancelLabel: '稍后处理',
            danger: true,
          });
          if (!confirmed) return;
        }
      }
    };
    inspect();
    const timer = setInterval(inspect, 2000);
    const observer = new MutationObserver(() => inspect());
    observer.observe(document.body, { childList: true });
    return () => {
      clearInterval(timer);
      observer.disconnect();
    };
  }, [booted]);

  // Trace actions from the tray and from notice buttons.
  const tracing = useRef({ running: false, wanted: null as boolean | null });
  useEffect(() => {
    const run = async (enabled: boolean) => {
      const flow = tracing.current;
      if (flow.running || inTransition(store.get().runtime)) {
        flow.wanted = enabled;
        return;
      }
      flow.running = true;
      const label = enabled ? '开启 Trace' : '停止 Trace';
      let stopping: number | null = null;
      try {
        if (!enabled) {
          userStop.at = Date.now();
          stopping = notices.show({ key: 'trace-stopping', type: 'info', timeout: 0, message: t('正在恢复直连…') });
        }
        const sequence = store.nextSequence();
        const answer = await bridge.toggleTracing(enabled);
        if (answer && typeof answer === 'object' && answer.readiness) store.write({ runtime: answer }, sequence);
      } catch (error) {
        const text = errorText(error);
        if (!enabled && (runningReplies(text) || restoreConflict(text))) {
          const conflict = !runningReplies(text);
          const { confirmed } = await dialogs.confirm(
            conflict
              ? {
                  title: '恢复直连配置？',
                  body: t('会备份当前客户端配置，再按已保存的服务和模型恢复直连并停止 Trace。'),
                  confirmLabel: '备份并恢复',
                  danger: true,
                }
              : {
                  title: '关闭 Trace？',
                  body: t('{0}现在关闭会中断它们；继续等待则保持 Trace 开启。', text),
                  confirmLabel: '强制停止',
                  cancelLabel: '继续等待',
                  danger: true,
                },
          );
          if (confirmed) {
            try {
              if (conflict) {
                for (const client of ['codex', 'claude']) await bridge.repairClientProviderSwitch({ client });
              }
              const sequence = store.nextSequence();
              const answer = await bridge.toggleTracing(false, true);
              if (answer && typeof answer === 'object' && answer.readiness) store.write({ runtime: answer }, sequence);
            } catch (forced) {
              notices.show(classifyFailure(forced, '强制停止 Trace'));
            }
          }
        } else {
          notices.show(classifyFailure(error, label));
        }
      } finally {
        if (stopping !== null) notices.close(stopping);
        flow.running = false;
        const wanted = flow.wanted;
        flow.wanted = null;
        if (wanted !== null && wanted !== store.get().runtime?.tracingEnabled) run(wanted);
      }
    };
    const onAction = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (typeof detail === 'boolean') run(detail);
    };
    window.addEventListener('tessary:trace-action', onAction);
    return () => window.removeEventListener('tessary:trace-action', onAction);
  }, []);

  // While tracing, a client that could not be taken over says so.
  const skipped = runtime?.tracingEnabled
    ? (Array.isArray(runtime.clients) ? runtime.clients : []).filter((c: any) => c?.enabled && c?.status === 'skipped')
    : [];
  const skippedKey = skipped.map((c: any) => `${c.id}:${c.detail}`).join('|');
  useEffect(() => {
    for (const client of skipped) {
      const name = sourceLabel(typeof client.id === 'string' ? client.id : '');
      notices.show({
        key: `client-skipped-${client.id}`,
        type: 'warning',
        message: t('{0} 未接入 Trace', name),
        description: typeof client.detail === 'string' && client.detail ? client.detail : t('客户端尚未接入，请检查客户端配置。'),
      });
    }
  }, [skippedKey]);

  // Repair of an unreadable settings file.
  useEffect(() => {
    let running = false;
    const onRepair = async () => {
      if (running) return;
      running = true;
      try {
        const { confirmed } = await dialogs.confirm({
          title: '修复 Tessary 设置？',
          body: t('Tessary 设置无法读取。修复会先备份原文件，再尽量保留可读取的设置；仍可继续使用不依赖这些设置的功能。'),
          confirmLabel: '修复',
        });
        if (!confirmed) return;
        notices.setRepairRunning(true);
        const result = await bridge.repairUnreadableSettings();
        for (const label of ['加载应用状态', '加载模型服务列表', '加载模型服务', '加载 ChatGPT 配置']) store.runLoad(label);
        const backup = typeof result?.backupPath === 'string' ? result.backupPath : '';
        const title = result?.lostProviderSettings ? '设置文件已重建' : result?.pendingConnections ? '设置已修复，部分连接仍需处理' : '设置已修复';
        notices.show({
          type: 'success',
          message: t(title),
          description: backup ? `${t('备份：')}${backup}` : undefined,
          button: backup
            ? { label: '查看备份', run: () => { navigate('settings'); window.dispatchEvent(new CustomEvent('tessary:open-backups', { detail: backup })); } }
            : undefined,
        });
      } catch (error) {
        notices.show({ ...classifyFailure(error, '设置修复'), message: t('设置修复失败'), action: 'repair-settings', actionLabel: '修复' });
      } finally {
        notices.setRepairRunning(false);
        running = false;
      }
    };
    window.addEventListener('tessary:repair-settings', onRepair);
    return () => window.removeEventListener('tessary:repair-settings', onRepair);
  }, []);

  // Clipboard failures of the edit menu.
  useEffect(() => {
    const onClipboard = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      notices.show({ type: 'error', message: typeof detail === 'string' ? detail : t('剪贴板暂不可用，请使用键盘快捷键。') });
    };
    window.addEventListener('tessary:clipboard-error', onClipboard);
    return () => window.removeEventListener('tessary:clipboard-error', onClipboard);
  }, []);
}
