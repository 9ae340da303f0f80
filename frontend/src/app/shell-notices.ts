// The notices that follow the application's state while the frame is up.
import { useEffect, useRef } from 'preact/hooks';

import { missingHistoryKey } from '../edition';
import { t } from '../i18n/language';
import { readStored, writeStored } from '../storage';
import { classifyFailure } from './classify';
import { navigate, type AppServices } from './context';
import type { Notice } from './notice-types';
import { persistentKey } from './notices';
import { capacityWarningKey, dropStaleNotice, inTransition, unsilencedHistoryProviders } from './shell-rules';
import type { StoreState } from './store';

const capacityKey = 'trace-capacity-warning';
const connectionKey = 'runtime-connection-notice';
const loadIssuesKey = 'initial-load-issues';
const historyKey = 'missing-codex-history-providers';

function readSilenced(configPath: string): string[] {
  try {
    const value = JSON.parse(readStored(missingHistoryKey(configPath)) ?? '[]');
    return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

// A user's stop is followed by a snapshot that may still carry the connection notice.
export const userStop = { at: 0 };

export function useShellNotices(services: AppServices, state: StoreState) {
  const { notices, store, bridge } = services;
  const { runtime, loadIssues, codexConfig, booted } = state;
  const capacityShown = useRef(new Set<string>());
  const problem = useRef<string | null>(null);
  const heldUntil = useRef(0);
  const recheck = useRef<unknown>(null);

  // Trace capacity.
  useEffect(() => {
    if (!booted) return;
    const key = capacityWarningKey(runtime);
    if (!key) {
      notices.closeKey(capacityKey);
      return;
    }
    if (capacityShown.current.has(key)) return;
    capacityShown.current.add(key);
    notices.show({
      key: capacityKey,
      type: 'info',
      message: t('Trace 记录需要清理'),
      description: t('已使用 {0}，超过 {1} GB。可调整上限或开启自动清理。', runtime!.storageText ?? '', runtime!.traceWarningGB ?? 1),
      button: {
        label: '查看设置',
        run: () => {
          navigate('settings');
          window.dispatchEvent(new Event('tessary:open-trace-settings'));
        },
      },
    });
  }, [booted, runtime?.traceStorageBytes, runtime?.traceWarningGB, runtime?.traceAutoCleanup, runtime?.traceRoot]);

  // Runtime problem: the last error, or else the lifecycle notice.
  const lastError = typeof runtime?.lastError === 'string' && runtime.lastError ? runtime.lastError : null;
  const lifecycle = runtime?.lifecycleNotice && typeof runtime.lifecycleNotice === 'object' ? runtime.lifecycleNotice : null;
  useEffect(() => {
    if (!booted) return;
    let notice: Notice | null = null;
    if (lastError) notice = classifyFailure(lastError, '恢复运行状态');
    else if (lifecycle && typeof lifecycle.message === 'string') {
      notice = {
        message: lifecycle.message,
        description: typeof lifecycle.description === 'string' ? lifecycle.description : undefined,
        type: ['success', 'info', 'warning', 'error'].includes(lifecycle.type) ? lifecycle.type : 'warning',
        persistent: true,
        action: lifecycle.action,
        actionLabel: lifecycle.actionLabel,
      };
    }
    const signature = notice ? `${notice.message}\n${notice.description ?? ''}` : null;
    if (signature === problem.current) return;
    const hadProblem = problem.current !== null;
    problem.current = signature;
    if (notice) notices.show({ ...notice, key: persistentKey, persistent: true });
    else if (hadProblem) notices.clearPersistent();
  }, [booted, lastError, JSON.stringify(lifecycle)]);

  // The connection notice of a client whose selected connection needs tracing.
  const connection = runtime?.connectionNotice && typeof runtime.connectionNotice === 'object' ? runtime.connectionNotice : null;
  useEffect(() => {
    if (!booted) return;
    const starting = runtime?.traceTransition === 'starting';
    const justStopped = Date.now() - userStop.at < 5000;
    if (!connection || lastError) {
      notices.closeKey(connectionKey);
      return;
    }
    if (starting || justStopped) return;
    notices.show({
      key: connectionKey,
      type: ['success', 'info', 'warning', 'error'].includes(connection.type) ? connection.type : 'info',
      message: String(connection.message ?? ''),
      description: typeof connection.description === 'string' ? connection.description : undefined,
      action: connection.action,
      actionLabel: connection.actionLabel,
    });
  }, [booted, JSON.stringify(connection), lastError, runtime?.traceTransition]);

  // Loads that are stalled or failed.
  const issues = loadIssues.length;
  useEffect(() => {
    if (!booted) return;
    if (issues === 0) {
      notices.closeKey(loadIssuesKey);
      return;
    }
    const wait = heldUntil.current - Date.now();
    if (wait > 0) {
      if (recheck.current === null) {
        recheck.current = setTimeout(() => {
          recheck.current = null;
          if (store.get().loadIssues.length > 0) showLoadIssues();
        }, wait);
      }
      return;
    }
    showLoadIssues();
  }, [booted, issues]);

  function showLoadIssues() {
    notices.show({
      key: loadIssuesKey,
      type: 'warning',
      message: t('部分数据仍在加载'),
      description: t('已加载内容仍可继续使用。需要时可以重新加载未就绪的数据。'),
      button: {
        label: '重试',
        run: () => {
          heldUntil.current = Date.now() + 3000 + 1000;
          notices.show({ key: loadIssuesKey, type: 'info', message: t('正在重新加载…'), timeout: 3000 });
          store.retry();
        },
      },
    });
  }

  // ChatGPT history that refers to connections no longer configured.
  const configPath = typeof codexConfig?.configPath === 'string' ? codexConfig.configPath : '';
  const missing = unsilencedHistoryProviders(runtime, readSilenced(configPath));
  const missingText = missing.join('、');
  useEffect(() => {
    if (!booted || missing.length === 0 || problem.current !== null) {
      notices.closeKey(historyKey);
      return;
    }
    notices.show({
      key: historyKey,
      type: 'warning',
      message: t('ChatGPT 历史连接配置缺失'),
      description: t(
        '历史对话仍引用 {0}，但该连接已不在 ChatGPT 配置中。当前新对话不受影响；如需继续使用旧对话，请从可信备份恢复原连接。',
        missingText,
      ),
      timeout: 12000,
      button: {
        label: '不再提醒',
        run: () => {
          const stored = [...new Set([...readSilenced(configPath), ...missing])];
          if (!writeStored(missingHistoryKey(configPath), JSON.stringify(stored))) {
            notices.show({
              type: 'error',
              message: t('无法保存“不再提醒”'),
              description: t('应用本地存储不可用，下次启动仍可能出现此提醒。'),
            });
          }
        },
      },
    });
  }, [booted, missingText, configPath, lastError]);

  // Notices the native side pushes.
  useEffect(() => {
    if (typeof bridge.onNotice !== 'function') return;
    return bridge.onNotice((notice: any) => {
      if (!notice || typeof notice !== 'object' || typeof notice.message !== 'string') return;
      if (dropStaleNotice(notice, store.get().runtime)) return;
      notices.show({
        message: notice.message,
        description: typeof notice.description === 'string' ? notice.description : undefined,
        type: ['success', 'info', 'warning', 'error'].includes(notice.type) ? notice.type : 'info',
        persistent: notice.persistent === true,
        action: notice.action,
        actionLabel: notice.actionLabel,
        key: typeof notice.key === 'string' ? notice.key : undefined,
        timeout: typeof notice.timeout === 'number' ? notice.timeout : undefined,
      });
    });
  }, [bridge]);

  return { inTransition: inTransition(runtime) };
}
