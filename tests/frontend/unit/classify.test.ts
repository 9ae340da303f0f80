import assert from 'node:assert/strict';
import { test } from 'node:test';

import { classifyFailure, inOrder, isPersistentFailure, translateGuidance } from '../../../frontend/src/app/classify';
import { translateWith } from '../../../frontend/src/i18n/languages';
import en from '../../../frontend/src/i18n/locales/en.json';

const guidance = {
  stopped: '本地转发已停止，客户端可能仍连接旧端口。请重新开启 Trace，或恢复直连配置后重开客户端。',
  env: '客户端正在使用环境变量中的连接，本地设置不会优先生效。请检查并移除或修正相关环境变量，再重新打开客户端和 Tessary 后重试。',
  settings: 'Tessary 设置无法读取。修复会先备份原文件，再尽量保留可读取的设置；仍可继续使用不依赖这些设置的功能。',
  network: '连接检查失败，可能是网络、网络代理或服务商暂时不可用。请检查网络与服务地址后重试；仅凭连接失败无法确认是哪一端故障。',
  lease: '本地服务资源被其他实例占用。请退出重复运行的 Tessary 或 Trace 实例后重试；不要结束无法确认来源的进程。',
  modified: '客户端配置已被其他软件修改。本次未覆盖新内容；修复会备份当前文件，并按模型页已保存的选择恢复可用配置。',
  restoreIncomplete: '客户端配置未能完整恢复。请检查当前服务设置并重新选择服务。',
  auth: '服务拒绝认证或连接信息不完整。官方服务请检查登录状态；第三方服务请检查地址、密钥和访问权限，再重试。',
};

// [name, error text, label, expected fields]
const cases: [string, string, string, Record<string, unknown>][] = [
  ['row 1 stops the relay and offers both ways back', 'Gateway: 本地转发服务已停止', '开启 Trace',
    { description: guidance.stopped, action: 'start-trace', secondaryAction: 'stop-trace', secondaryActionLabel: '恢复直连配置', persistent: true }],
  ['environment override in English', 'ENVIRONMENT_override detected', '保存', { description: guidance.env, action: undefined }],
  ['settings file that cannot be parsed', 'settings.json is not valid JSON', '加载应用状态',
    { description: guidance.settings, action: 'repair-settings', actionLabel: '修复', persistent: true }],
  ['ECONNREFUSED of a connection check', 'connect ECONNREFUSED 127.0.0.1:443', '测试连接',
    { message: '测试连接失败', description: guidance.network, action: undefined }],
  ['Latin label gets a blank before 失败', 'ECONNRESET', 'Trace', { message: 'Trace 失败' }],
  ['a second writer', 'another trace writer holds the lease', '开启 Trace', { description: guidance.lease }],
  ['ChatGPT before the modification phrase', 'ChatGPT 配置在写入前被其他软件修改', '保存', { description: guidance.modified, action: 'repair-codex-config' }],
  ['modification without ChatGPT', 'Claude 配置被其他软件修改', '保存', { description: guidance.modified, action: 'repair' }],
  ['failed restore without modification', '配置恢复失败', '保存', { description: guidance.restoreIncomplete, action: 'models', persistent: true }],
  ['401 of a service', 'HTTP 401', '测试连接', { description: guidance.auth, action: 'models', actionLabel: undefined }],
  ['restore failure of a start', '客户端配置恢复未完成：codex', '开启 Trace',
    { message: 'Trace 已关闭，但直连恢复未完成', action: 'stop-trace', actionLabel: '恢复直连', secondaryAction: 'repair' }],
  ['stop failure', 'Trace 关闭未完成：后台仍在运行', '停止 Trace', { message: 'Trace 关闭未完成', action: 'stop-trace', persistent: true }],
  ['start failure gets a retry', '启动恢复未完成：未知原因 zzz', '恢复运行状态',
    { action: 'start-trace', actionLabel: '重试 Trace', persistent: true, secondaryAction: 'models' }],
  ['gateway helper exited early', 'Gateway 后台进程提前退出', '开启 Trace', { action: 'start-trace', actionLabel: '重试 Trace', persistent: true }],
  ['upgrade migration', '升级配置迁移未完成：ChatGPT 配置暂时无法读取', '启动',
    { message: '升级配置迁移待重试', action: 'models', persistent: true }],
];

