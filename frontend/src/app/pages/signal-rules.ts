// The Trace page's decisions, kept apart from the page so they can be tested: the
// readout's text, the capture sources, and the notices that follow a toggle.
import { canonicalClient, isSupportedClient, snapshotClientKey, sourceLabel } from '../catalogs';
import { fullTokens, usd, widthClass } from '../format';
import type { Notice } from '../notice-types';
import type { Snapshot } from '../store';

export type Period = 'total' | 'today' | 'week';
export type ReadoutUnit = 'tokens' | 'cost';

export interface Accumulator {
  tokens: number;
  costUsd: number;
  costComplete: boolean;
  knownCostRequests: number;
}

export function accumulator(stats: any, period: Period): Accumulator {
  const raw = stats && typeof stats === 'object' ? stats[period] : null;
  const number = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    tokens: number(raw?.tokens),
    costUsd: number(raw?.costUsd),
    costComplete: raw?.costComplete !== false,
    knownCostRequests: number(raw?.knownCostRequests),
  };
}

// The cost of a period: "—" when nothing is known of it (incomplete, zero and not one
// priced request), else the amount.
export function costText(value: Accumulator): string {
  if (!value.costComplete && value.costUsd === 0 && value.knownCostRequests === 0) return '—';
  return usd(value.costUsd);
}

export interface Readout {
  text: string;
  label: 'TOKENS' | 'USD';
  width: ReturnType<typeof widthClass>;
}

export function readout(stats: any, period: Period, unit: ReadoutUnit, locale: string): Readout {
  const value = accumulator(stats, period);
  const text = unit === 'cost' ? costText(value) : fullTokens(value.tokens, locale);
  return { text, label: unit === 'cost' ? 'USD' : 'TOKENS', width: widthClass(text) };
}

export interface Source {
  id: string;
  label: string;
  enabled: boolean;
  status: string;
  statusText: string;
  detail: string;
}

// The capture sources: the snapshot's clients that the user manages (all of them while
// the managed list is unknown), supported ones only.
export function captureSources(runtime: Snapshot | null, modelClients: unknown): Source[] {
  const clients = Array.isArray(runtime?.clients) ? runtime!.clients : [];
  const managed = Array.isArray(modelClients) ? modelClients.filter((c): c is string => typeof c === 'string').map(canonicalClient) : null;
  return clients
    .filter((c: any) => c && typeof c.id === 'string')
    .filter((c: any) => isSupportedClient(snapshotClientKey(c.id)))
    .filter((c: any) => managed === null || managed.includes(snapshotClientKey(c.id)))
    .map((c: any) => ({
      id: c.id,
      label: sourceLabel(c.id),
      enabled: c.enabled === true,
      status: String(c.status ?? ''),
      statusText: String(c.statusText ?? ''),
      detail: String(c.detail ?? ''),
    }));
}

export const isBuiltInSource = (id: string) => id === 'claude-cli' || id === 'codex-cli';

export const runningRepliesError = (text: string) =>
  ['个回复正在生成', '等待工具调用继续', '个工具调用仍在等待'].some((phrase) => text.includes(phrase));

const oldConnectionHint = '客户端可能仍在使用旧连接。先发送一条新消息；若未出现在 Trace 中或对话无法继续，再完全退出并重新打开相应客户端。';
const catalogHint = 'ChatGPT / Codex 的模型目录已更新。请等待当前回答结束，完全退出并重新打开客户端，再继续原会话。';

// The notice after tracing was switched on. The texts are translation keys; the caller
// translates them.
export function tracingOnNotice(answer: Snapshot): Notice {
  const clients = Array.isArray(answer.clients) ? answer.clients : [];
  const taken = clients.some((c: any) => c?.enabled && c?.status === 'taken');
  const parts: string[] = [];
  if (answer.codexModelCatalogManaged === true) parts.push(catalogHint);
  else if (taken) parts.push(oldConnectionHint);
  if (answer.claudeDesktopRestart === 'local') parts.push('重启 Claude Desktop 后才会记录它的对话。');
  return {
    key: 'trace-waiting-client',
    type: parts.length > 0 ? 'info' : 'success',
    message: 'Trace 已开启',
    description: parts.length > 0 ? parts.join('\n') : undefined,
  };
}

export function tracingOffNotice(answer: Snapshot): Notice {
  if (answer.backgroundGatewayAction === 'close') {
    return {
      type: 'error',
      persistent: true,
      message: 'Trace 关闭未完成',
      description: '后台仍在运行。请检查恢复结果后重试关闭。',
      action: 'stop-trace',
    };
  }
  const parts: string[] = [];
  if (answer.connectionNotice && typeof answer.connectionNotice === 'object' && answer.connectionNotice.action === 'start-trace') {
    parts.push('当前模型需重新开启 Trace 才能使用。');
  }
  if (answer.codexModelCatalogManaged === true) parts.push(catalogHint);
  if (answer.claudeDesktopRestart === 'direct') parts.push('请重启 Claude Desktop，重启后改用直连；在此之前它的消息会发送失败。');
  return {
    key: 'trace-waiting-client',
    type: parts.length > 0 ? 'info' : 'success',
    message: 'Trace 已关闭',
    description: parts.length > 0 ? parts.join('\n') : undefined,
  };
}

export const chatgptRestartNotice: Notice = {
  key: 'chatgpt-restart-recommended',
  type: 'info',
  message: 'ChatGPT 连接已更新',
  description: '当前对话通常可继续使用；若连接未切换、模型未更新或对话无法继续，再完全退出并重新打开 ChatGPT。',
  timeout: 12000,
};

// The switching state lasts at least this long from the press, so the dial does not
// flicker; the status line waits longer before it speaks.
export const minimumSwitchMs = 260;
export const slowSwitchMs = 3000;
export const statsIntervalMs = 3000;
