import assert from 'node:assert/strict';
import { test } from 'node:test';

import { NoticeCenter } from '../../../frontend/src/app/notices';
import { AppStore, failedReason, stalledReason } from '../../../frontend/src/app/store';
import { FakeTimers, settle } from './fake-timers';

interface Deferred {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

// A bridge whose calls wait until the test answers them.
function deferredBridge(methods: string[]) {
  const calls: Record<string, Deferred[]> = {};
  const bridge: Record<string, unknown> = {};
  for (const method of methods) {
    calls[method] = [];
    bridge[method] = () => new Promise((resolve, reject) => calls[method].push({ resolve, reject }));
  }
  return { bridge, calls };
}

function makeStore(methods = ['getState']) {
  const timers = new FakeTimers();
  const notices = new NoticeCenter(timers);
  const { bridge, calls } = deferredBridge(methods);
  return { store: new AppStore(bridge, notices, timers), notices, timers, calls };
}

test('store: a runtime with a lower revision never replaces a higher one', () => {
  const { store } = makeStore();
  assert.ok(store.writeRuntime({ revision: 7, tracingEnabled: true }));
  const accepted = store.write({ runtime: { revision: 6, tracingEnabled: false } }, store.nextSequence());
  assert.equal(store.get().runtime!.revision, 7);
  assert.equal(accepted, false, 'a stale answer that contradicts the stored state is not accepted');
  assert.equal(store.write({ runtime: { revision: 6, tracingEnabled: true } }, store.nextSequence()), true);
  assert.equal(store.get().runtime!.revision, 7);
});

test('store: a write with an older sequence number is dropped', () => {
  const { store } = makeStore();
  const early = store.nextSequence();
  const late = store.nextSequence();
  store.write({ providers: 'late' }, late);
  store.write({ providers: 'early' }, early);
  assert.equal(store.get().providers, 'late');
});

test('store: the web key status stays when a pushed snapshot lacks it', () => {
  const { store } = makeStore();
  store.writeRuntime({ revision: 1, webCryptoStorage: { status: 'migration-required' } });
  store.writeRuntime({ revision: 2 });
  assert.deepEqual(store.get().runtime!.webCryptoStorage, { status: 'migration-required' });
  store.writeRuntime({ revision: 3, webCryptoStorage: { status: 'ready' } });
  assert.deepEqual(store.get().runtime!.webCryptoStorage, { status: 'ready' });
});

test('store: a load past 8000 ms becomes an issue, and its later success removes it', async () => {
  const { store, timers, calls } = makeStore();
  store.runLoad('加载应用状态');
  timers.advance(7999);
  assert.deepEqual(store.get().loadIssues, []);
  timers.advance(1);
  assert.deepEqual(store.get().loadIssues, [`加载应用状态：${stalledReason}`]);
  calls.getState[0].resolve({ revision: 1 });
  await settle();
  assert.deepEqual(store.get().loadIssues, []);
  assert.equal(store.get().runtime!.revision, 1);
});

test('store: a failed state load shows its classified notice and can be retried', async () => {
  const { store, notices, calls } = makeStore();
  store.runLoad('加载应用状态');
  calls.getState[0].reject("Error invoking remote method 'pilot_rpc': Error: ECONNREFUSED");
  await settle();
  assert.deepEqual(store.get().loadIssues, [`加载应用状态：${failedReason}`]);
  assert.equal(notices.active()[0].notice.message, '加载应用状态失败');
  store.retry();
  assert.equal(calls.getState.length, 2);
  calls.getState[1].resolve({ revision: 2 });
  await settle();
  assert.deepEqual(store.get().loadIssues, []);
});

test('store: a failure of another load is only recorded for diagnosis', async () => {
  const { store, notices, calls } = makeStore(['getProviders']);
  store.runLoad('加载模型服务列表');
  calls.getProviders[0].reject('HTTP 401');
  await settle();
  assert.equal(notices.active().length, 0);
  assert.equal(notices.lastFailure!.message, '加载模型服务列表失败');
});

test('store: a load is not started twice; a request meanwhile runs once afterwards', async () => {
  const { store, calls } = makeStore();
  store.runLoad('加载应用状态');
  store.runLoad('加载应用状态');
  store.runLoad('加载应用状态');
  assert.equal(calls.getState.length, 1);
  calls.getState[0].resolve({ revision: 1 });
  await settle();
  assert.equal(calls.getState.length, 2);
});

test('store: a load the bridge does not offer is not run', () => {
  const { store, calls } = makeStore(['getState']);
  store.runLoad('加载客户端');
  assert.equal(calls.getModelClients, undefined);
  assert.deepEqual(store.get().loadIssues, []);
});

test('store: a flip of tracing reloads the configuration, services and connections', () => {
  const { store, calls } = makeStore(['getState', 'getCodexConfig', 'getModelServices', 'getProviders']);
  store.writeRuntime({ revision: 1, tracingEnabled: false });
  assert.equal(calls.getCodexConfig.length, 0, 'the first value is no flip');
  store.writeRuntime({ revision: 2, tracingEnabled: true });
  assert.equal(calls.getCodexConfig.length, 1);
  assert.equal(calls.getModelServices.length, 1);
  assert.equal(calls.getProviders.length, 1);
});

test('store: a pushed snapshot with new trace counts fetches the statistics once', async () => {
  const { store, calls } = makeStore(['getState', 'getTraceStats']);
  const snapshot = { revision: 1, traceRoot: '/t', sessions: 1, traces: 2, tracingEnabled: false };
  store.onState(snapshot);
  store.onState({ ...snapshot, revision: 2 });
  assert.equal(calls.getTraceStats.length, 1);
  calls.getTraceStats[0].resolve({ total: 5 });
  await settle();
  assert.deepEqual(store.get().traceStats, { total: 5 });
  store.onState({ ...snapshot, revision: 3, traces: 3 });
  assert.equal(calls.getTraceStats.length, 2);
});
