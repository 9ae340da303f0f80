// Decisions of the shell-level notices, kept apart from the page so they can be tested.
import { gib } from './format';
import type { Snapshot } from './store';

// The capacity warning's once-per key, or null when no warning is due.
export function capacityWarningKey(runtime: Snapshot | null): string | null {
  if (!runtime) return null;
  const limit = typeof runtime.traceWarningGB === 'number' ? runtime.traceWarningGB : 1;
  if (limit === 0 || runtime.traceAutoCleanup === true) return null;
  const used = Number(runtime.traceStorageBytes ?? 0);
  return used > limit * gib ? `${runtime.traceRoot}:${limit}` : null;
}

// A transition is under way when the snapshot names one.
export const inTransition = (runtime: Snapshot | null) => typeof runtime?.traceTransition === 'string' && runtime.traceTransition !== '';

// A pushed notice from before the stored state is dropped when it contradicts it.
export function dropStaleNotice(notice: any, runtime: Snapshot | null): boolean {
  if (!runtime || typeof notice?.runtimeRevision !== 'number' || typeof runtime.revision !== 'number') return false;
  if (notice.runtimeRevision >= runtime.revision) return false;
  const saysTracing = typeof notice.tracingEnabled === 'boolean' ? notice.tracingEnabled : runtime.tracingEnabled;
  return saysTracing !== runtime.tracingEnabled || inTransition(runtime);
}

// The connections still referenced by history that the user has not silenced.
export function unsilencedHistoryProviders(runtime: Snapshot | null, silenced: readonly string[]): string[] {
  const names = Array.isArray(runtime?.missingCodexHistoryProviders) ? runtime!.missingCodexHistoryProviders : [];
  return names.filter((name: unknown): name is string => typeof name === 'string' && !silenced.includes(name));
}
