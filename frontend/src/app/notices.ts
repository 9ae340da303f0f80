// The notice centre: a queue of toasts, at most three active at once. A notice whose key
// or content matches a waiting or active one updates it instead of adding another.
import type { Notice, NoticeType } from './notice-types';

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const browserTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface NoticeEntry {
  id: number;
  key: string;
  signature: string;
  notice: Notice;
  timeout: number;
  state: 'waiting' | 'active' | 'closing';
}

const typeTimeouts: Record<NoticeType, number> = { success: 3000, info: 4000, warning: 5000, error: 6000 };
export const maxActive = 3;
export const removeDelay = 750;
export const persistentKey = 'runtime-lifecycle-issue';

// A trailing "。" or "." is dropped; an ellipsis written as ".." or "..." stays.
export function trimTrailingStop(text: string): string {
  if (text.endsWith('。')) return text.slice(0, -1);
  if (text.endsWith('.') && !text.endsWith('..')) return text.slice(0, -1);
  return text;
}

// A description of several sentences keeps its closing stop, as its other sentences
// have theirs; one sentence loses it, as a title does.
export function trimLoneStop(text: string): string {
  const body = trimTrailingStop(text);
  return /[。！？]|[.!?]\s/u.test(body) ? text : body;
}

const hasButton = (n: Notice) => Boolean(n.action || n.secondaryAction || n.button);

// How long a notice stays: the given time, else one by type, raised to 70 ms per
// character read (at most 30 s) and to 8 s when there is a button to reach; 0 stays.
export function noticeTimeout(notice: Notice): number {
  if (notice.persistent) return 0;
  if (notice.timeout === 0) return 0;
  let timeout = notice.timeout ?? typeTimeouts[notice.type];
  const characters = [...notice.message].length + [...(notice.description ?? '')].length;
  timeout = Math.max(timeout, Math.min(characters * 70, 30000));
  if (hasButton(notice)) timeout = Math.max(timeout, 8000);
  return timeout;
}

export class NoticeCenter {
  private entries: NoticeEntry[] = [];
  private nextId = 1;
  private timers = new Map<number, unknown>();
  private listeners = new Set<() => void>();
  private repairing = false;
  lastFailure: Notice | null = null;

  constructor(private readonly clock: Timers = browserTimers) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  list(): readonly NoticeEntry[] {
    return this.entries;
  }

  active(): NoticeEntry[] {
    return this.entries.filter((e) => e.state === 'active');
  }

  get repairRunning(): boolean {
    return this.repairing;
  }

  setRepairRunning(running: boolean) {
    this.repairing = running;
    this.changed();
  }

  // The texts are kept as given (they are the translation keys); the trailing stop goes
  // when they are shown.
  show(notice: Notice): number {
    if (notice.type === 'success') this.clearPersistent();
    const key = notice.key ?? (notice.persistent ? persistentKey : `${notice.type}:${notice.message}`);
    const timeout = noticeTimeout(notice);
    const signature = JSON.stringify([
      notice.type,
      notice.message,
      notice.description ?? '',
      notice.actionLabel ?? '',
      notice.secondaryActionLabel ?? '',
      notice.button?.label ?? '',
      timeout,
    ]);
    if (notice.type === 'error' || notice.diagnostic) this.recordFailure(notice);
    const existing = this.entries.find((e) => e.state !== 'closing' && (e.key === key || e.signature === signature));
    if (existing) {
      existing.key = key;
      existing.signature = signature;
      existing.notice = notice;
      existing.timeout = timeout;
      if (existing.state === 'active') this.startTimer(existing);
      this.changed();
      return existing.id;
    }
    const entry: NoticeEntry = { id: this.nextId++, key, signature, notice, timeout, state: 'waiting' };
    this.entries.push(entry);
    this.promote();
    this.changed();
    return entry.id;
  }

  // The last failure, shown in "诊断与修复".
  recordFailure(notice: Notice) {
    this.lastFailure = notice;
    if (typeof window !== 'undefined') window.dispatchEvent(new Event('tessary:diagnostic-notice'));
  }

  close(id: number) {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry || entry.state === 'closing') return;
    this.stopTimer(entry);
    if (entry.state === 'waiting') {
      this.entries = this.entries.filter((e) => e !== entry);
    } else {
      entry.state = 'closing';
      this.clock.set(() => {
        this.entries = this.entries.filter((e) => e !== entry);
        this.changed();
      }, removeDelay);
    }
    this.promote();
    this.changed();
  }

  closeKey(key: string) {
    for (const entry of this.entries.filter((e) => e.key === key)) this.close(entry.id);
  }

  hasKey(key: string): boolean {
    return this.entries.some((e) => e.key === key && e.state !== 'closing');
  }

  clearPersistent() {
    for (const entry of this.entries.filter((e) => e.notice.persistent)) this.close(entry.id);
  }

  private promote() {
    let active = this.entries.filter((e) => e.state === 'active').length;
    for (const entry of this.entries) {
      if (active >= maxActive) break;
      if (entry.state !== 'waiting') continue;
      entry.state = 'active';
      active++;
      this.startTimer(entry);
    }
  }

  private startTimer(entry: NoticeEntry) {
    this.stopTimer(entry);
    if (entry.timeout === 0) return;
    this.timers.set(
      entry.id,
      this.clock.set(() => {
        this.timers.delete(entry.id);
        this.close(entry.id);
      }, entry.timeout),
    );
  }

  private stopTimer(entry: NoticeEntry) {
    const handle = this.timers.get(entry.id);
    if (handle !== undefined) this.clock.clear(handle);
    this.timers.delete(entry.id);
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }
}
