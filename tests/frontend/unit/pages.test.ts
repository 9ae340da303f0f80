import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  canonicalClient,
  isSupportedClient,
  manualEntryAddress,
  offeredClients,
  offeredServices,
  serviceCatalog,
  sourceLabel,
} from '../../../frontend/src/app/catalogs';
import { compactTokens, fullTokens, usd, widthClass } from '../../../frontend/src/app/format';
import { parseProgress, placeBubble, setupSteps, shouldShowOnboarding } from '../../../frontend/src/app/onboarding/onboarding-rules';
import { clientTabs, modelNeedsConversion, needsTrace, routeSavedMessage, type Connection } from '../../../frontend/src/app/pages/models-rules';
import { captureSources, costText, readout, runningRepliesError, tracingOffNotice, tracingOnNotice } from '../../../frontend/src/app/pages/signal-rules';
import { addressPathWarning, backupGroups, connectionNameError, limitError, resetOutcome, storageView } from '../../../frontend/src/app/settings/settings-rules';

// Readout formats.
test('readout: seven digits in English are grouped with commas, compact form has two decimals and "M"', () => {
  assert.equal(fullTokens(1234567, 'en'), '1,234,567');
  assert.equal(compactTokens(1234567), '1.23M');
  assert.equal(compactTokens(1200000), '1.2M');
  assert.equal(compactTokens(1500), '1.5K');
  assert.equal(compactTokens(999), '999');
  assert.equal(compactTokens(2_000_000_000), '2B');
});

const costs: [number, string][] = [
  [0.5, '$0.5'],
  [12.3456, '$12.35'],
  [250.4, '$250'],
  [0.000123456789, '$0.000123457'],
  [1, '$1.00'],
  [0, '$0.0000'],
];
for (const [amount, text] of costs) test(`cost: ${amount} USD reads ${text}`, () => assert.equal(usd(amount), text));

test('cost: unknown (incomplete, zero, nothing priced) reads "—"; incomplete but partly priced shows the amount', () => {
  assert.equal(costText({ tokens: 5, costUsd: 0, costComplete: false, knownCostRequests: 0 }), '—');
  assert.equal(costText({ tokens: 5, costUsd: 0, costComplete: false, knownCostRequests: 2 }), '$0.0000');
  assert.equal(costText({ tokens: 5, costUsd: 0, costComplete: true, knownCostRequests: 0 }), '$0.0000');
});

test('readout: the chosen period and unit, width from the text length', () => {
  const stats = { total: { tokens: 123456789012345, costUsd: 3.2, costComplete: true, knownCostRequests: 1 }, today: { tokens: 42 } };
  assert.deepEqual(readout(stats, 'today', 'tokens', 'en'), { text: '42', label: 'TOKENS', width: 'normal' });
  assert.deepEqual(readout(stats, 'total', 'cost', 'en'), { text: '$3.20', label: 'USD', width: 'normal' });
  assert.equal(readout(stats, 'total', 'tokens', 'en').width, 'extra-wide');
  assert.equal(readout(null, 'week', 'tokens', 'en').text, '0');
  assert.equal(widthClass('123456789012'), 'wide');
  assert.equal(widthClass('12345678901'), 'normal');
});

// Trace page.
test('capture sources: managed and supported clients only, with their page labels', () => {
  const runtime = {
    clients: [
      { id: 'codex-cli', enabled: true, status: 'taken' },
      { id: 'claude-cli', enabled: false },
      { id: 'deepseek-harness', enabled: true },
      { id: 'cursor', enabled: true },
      { id: 'opencode' },
    ],
  } as any;
  assert.deepEqual(
    captureSources(runtime, ['codex', 'claude-code', 'deepseek-harness', 'cursor']).map((s) => [s.id, s.label, s.enabled]),
    [
      ['codex-cli', 'ChatGPT', true],
      ['claude-cli', 'Claude', false],
      ['deepseek-harness', 'DeepSeek', true],
    ],
  );
  assert.equal(captureSources(runtime, null).length, 4, 'an unknown managed list keeps every supported client');
});

test('toggle notices: tracing on with a taken client says the old connection may stay; off with a close action is persistent', () => {
  const on = tracingOnNotice({ tracingEnabled: true, clients: [{ enabled: true, status: 'taken' }], claudeDesktopRestart: 'local' } as any);
  assert.equal(on.type, 'info');
  assert.match(on.description!, /旧连接/);
  assert.match(on.description!, /重启 Claude Desktop 后才会记录/);
  assert.equal(tracingOnNotice({ tracingEnabled: true, clients: [] } as any).type, 'success');
  const catalog = tracingOnNotice({ tracingEnabled: true, codexModelCatalogManaged: true, clients: [{ enabled: true, status: 'taken' }] } as any);
  assert.match(catalog.description!, /模型目录已更新/);
  assert.doesNotMatch(catalog.description!, /旧连接/);
  const closing = tracingOffNotice({ backgroundGatewayAction: 'close' } as any);
  assert.equal(closing.persistent, true);
  assert.equal(closing.action, 'stop-trace');
  const off = tracingOffNotice({ connectionNotice: { action: 'start-trace' }, claudeDesktopRestart: 'direct' } as any);
  assert.match(off.description!, /重新开启 Trace/);
  assert.match(off.description!, /改用直连/);
});

