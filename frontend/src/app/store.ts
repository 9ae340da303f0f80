// The application store: what the native side reported, loaded at start and kept current
// by events. Every write carries a sequence number taken before the call that produced
// it, so an older answer never replaces a newer one, and a status snapshot never
// replaces one with a higher revision.
import { classifyFailure } from './classify';
import type { OperationLabel } from './failure-titles';
import type { NoticeCenter, Timers } from './notices';

export type Snapshot = Record<string, any>;
export type Bridge = Record<string, any>;

export interface StoreState {
  runtime: Snapshot | null;
  traceStats: any;
  updateState: any;
  claudeModels: any;
  claudeDesktopSync: any;
  codexConfig: any;
  codexEnhancements: any;
  compatibleServiceConfig: any;
  modelServices: any;
  modelClients: any;
  providers: any;
  loadIssues: string[];
  booted: boolean;
}

export type StoreField = Exclude<keyof StoreState, 'loadIssues' | 'booted'>;

export interface Load {
  label: OperationLabel;
  method: string;
  field: StoreField;
}

export const loads: Load[] = [
  { label: '加载应用状态', method: 'getState', field: 'runtime' },
  { label: '加载 Trace 统计', method: 'getTraceStats', field: 'traceStats' },
  { label: '加载更新状态', method: 'getUpdateState', field: 'updateState' },
  { label: '加载 Claude 模型', method: 'getClaudeModels', field: 'claudeModels' },
  { label: '加载 Claude Desktop 设置', method: 'getClaudeDesktopSync', field: 'claudeDesktopSync' },
  { label: '加载 ChatGPT 配置', method: 'getCodexConfig', field: 'codexConfig' },
  { label: '加载 ChatGPT 增强设置', method: 'getCodexEnhancements', field: 'codexEnhancements' },
  { label: '加载模型服务配置', method: 'getCompatibleServiceConfig', field: 'compatibleServiceConfig' },
  { label: '加载模型服务', method: 'getModelServices', field: 'modelServices' },
  { label: '加载客户端', method: 'getModelClients', field: 'modelClients' },
  { label: '加载模型服务列表', method: 'getProviders', field: 'providers' },
];

export const stalledAfterMs = 8000;
export const stalledReason = '仍在加载，可继续使用其他功能或重试';
export const failedReason = '加载失败，可重试';
const metadataLoads = ['加载 Claude 模型', '加载 ChatGPT 配置', '加载模型服务配置', '加载模型服务列表'];
const tracingLoads = ['加载 ChatGPT 配置', '加载模型服务', '加载模型服务列表'];

interface LoadRun {
  running: boolean;
  again: boolean;
  attempt: number;
}

const emptyState = (): StoreState => ({
  runtime: null,
  traceStats: null,
  updateState: null,
  claudeModels: null,
  claudeDesktopSync: null,
  codexConfig: null,
  codexEnhancements: null,
  compatibleServiceConfig: null,
  modelServices: null,
  modelClients: null,
  providers: null,
  loadIssues: [],
  booted: false,
});

const sameValue = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

export function traceStatsKey(runtime: Snapshot): string {
  return [runtime.traceRoot, runtime.sessions, runtime.traces, runtime.tracingEnabled, runtime.traceHistoryRevision ?? 0].join(':');
}

export class AppStore {
  private state: StoreState = emptyState();
  private sequence = 0;
  private written: Partial<Record<StoreField, number>> = {};
  private runs = new Map<string, LoadRun>();
  private listeners = new Set<() => void>();
  private lastTraceKey: string | null = null;
  private unsubscribe: (() => void)[] = [];

  constructor(
    private readonly bridge: Bridge,
    private readonly notices: NoticeCenter,
    private readonly timers: Timers,
  ) {}

  get(): StoreState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // A number for a write about to be requested: take it before the call.
  nextSequence(): number {
    return ++this.sequence;
  }

  offers(method: string): boolean {
    return typeof this.bridge[method] === 'function';
  }

