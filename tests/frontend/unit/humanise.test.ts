import assert from 'node:assert/strict';
import { test } from 'node:test';

import { humaniseError, redactSecrets } from '../../../frontend/src/app/humanise';

const cases: [string, unknown, string][] = [
  ['remote-method wrapper around ECONNREFUSED', "Error invoking remote method 'pilot_rpc': Error: ECONNREFUSED", '无法连接到服务，服务可能尚未启动。请检查服务地址和网络代理后重试。'],
  ['only the first line counts', 'ECONNRESET\nstack line 401', '连接被服务端中断。请检查网络、代理和服务状态后重试。'],
  ['Uncaught TypeError prefix', 'Uncaught TypeError: Failed to fetch', '网络连接失败，请检查网络、网络代理和服务地址后重试。'],
  ['401 as a number', 'HTTP 401 from upstream', '服务拒绝了身份验证。请检查登录状态、服务地址和访问密钥后重试。'],
  ['4010 is not 401', 'code 4010 happened', '操作失败。请重试；如果持续失败，可打开“诊断与修复”查看技术细节。'],
  ['invalid api key with separators', 'Invalid_API-key provided', '服务拒绝了身份验证。请检查登录状态、服务地址和访问密钥后重试。'],
  ['forbidden', 'Forbidden', '服务拒绝了当前权限。请检查访问密钥、账号权限和服务地址后重试。'],
  ['not found', 'model not found', '服务没有提供这个接口。请检查 API 地址；如果只是模型目录检查失败，可以直接使用已知模型名。'],
  ['rate limit with a dash', 'rate-limit exceeded', '请求过于频繁或服务额度不足。请稍后重试，并检查服务商额度。'],
  ['json parse', 'JSON could not parse body', '服务返回了无法识别的数据格式。请检查 API 地址和服务兼容性；已保存的配置不会因此丢失。'],
  ['5xx number', 'upstream answered 502', 'HTTP 502：上游服务暂时不可用。请稍后重试；本地已经保存的配置不会因此丢失。'],
  ['5xx words without number', 'Service Unavailable', '上游服务暂时不可用。请稍后重试；本地已经保存的配置不会因此丢失。'],
  ['ECONNREFUSED inside a sentence is not exact', 'connect ECONNREFUSED 127.0.0.1:9', '操作失败。请重试；如果持续失败，可打开“诊断与修复”查看技术细节。'],
  ['abort', 'AbortError: This operation was aborted', '连接检查超时或已取消，请检查网络、代理和服务状态后重试。'],
  ['timeout', 'request timed out', '连接检查超时或已取消，请检查网络、代理和服务状态后重试。'],
  ['error object', new Error('ETIMEDOUT'), '连接检查超时或已取消，请检查网络、代理和服务状态后重试。'],
];

for (const [name, error, expected] of cases) {
  test(`humaniser: ${name}`, () => assert.equal(humaniseError(error), expected));
}

test('humaniser: a Chinese text keeps its words and loses its secrets', () => {
  assert.equal(
    humaniseError('请求失败：Authorization 头 Bearer abc.def-123 被拒，地址 https://api.example.com/v1?key=1'),
    '请求失败：Authorization 头 Bearer [已隐藏] 被拒，地址 [服务地址]',
  );
});

test('humaniser: keys and credential values are hidden', () => {
  assert.equal(redactSecrets('密钥 sk-live_ABC123 无效，token=xyz；api-key: q1'), '密钥 [密钥已隐藏] 无效，[凭据已隐藏]；[凭据已隐藏]');
  assert.equal(redactSecrets('authorization: Bearer abc'), 'authorization: Bearer [已隐藏]');
});

test('humaniser: a non-Chinese unknown text gives the fallback, also an empty one', () => {
  assert.equal(humaniseError('boom', 'F'), 'F');
  assert.equal(humaniseError('', ''), '');
});
