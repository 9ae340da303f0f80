// Switching the model service of ChatGPT (Codex) or Claude: the takeover question for an
// outside-owned ChatGPT configuration, the release of the selector after two seconds,
// the environment check for Claude, and the notices for every outcome.
import { useRef, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { classifyFailure } from '../classify';
import type { AppServices } from '../context';
import { switchHint } from './models-rules';

export const releaseAfterMs = 2000;

export interface SwitchOptions {
  takeOver?: boolean;
  // The model list's state for the hint of the success notice.
  listState?: () => 'loading' | 'failed' | 'ready';
  // A restore asked for elsewhere (the repair centre) repairs and clears in one call.
  restore?: boolean;
}

export function useServiceSwitch(services: AppServices, client: 'codex' | 'claude') {
  const { bridge, store, notices, dialogs } = services;
  const [pending, setPending] = useState<string | null | undefined>(undefined);
  const [released, setReleased] = useState(false);
  const running = useRef(false);

  const reloadAfter = () => {
    for (const label of ['加载 ChatGPT 配置', '加载 Claude 模型', '加载模型服务', '加载 Claude Desktop 设置']) store.runLoad(label);
  };

  const repair = async (providerId: string | null) => {
    const sequence = store.nextSequence();
    try {
      const answer = await bridge.repairClientProviderSwitch({ client, providerId });
      if (answer && typeof answer === 'object' && 'connections' in answer) store.write({ providers: answer }, sequence);
      reloadAfter();
      notices.show({ type: 'success', message: t(providerId ? '模型服务已切换' : '已恢复客户端连接') });
    } catch (error) {
      notices.show({ ...classifyFailure(error, '重试并修复'), message: t('目标服务未完全写入，选择已保留') });
    }
  };

  const switchTo = async (providerId: string | null, options: SwitchOptions = {}): Promise<boolean> => {
    if (running.current) return false;
    let takeOver = options.takeOver === true;
    if (client === 'codex' && !takeOver && !options.restore && store.get().codexConfig?.configOwnership === 'external') {
      const { confirmed } = await dialogs.confirm({
        title: '接管 ChatGPT 配置？',
        body: t('会备份当前配置，保留无关设置，再写入您选择的服务。官方登录文件保持不变。'),
        confirmLabel: '备份并切换',
      });
      if (!confirmed) return false;
      takeOver = true;
    }
    running.current = true;
    setPending(providerId);
    setReleased(false);
    const release = setTimeout(() => {
      setReleased(true);
      notices.show({ key: `switch-still-writing-${client}`, type: 'info', message: t('仍在写入，可继续操作') });
    }, releaseAfterMs);
    const sequence = store.nextSequence();
    try {
      const answer = options.restore
        ? await bridge.repairClientProviderSwitch({ client, providerId })
        : await bridge.switchClientProvider({ client, providerId, takeOverExternalConfig: takeOver });
      if (answer && typeof answer === 'object' && 'connections' in answer) store.write({ providers: answer }, sequence);
      reloadAfter();
      let overrides: string[] = [];
      if (client === 'claude' && typeof bridge.getClaudeEnvironmentOverrides === 'function') {
        try {
          const found = await bridge.getClaudeEnvironmentOverrides();
          overrides = Array.isArray(found?.overrides) ? found.overrides.map((o: any) => String(o?.name ?? '')).filter(Boolean) : [];
        } catch {
          overrides = [];
        }
      }
      if (overrides.length > 0) {
        notices.show({ type: 'warning', message: t('Claude 服务已保存，但环境变量可能覆盖它'), description: overrides.join('、') });
      }
      const traceRequired = answer?.traceRequired === true && store.get().runtime?.tracingEnabled !== true;
      const warning = typeof answer?.warning === 'string' && answer.warning ? answer.warning : null;
      const hint = t(switchHint(options.listState?.() ?? 'ready'));
      notices.show({
        key: `service-switched-${client}`,
        type: traceRequired || warning ? 'info' : 'success',
        message: t(providerId ? '模型服务已切换' : '已恢复客户端连接'),
        description: warning ? `${t(warning)}\n${hint}` : hint,
        button: traceRequired
          ? { label: '开启 Trace', run: () => window.dispatchEvent(new CustomEvent('tessary:trace-action', { detail: true })) }
          : undefined,
      });
      return true;
    } catch (error) {
      notices.show({
        ...classifyFailure(error, '切换模型服务'),
        message: t('目标服务未完全写入，选择已保留'),
        persistent: false,
        action: undefined,
        secondaryAction: undefined,
        button: { label: '重试并修复', run: () => repair(providerId) },
      });
      return false;
    } finally {
      clearTimeout(release);
      notices.closeKey(`switch-still-writing-${client}`);
      running.current = false;
      setPending(undefined);
      setReleased(false);
    }
  };

  return { pending, busy: pending !== undefined && !released, switchTo };
}