  // Writes the fields given unless a later write of a field came first. Answers whether
  // the caller may go on with the answer ("accepted").
  write(values: Partial<Record<StoreField, any>>, sequence: number): boolean {
    const next: StoreState = { ...this.state };
    let changed = false;
    let accepted = true;
    const previousTracing = this.state.runtime?.tracingEnabled;
    for (const [field, value] of Object.entries(values) as [StoreField, any][]) {
      const last = this.written[field] ?? 0;
      if (field === 'runtime') {
        const stored = this.state.runtime;
        const stale =
          last > sequence ||
          (stored && value && typeof stored.revision === 'number' && typeof value.revision === 'number' && value.revision < stored.revision);
        if (stale) {
          accepted =
            !!stored &&
            !!value &&
            ['tracingEnabled', 'traceTransition', 'lastError', 'connectionNotice'].every((k) => sameValue(stored[k], value[k]));
          continue;
        }
        // The status pushed by events lacks the web key store's status that only the
        // window's own reads add; the last one known stays until a read brings another.
        next.runtime = value && stored && !('webCryptoStorage' in value) && 'webCryptoStorage' in stored
          ? { ...value, webCryptoStorage: stored.webCryptoStorage }
          : value;
      } else {
        if (last > sequence) continue;
        next[field] = value;
      }
      this.written[field] = sequence;
      changed = true;
    }
    if (changed) {
      this.state = next;
      this.emit();
      const tracing = next.runtime?.tracingEnabled;
      if (previousTracing !== undefined && tracing !== undefined && tracing !== previousTracing) {
        for (const label of tracingLoads) this.runLoad(label);
      }
    }
    return accepted;
  }

  writeRuntime(runtime: Snapshot, sequence = this.nextSequence()): boolean {
    return this.write({ runtime }, sequence);
  }

  start() {
    this.state = { ...this.state, booted: true };
    if (typeof document !== 'undefined') {
      document.body.dataset.runtime = (window as any).tessary ? 'desktop' : 'preview';
    }
    this.emit();
    for (const load of loads) this.runLoad(load.label);
    const on = (name: string, listener: (payload: any) => void) => {
      if (typeof this.bridge[name] === 'function') {
        const remove = this.bridge[name](listener);
        if (typeof remove === 'function') this.unsubscribe.push(remove);
      }
    };
    on('onState', (snapshot) => this.onState(snapshot));
    on('onUpdateState', (update) => this.write({ updateState: update }, this.nextSequence()));
    on('onShowUpdateDetails', () => window.dispatchEvent(new Event('tessary:show-update-details')));
    if (typeof window !== 'undefined') {
      const metadata = () => metadataLoads.forEach((label) => this.runLoad(label));
      window.addEventListener('tessary:metadata-changed', metadata);
      this.unsubscribe.push(() => window.removeEventListener('tessary:metadata-changed', metadata));
    }
  }

  stop() {
    for (const remove of this.unsubscribe.splice(0)) remove();
  }

  onState(snapshot: Snapshot) {
    if (!snapshot || typeof snapshot !== 'object') return;
    this.writeRuntime(snapshot);
    const key = traceStatsKey(snapshot);
    if (key === this.lastTraceKey || !this.offers('getTraceStats')) return;
    this.lastTraceKey = key;
    const sequence = this.nextSequence();
    Promise.resolve(this.bridge.getTraceStats()).then(
      (stats) => {
        if (this.lastTraceKey === key) this.write({ traceStats: stats }, sequence);
      },
      () => {},
    );
  }

  // Runs one load; a request while it runs makes it run once more afterwards.
  runLoad(label: string) {
    const load = loads.find((l) => l.label === label);
    if (!load || !this.offers(load.method)) return;
    let run = this.runs.get(label);
    if (!run) {
      run = { running: false, again: false, attempt: 0 };
      this.runs.set(label, run);
    }
    if (run.running) {
      run.again = true;
      return;
    }
    run.running = true;
    const attempt = ++run.attempt;
    const sequence = this.nextSequence();
    const stalled = this.timers.set(() => {
      if (run!.attempt === attempt && run!.running) this.setIssue(label, stalledReason);
    }, stalledAfterMs);
    const finish = () => {
      this.timers.clear(stalled);
      run!.running = false;
      if (run!.again) {
        run!.again = false;
        this.runLoad(label);
      }
    };
    let answer: Promise<any>;
    try {
      answer = Promise.resolve(this.bridge[load.method]());
    } catch (error) {
      answer = Promise.reject(error);
    }
    answer.then(
      (value) => {
        if (run!.attempt === attempt) {
          this.write({ [load.field]: value }, sequence);
          this.setIssue(label, null);
        }
        finish();
      },
      (error) => {
        if (run!.attempt === attempt) {
          this.setIssue(label, failedReason);
          const notice = classifyFailure(error, load.label);
          if (load.method === 'getState') this.notices.show(notice);
          else this.notices.recordFailure(notice);
        }
        finish();
      },
    );
  }

  retry() {
    const labels = this.state.loadIssues.map((issue) => issue.split('：')[0]);
    for (const label of labels) this.runLoad(label);
  }

  private setIssue(label: string, reason: string | null) {
    const rest = this.state.loadIssues.filter((issue) => issue.split('：')[0] !== label);
    const loadIssues = reason ? [...rest, `${label}：${reason}`] : rest;
    if (sameValue(loadIssues, this.state.loadIssues)) return;
    this.state = { ...this.state, loadIssues };
    this.emit();
  }

  private emit() {
    for (const listener of [...this.listeners]) listener();
  }
}