test('a failed stop that mentions running replies or waiting tool calls asks before forcing', () => {
  assert.ok(runningRepliesError('还有 2 个回复正在生成。'));
  assert.ok(runningRepliesError('等待工具调用继续'));
  assert.ok(runningRepliesError('1 个工具调用仍在等待'));
  assert.ok(!runningRepliesError('端口被占用'));
});

// Catalogs.
test('catalogs: second spellings are canonical; the offered lists leave out hidden services and unsupported clients', () => {
  assert.equal(canonicalClient('claude-code'), 'claude');
  assert.equal(canonicalClient('cursor-cli'), 'cursor');
  assert.ok(isSupportedClient('codex-cli'));
  assert.ok(!isSupportedClient('cursor'));
  const offered = offeredClients().map((c) => c.id);
  for (const id of ['codex-cli', 'claude-code', 'cursor-cli', 'cursor', 'windsurf', 'trae']) assert.ok(!offered.includes(id), id);
  for (const id of ['codex', 'claude', 'zed', 'goose', 'vscode']) assert.ok(offered.includes(id), id);
  const services = offeredServices().map((s) => s.id);
  for (const id of ['llamacpp', 'vllm', 'localai']) assert.ok(!services.includes(id) && serviceCatalog.some((s) => s.id === id), id);
  assert.equal(new Set(serviceCatalog.map((s) => s.id)).size, serviceCatalog.length);
  assert.equal(sourceLabel('claude-code'), 'Claude');
});

test('manual entry address: "/clients/{id}/v1", no "/v1" for gemini-cli, none without a local address', () => {
  assert.equal(manualEntryAddress('http://127.0.0.1:4567/', 'zed'), 'http://127.0.0.1:4567/clients/zed/v1');
  assert.equal(manualEntryAddress('http://127.0.0.1:4567', 'gemini-cli'), 'http://127.0.0.1:4567/clients/gemini-cli');
  assert.equal(manualEntryAddress('', 'zed'), null);
  assert.equal(manualEntryAddress(undefined, 'zed'), null);
});

// Models page.
const connection = (extra: Partial<Connection>): Connection => ({
  id: 'c',
  displayName: 'c',
  baseUrl: '',
  adapter: 'responses',
  codexApiFormat: '',
  subscriptionAccountId: '',
  accountLabel: '',
  providerPreset: '',
  bearerToken: '',
  codexModel: '',
  ...extra,
});

test('models: a connection of another protocol, or a subscription account, needs tracing', () => {
  assert.ok(!needsTrace('codex', connection({ adapter: 'responses' })));
  assert.ok(needsTrace('codex', connection({ adapter: 'chat-completions' })));
  assert.ok(!needsTrace('codex', connection({ adapter: 'chat-completions', codexApiFormat: 'responses' })));
  assert.ok(needsTrace('claude', connection({ adapter: 'responses' })));
  assert.ok(!needsTrace('claude', connection({ adapter: 'anthropic-messages' })));
  assert.ok(!needsTrace('codex', connection({ subscriptionAccountId: 'official-chatgpt-1' })));
  assert.ok(needsTrace('claude', connection({ subscriptionAccountId: 'official-chatgpt-1', adapter: 'anthropic-messages' })));
  assert.ok(modelNeedsConversion('claude', { id: 'm', protocols: ['openai-chat'], contextWindow: null }));
  assert.ok(!modelNeedsConversion('claude', { id: 'm', protocols: [], contextWindow: null }));
});

test('models: tabs are the managed supported clients once each; the saved text fits the client', () => {
  assert.deepEqual(
    clientTabs(['codex-cli', 'codex', 'cursor', 'zed', 7]).map((t) => t.id),
    ['codex', 'zed'],
  );
  assert.equal(routeSavedMessage('vscode', true, false), '模型已同步，可在 Copilot 中选择');
  assert.equal(routeSavedMessage('zed', true, true), '模型配置已保存，请在客户端连接');
  assert.equal(routeSavedMessage('opencode', true, true), '模型配置已保存');
  assert.equal(routeSavedMessage('opencode', true, false), '已保存，开启 Trace 后生效');
});

// Setup dialog and tour.
test('tour progress: an index of 3 resumes at the last stop, 4 or a foreign shape is ignored', () => {
  assert.deepEqual(parseProgress(JSON.stringify({ preparing: false, setupStep: 1, index: 3 })), { preparing: false, setupStep: 1, index: 2 });
  assert.equal(parseProgress(JSON.stringify({ preparing: false, setupStep: 1, index: 4 })), null);
  assert.equal(parseProgress(JSON.stringify({ preparing: 'no', setupStep: 1, index: 0 })), null);
  assert.equal(parseProgress('{broken'), null);
  assert.equal(parseProgress(null), null);
});

