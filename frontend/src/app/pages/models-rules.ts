// The Models page's decisions: which clients get a tab, which connections a client may
// use and when a choice needs tracing, and the texts that follow a route change.
import { canonicalClient, clientLabel, isManualClient, isSupportedClient } from '../catalogs';
import type { PickerItem } from '../ui';

export interface Connection {
  id: string;
  displayName: string;
  baseUrl: string;
  adapter: string;
  codexApiFormat: string;
  subscriptionAccountId: string;
  accountLabel: string;
  providerPreset: string;
  bearerToken: string;
  codexModel: string;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function connectionsOf(providers: any): Connection[] {
  const list = Array.isArray(providers?.connections) ? providers.connections : [];
  return list
    .filter((c: any) => c && typeof c.id === 'string' && c.id !== '')
    .map((c: any) => ({
      id: c.id,
      displayName: text(c.displayName) || c.id,
      baseUrl: text(c.baseUrl),
      adapter: text(c.adapter),
      codexApiFormat: text(c.codexApiFormat),
      subscriptionAccountId: text(c.subscriptionAccountId),
      accountLabel: text(c.accountLabel),
      providerPreset: text(c.providerPreset),
      bearerToken: text(c.bearerToken),
      codexModel: text(c.codexModel),
    }));
}

export function selectedFor(providers: any, client: 'codex' | 'claude'): string | null {
  const value = providers?.selected?.[client];
  return typeof value === 'string' && value !== '' ? value : null;
}

// The clients that get a tab: the managed ones the interface supports, once each.
export function clientTabs(modelClients: unknown): { id: string; label: string }[] {
  const list = Array.isArray(modelClients) ? modelClients : [];
  const seen = new Set<string>();
  const tabs: { id: string; label: string }[] = [];
  for (const raw of list) {
    if (typeof raw !== 'string') continue;
    const id = canonicalClient(raw);
    if (seen.has(id) || !isSupportedClient(id)) continue;
    seen.add(id);
    tabs.push({ id, label: clientLabel(id) });
  }
  return tabs;
}

export const isOfficialChatgptAccount = (c: Connection | undefined) => !!c && c.subscriptionAccountId.startsWith('official-chatgpt');

// Whether a connection reaches a client only through the gateway: another wire protocol
// than the client speaks, or a subscription account whose credentials the gateway adds.
export function needsTrace(client: string, c: Connection): boolean {
  if (c.subscriptionAccountId) return !(client === 'codex' && isOfficialChatgptAccount(c));
  if (client === 'claude') return c.adapter !== 'anthropic-messages';
  if (client === 'codex') return (c.codexApiFormat || c.adapter) !== 'responses';
  return false;
}

export function connectionItems(client: string, connections: Connection[], traceLabel: string, traceHint: string): PickerItem[] {
  return connections.map((c) => {
    const item: PickerItem = { value: c.id, label: c.displayName, hint: c.accountLabel || hostOf(c.baseUrl) };
    if (needsTrace(client, c)) {
      item.badge = traceLabel;
      item.badgeTitle = traceHint;
    }
    return item;
  });
}

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export interface ModelEntry {
  id: string;
  protocols: string[];
  contextWindow: number | null;
}

export function modelEntries(answer: unknown): ModelEntry[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as any)?.models) ? (answer as any).models : [];
  const seen = new Set<string>();
  const out: ModelEntry[] = [];
  for (const entry of list) {
    const id = typeof entry === 'string' ? entry : typeof entry?.id === 'string' ? entry.id : typeof entry?.slug === 'string' ? entry.slug : '';
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const protocols = Array.isArray(entry?.protocols) ? entry.protocols.filter((p: unknown) => typeof p === 'string') : [];
    const window = Number(entry?.codexContextWindow ?? entry?.contextWindow ?? entry?.context_window);
    out.push({ id, protocols, contextWindow: Number.isFinite(window) && window > 0 ? window : null });
  }
  return out;
}

// A model whose declared protocols leave out the one the client speaks needs the gateway
// to convert its requests.
export function modelNeedsConversion(client: 'claude' | 'codex', model: ModelEntry | undefined): boolean {
  if (!model || model.protocols.length === 0) return false;
  return !model.protocols.includes(client === 'claude' ? 'anthropic-messages' : 'openai-responses');
}

// The success text of a saved client route.
export function routeSavedMessage(client: string, automatic: boolean, tracing: boolean): string {
  if (client === 'vscode') return '模型已同步，可在 Copilot 中选择';
  if (client === 'workbuddy') return '已保存，请在 WorkBuddy 任务中选择模型';
  if (!automatic || isManualClient(client)) return '模型配置已保存，请在客户端连接';
  return tracing ? '模型配置已保存' : '已保存，开启 Trace 后生效';
}

export function takeoverBody(client: string): string {
  return client === 'vscode'
    ? '原配置会备份。关闭 Trace 后使用所选服务直连，保留其他模型分组与个人设置。'
    : '原连接会备份，关闭 Trace 后恢复。只修改模型连接，保留其他设置。';
}

// The hint after a service switch, from the state of the model list at that moment.
export function switchHint(list: 'loading' | 'failed' | 'ready'): string {
  if (list === 'loading') return '列表仍在加载，服务配置已保存，可继续操作。';
  if (list === 'failed') return '模型列表暂未加载，可稍后重试。';
  return '新请求使用所选服务，正在进行的回答继续完成。';
}

// The official account's usage windows: the main limit's short window and its weekly one.
export function usageWindows(account: any): { label: string; remaining: number | null; resetsAt: number | null }[] {
  const windows = Array.isArray(account?.quotaDetails?.windows) ? account.quotaDetails.windows : [];
  const main = windows.filter((w: any) => w && (w.limitId === 'codex' || w.limitId === undefined || w.limitId === null));
  const out: { label: string; remaining: number | null; resetsAt: number | null }[] = [];
  for (const [window, label] of [
    ['primary_window', '5h 限额'],
    ['secondary_window', '每周限额'],
  ] as const) {
    const found = main.find((w: any) => w.window === window);
    if (!found) continue;
    const remaining = typeof found.remainingPercent === 'number' ? found.remainingPercent : null;
    const resetsAt = typeof found.resetsAt === 'number' ? found.resetsAt : null;
    out.push({ label, remaining, resetsAt });
  }
  return out;
}
