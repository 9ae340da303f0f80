// The Settings page's decisions, kept apart from the page so they can be tested.
import { gib } from '../format';

// A connection name: 1 to 80 characters after trimming, no control characters.
export function connectionNameError(name: string): string | null {
  const trimmed = name.trim();
  const length = [...trimmed].length;
  if (length < 1 || length > 80) return '名称需为 1–80 个字符，不能包含控制字符。';
  for (const ch of trimmed) {
    const code = ch.codePointAt(0)!;
    if (code <= 31 || (code >= 127 && code <= 159)) return '名称需为 1–80 个字符，不能包含控制字符。';
  }
  return null;
}

// An address that already ends in an operation path is almost always a copy of a
// request URL rather than the service's base address.
const operationPaths = ['/chat/completions', '/completions', '/responses', '/messages', '/embeddings', '/models', ':generatecontent', ':streamgeneratecontent'];
export function addressPathWarning(url: string): string | null {
  const path = url.trim().replace(/\/+$/, '').toLowerCase();
  return operationPaths.some((p) => path.endsWith(p)) ? '请核对 API 地址路径' : null;
}

// The limit in GB as typed: a positive whole number, else the message.
export function limitError(text: string): string | null {
  return /^\s*[1-9]\d{0,5}\s*$/.test(text) ? null : '请输入正整数，单位 GB';
}

export interface StorageView {
  usedBytes: number;
  limitGB: number;
  usageOnly: boolean;
  autoCleanup: boolean;
  over: boolean;
  percent: number;
}

export function storageView(runtime: any): StorageView {
  const usedBytes = Number(runtime?.traceStorageBytes ?? 0) || 0;
  const warning = Number(runtime?.traceWarningGB);
  const detail = Number(runtime?.traceDetailLimitGB);
  // The limit shown is the detail budget; usage-only mode keeps the last budget.
  const limitGB = Number.isFinite(warning) && warning > 0 ? warning : Number.isFinite(detail) && detail > 0 ? detail : 1;
  const usageOnly = runtime?.traceUsageOnly === true;
  const autoCleanup = runtime?.traceAutoCleanup !== false;
  const over = !usageOnly && !autoCleanup && usedBytes > limitGB * gib;
  const percent = Math.max(0, Math.min(100, (usedBytes / (limitGB * gib)) * 100));
  return { usedBytes, limitGB, usageOnly, autoCleanup, over, percent };
}

// Backups grouped by day, newest first: "今天", "昨天", else the date.
export function backupGroups<T extends { createdAt?: unknown }>(entries: T[], now: Date, locale: string): { day: string; entries: T[] }[] {
  const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
  const today = dayKey(now);
  const yesterday = dayKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  const sorted = [...entries].sort((a, b) => Number(b.createdAt ?? 0) - Number(a.createdAt ?? 0));
  const groups: { day: string; key: string; entries: T[] }[] = [];
  for (const entry of sorted) {
    const at = new Date(Number(entry.createdAt ?? 0));
    const key = dayKey(at);
    const day = key === today ? '今天' : key === yesterday ? '昨天' : at.toLocaleDateString(locale, { year: 'numeric', month: 'long', day: 'numeric' });
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.entries.push(entry);
    else groups.push({ day, key, entries: [entry] });
  }
  return groups.map(({ day, entries: list }) => ({ day, entries: list }));
}

export const restoreStateText: Record<string, string> = {
  'invalid-backup': '备份文件无法读取，不能恢复',
  'unsafe-target': '恢复位置不安全，不能恢复',
  unsupported: '此备份请通过打开位置查看',
  'trace-active': '停止 Trace 后可恢复',
};

// How a reset that did not start is reported: quietly when the user cancelled it, a
// warning when a client would not close, otherwise a failure.
export function resetOutcome(text: string): 'cancelled' | 'client-open' | 'failed' {
  if (text.includes('已取消重置')) return 'cancelled';
  const at = text.indexOf('无法确认');
  if (text.includes('客户端未能完全关闭') || (at >= 0 && text.indexOf('退出', at) > at)) return 'client-open';
  return 'failed';
}

// The file name of a path, for the notice that a backup could not be selected.
export const fileName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

export const settingsSections = ['models', 'trace', 'application'] as const;
export type SettingsSection = (typeof settingsSections)[number];