test('the first run shows until seen, always with tour=1, never for a scenario or the appearance preview', () => {
  assert.ok(shouldShowOnboarding('', null));
  assert.ok(!shouldShowOnboarding('', 'true'));
  assert.ok(shouldShowOnboarding('?tour=1', 'true'));
  assert.ok(!shouldShowOnboarding('?tour=1&scenario=x', null));
  assert.ok(!shouldShowOnboarding('?appearance=1', null));
  assert.ok(shouldShowOnboarding('?appearance=0', null));
});

test('setup steps: the client step only when detection cannot help, the import step only with something to do', () => {
  assert.deepEqual(setupSteps({ detection: 'found', preview: 'nothing', unmanagedInstalled: false }), [0]);
  assert.deepEqual(setupSteps({ detection: 'failed', preview: 'nothing', unmanagedInstalled: false }), [0, 1]);
  assert.deepEqual(setupSteps({ detection: 'found', preview: 'failed', unmanagedInstalled: false }), [0, 2]);
  assert.deepEqual(setupSteps({ detection: 'found', preview: 'nothing', unmanagedInstalled: true }), [0, 2]);
});

test('tour bubble: below with more room there, else above; 16 px from the edges; at least 180 px high', () => {
  const viewport = { width: 780, height: 480 };
  const top = placeBubble({ top: 40, bottom: 70, left: 700, width: 60 }, viewport);
  assert.ok(top.below);
  assert.equal(top.left + top.width, 780 - 16);
  assert.equal(top.top, 82);
  const low = placeBubble({ top: 400, bottom: 440, left: 0, width: 40 }, viewport);
  assert.ok(!low.below);
  assert.equal(low.left, 16);
  assert.equal(low.bottom, 480 - 400 + 12);
  const cramped = placeBubble({ top: 200, bottom: 280, left: 300, width: 10 }, { width: 780, height: 400 });
  assert.equal(cramped.maxHeight, 180);
});

// Settings page.
test('connection names: 1 to 80 characters without control characters', () => {
  assert.equal(connectionNameError('DeepSeek'), null);
  assert.equal(connectionNameError('x'.repeat(80)), null);
  assert.ok(connectionNameError('x'.repeat(81)));
  assert.ok(connectionNameError('   '));
  assert.ok(connectionNameError('a\u0007b'));
  assert.ok(connectionNameError('a\u0085b'));
  assert.equal(connectionNameError('😀'.repeat(80)), null, 'counted by characters, not UTF-16 units');
});

test('an address that ends in an operation path is questioned', () => {
  assert.ok(addressPathWarning('https://api.example.com/v1/chat/completions'));
  assert.ok(addressPathWarning('https://api.example.com/v1/messages/'));
  assert.ok(addressPathWarning('https://x/v1beta/models/gemini:generateContent'));
  assert.equal(addressPathWarning('https://api.example.com/v1'), null);
});

test('storage limit: a positive whole number of GB', () => {
  for (const good of ['1', ' 20 ', '500']) assert.equal(limitError(good), null, good);
  for (const bad of ['0', '-1', '1.5', 'abc', '', '01']) assert.ok(limitError(bad), bad);
});

test('storage view: over the limit only without auto-cleanup and outside usage-only mode', () => {
  const gb = 1024 ** 3;
  assert.equal(storageView({ traceStorageBytes: 2 * gb, traceWarningGB: 1, traceAutoCleanup: false }).over, true);
  assert.equal(storageView({ traceStorageBytes: 2 * gb, traceWarningGB: 1 }).over, false);
  assert.equal(storageView({ traceStorageBytes: 2 * gb, traceWarningGB: 1, traceAutoCleanup: false, traceUsageOnly: true }).over, false);
  assert.equal(storageView({}).limitGB, 1);
  assert.equal(storageView({ traceStorageBytes: gb / 2, traceWarningGB: 1 }).percent, 50);
});

test('backups are grouped by day, newest first: today, yesterday, then the date', () => {
  const now = new Date(2026, 5, 10, 12);
  const at = (d: number, h: number) => new Date(2026, 5, d, h).getTime();
  const groups = backupGroups([{ createdAt: at(9, 8) }, { createdAt: at(10, 1) }, { createdAt: at(3, 5) }, { createdAt: at(10, 9) }], now, 'en');
  assert.deepEqual(groups.map((g) => g.day), ['今天', '昨天', 'June 3, 2026']);
  assert.deepEqual(groups[0].entries.map((e) => e.createdAt), [at(10, 9), at(10, 1)]);
});

test('a reset that did not start: cancelled quietly, a client left open warns, anything else fails', () => {
  assert.equal(resetOutcome('已取消重置。'), 'cancelled');
  assert.equal(resetOutcome('客户端未能完全关闭：Claude'), 'client-open');
  assert.equal(resetOutcome('无法确认 ChatGPT 是否已退出'), 'client-open');
  assert.equal(resetOutcome('退出后无法确认'), 'failed');
  assert.equal(resetOutcome('磁盘已满'), 'failed');
});