for (const [name, text, label, expected] of cases) {
  test(`classifier: ${name}`, () => {
    const notice = classifyFailure(text, label);
    assert.equal(notice.type, 'error');
    for (const [key, value] of Object.entries(expected)) assert.deepEqual((notice as any)[key], value, key);
  });
}

test('classifier: a Chinese text that says what to do is its own guidance, with secrets hidden', () => {
  const notice = classifyFailure('保存失败，请检查 Bearer abc123 是否正确', '保存');
  assert.equal(notice.description, '保存失败，请检查 Bearer [已隐藏] 是否正确');
});

test('classifier: unknown text falls back to the humanised text without its trailing stop', () => {
  assert.equal(classifyFailure('出现未知情况。', '保存').description, '操作未完成：出现未知情况。请按提示检查后重试；完整技术信息已写入运行日志。');
  assert.equal(
    classifyFailure('zzz', '保存').description,
    '操作未完成，但返回的信息不足以安全展示具体原因。请查看“诊断与修复”中的运行日志；不要仅凭此提示清空数据。',
  );
});

test('classifier: what the failed step kept is appended', () => {
  assert.ok(classifyFailure('HTTP 5xx，原配置未更改', '切换').description!.endsWith(' 已保留原服务配置。'));
  assert.ok(classifyFailure('连接失败，配置未切换到本地代理', '切换').description!.endsWith(' 本次检查保留了原客户端配置。'));
});

test('persistence: the listed phrases and nothing else', () => {
  for (const text of ['Trace 索引损坏', 'index.json broken', '磁盘已满', 'Trace 写入失败', '已有写入进程', '会话数据写入不完整']) {
    assert.ok(isPersistentFailure(text), text);
  }
  for (const text of ['ECONNREFUSED', '索引', 'HTTP 401', '禁止覆盖原文件']) assert.ok(!isPersistentFailure(text), text);
});

test('inOrder: parts must follow one another', () => {
  assert.ok(inOrder('a x b y c', 'a', 'b', 'c'));
  assert.ok(!inOrder('c b a', 'a', 'b'));
  assert.ok(inOrder('GATEWAY 后台', 'gateway', '后台'));
});

// The guidance around a failure's own words, shown in English.
const english = (text: string, ...args: unknown[]) => translateWith('en', { en }, text, args);
test('guidance around the core\'s own words is shown in the page\'s language, the words as they are', () => {
  const description = classifyFailure('甲乙丙丁', '模型列表读取').description ?? '';
  assert.equal(description, '操作未完成：甲乙丙丁。请按提示检查后重试；完整技术信息已写入运行日志。');
  assert.equal(
    translateGuidance(description, english),
    'The operation did not complete: 甲乙丙丁. Check as suggested and try again; the full technical details are in the run log.',
  );
});

test('guidance: words that are a known text are translated inside it; a plain text of the dictionaries as it is', () => {
  assert.equal(
    translateGuidance(classifyFailure('连接已删除', '模型列表读取').description ?? '', english),
    'The operation did not complete: The connection has been removed. Check as suggested and try again; the full technical details are in the run log.',
  );
  assert.equal(translateGuidance(guidance.network, english), english(guidance.network));
  assert.notEqual(english(guidance.network), guidance.network);
  assert.equal(translateGuidance('操作未完成：。请按提示检查后重试；完整技术信息已写入运行日志。', english), '操作未完成：。请按提示检查后重试；完整技术信息已写入运行日志。');
});

test('guidance: the model list\'s "sign in first" reason is shown whole and translated, not wrapped', () => {
  const reason = '请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新';
  const description = classifyFailure(reason, '模型列表读取').description ?? '';
  assert.equal(description, reason);
  assert.equal(translateGuidance(description, english), 'Sign in to ChatGPT or the Codex CLI first, then refresh');
});
