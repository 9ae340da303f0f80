// The error humaniser: turns a native or network error into a text a person can act on,
// with web addresses, bearer tokens, keys and credentials removed.
import { hasHan, preparedErrorText } from './error-text';

export const defaultHumaniseFallback = '操作失败。请重试；如果持续失败，可打开“诊断与修复”查看技术细节。';

const number = (n: string) => new RegExp(`(^|[^0-9])${n}([^0-9]|$)`);
const fiveHundreds = /(?:^|[^0-9])(5\d\d)(?:[^0-9]|$)/;

// Removes what must never be shown: service addresses, bearer tokens, keys and
// credential values.
export function redactSecrets(text: string): string {
  return text
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>，。；、（）()]+/gi, '[服务地址]')
    .replace(/\bBearer\s+[^\s，。；、,;]+/gi, 'Bearer [已隐藏]')
    .replace(/\bsk-[^\s，。；、,;"']*/g, '[密钥已隐藏]')
    .replace(/\b(?:token|api[_-]?key|authorization)\s*[:=]\s*(?!Bearer\b|\[)[^\s，。；、,;]+/gi, '[凭据已隐藏]');
}

export function humaniseError(error: unknown, fallback: string = defaultHumaniseFallback): string {
  const text = preparedErrorText(error);
  const lower = text.toLowerCase();
  if (number('401').test(text) || lower.includes('unauthorized') || /invalid[_ -]?api[_ -]?key/.test(lower) || lower.includes('token_expired')) {
    return '服务拒绝了身份验证。请检查登录状态、服务地址和访问密钥后重试。';
  }
  if (number('403').test(text) || lower.includes('forbidden') || lower.includes('permission denied') || text.includes('权限不足')) {
    return '服务拒绝了当前权限。请检查访问密钥、账号权限和服务地址后重试。';
  }
  if (number('404').test(text) || number('405').test(text) || lower.includes('not found') || lower.includes('method not allowed')) {
    return '服务没有提供这个接口。请检查 API 地址；如果只是模型目录检查失败，可以直接使用已知模型名。';
  }
  if (number('429').test(text) || /rate.?limit/.test(lower) || lower.includes('too many requests') || text.includes('限流') || text.includes('额度不足')) {
    return '请求过于频繁或服务额度不足。请稍后重试，并检查服务商额度。';
  }
  if (/invalid\s*(json|character)/.test(lower) || /json.*(parse|解析|格式)/.test(lower) || lower.includes('unexpected token')) {
    return '服务返回了无法识别的数据格式。请检查 API 地址和服务兼容性；已保存的配置不会因此丢失。';
  }
  const status = fiveHundreds.exec(text);
  if (lower.includes('http 5xx') || status || lower.includes('bad gateway') || lower.includes('service unavailable') || text.includes('上游不可用')) {
    return `${status ? `HTTP ${status[1]}：` : ''}上游服务暂时不可用。请稍后重试；本地已经保存的配置不会因此丢失。`;
  }
  const exact = lower;
  if (['failed to fetch', 'fetch failed', 'econnrefused', 'econnreset', 'enotfound', 'eai_again'].includes(exact)) {
    if (exact === 'econnrefused') return '无法连接到服务，服务可能尚未启动。请检查服务地址和网络代理后重试。';
    if (exact === 'econnreset') return '连接被服务端中断。请检查网络、代理和服务状态后重试。';
    return '网络连接失败，请检查网络、网络代理和服务地址后重试。';
  }
  if (/^(abort\s*error:\s*)?(this|the) operation was aborted/.test(lower) || lower.includes('timed out') || lower.includes('timeout') || lower.includes('etimedout')) {
    return '连接检查超时或已取消，请检查网络、代理和服务状态后重试。';
  }
  if (hasHan(text)) return redactSecrets(text);
  return fallback;
}
