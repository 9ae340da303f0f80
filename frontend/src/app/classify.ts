// The failure classifier: turns a failed operation into a notice with guidance and, where
// one helps, an action.
import { hasHan, preparedErrorText } from './error-text';
import { operationFailureTitle, type OperationLabel } from './failure-titles';
import { humaniseError } from './humanise';
import type { Notice, NoticeAction } from './notice-types';

// True when the parts occur in this order (each after the end of the one before),
// ignoring case.
export function inOrder(text: string, ...parts: string[]): boolean {
  const lower = text.toLowerCase();
  let at = 0;
  for (const part of parts) {
    const found = lower.indexOf(part.toLowerCase(), at);
    if (found < 0) return false;
    at = found + part.length;
  }
  return true;
}

const anyOf = (text: string, ...phrases: string[]) => phrases.some((p) => inOrder(text, ...p.split('…')));

interface Row {
  test: (text: string) => boolean;
  guidance: (text: string) => string;
  action?: (text: string) => NoticeAction | undefined;
}

const modificationPhrase = (text: string): number => {
  const lower = text.toLowerCase();
  const direct = lower.indexOf('其他软件修改');
  if (direct >= 0) return direct;
  const before = lower.indexOf('写入前被');
  return before >= 0 && lower.indexOf('修改', before + 4) >= 0 ? before : -1;
};

const rows: Row[] = [
  {
    test: (t) => anyOf(t, '本地转发服务已停止'),
    guidance: () => '本地转发已停止，客户端可能仍连接旧端口。请重新开启 Trace，或恢复直连配置后重开客户端。',
    action: () => 'start-trace',
  },
  {
    test: (t) => anyOf(t, '需要 Trace…协议转换', '开启 Trace 后'),
    guidance: () => '所选模型需要 Trace 提供协议转换。开启 Trace 后会自动继续刚才的选择；也可以改用支持 Responses 直连的模型。',
    action: () => 'start-trace',
  },
  {
    test: (t) => t.includes('环境变量') || /environment.override/i.test(t),
    guidance: () => '客户端正在使用环境变量中的连接，本地设置不会优先生效。请检查并移除或修正相关环境变量，再重新打开客户端和 Tessary 后重试。',
  },
  {
    test: (t) => anyOf(t, '系统代理', 'SOCKS'),
    guidance: () => '系统设置中的网络代理不可用或暂不受支持。请检查网络代理软件是否运行及其设置，再重试；重新开启 Trace 无法修复网络代理。',
  },
  {
    test: (t) => anyOf(t, '设置文件…解析', '设置文件…读取', 'settings.json…JSON', 'settings.json…parse', '禁止覆盖原文件'),
    guidance: () => 'Tessary 设置无法读取。修复会先备份原文件，再尽量保留可读取的设置；仍可继续使用不依赖这些设置的功能。',
    action: () => 'repair-settings',
  },
  {
    test: (t) => anyOf(t, 'ChatGPT config.toml 格式错误', 'ChatGPT…TOML…错误', 'ChatGPT…TOML…解析'),
    guidance: () => 'ChatGPT 配置格式错误。修复会先备份原文件，再按模型页已保存的选择重建最小可用配置。',
    action: () => 'repair-codex-config',
  },
  {
    test: (t) => anyOf(t, '客户端配置恢复未完成'),
    guidance: () => 'Trace 已停止，但客户端直连配置还没有全部恢复。原文件未删除；再次点“恢复直连”会重试，正在使用本地代理的客户端请随后重新打开。',
    action: () => 'stop-trace',
  },
  {
    test: (t) => anyOf(t, '索引', 'index.json', 'trace index'),
    guidance: () => 'Trace 记录索引无法读取，记录可能未开启。请保留 Trace 数据并联系维护者修复索引；不要清空记录或完全重置。',
  },
  {
    test: (t) => anyOf(t, 'ENOSPC', '磁盘…空间', '磁盘…已满'),
    guidance: () => '磁盘空间不足，配置或记录可能未能保存。请释放数据目录所在磁盘的空间，再重试。',
  },
  {
    test: (t) => anyOf(t, 'EACCES', 'EPERM', 'EBUSY', '权限', '写入失败', '配置写入', '无法写入'),
    guidance: () => '文件无法写入，配置可能尚未更新。请检查文件权限或占用，关闭正在修改配置的软件后重试；仍失败时查看运行日志。',
  },
  {
    test: (t) => anyOf(t, '外部…修改', '其他软件修改', '配置仍指向', '恢复冲突', '配置…恢复…失败', '配置…还原…失败', '配置文件已被外部删除'),
    guidance: (t) =>
      modificationPhrase(t) >= 0
        ? '客户端配置已被其他软件修改。本次未覆盖新内容；修复会备份当前文件，并按模型页已保存的选择恢复可用配置。'
        : '客户端配置未能完整恢复。请检查当前服务设置并重新选择服务。',
    action: (t) => {
      const at = modificationPhrase(t);
      if (at < 0) return 'models';
      const chatgpt = t.toLowerCase().indexOf('chatgpt');
      return chatgpt >= 0 && chatgpt < at ? 'repair-codex-config' : 'repair';
    },
  },
  {
    test: (t) => anyOf(t, 'token_expired', 'authentication token is expired'),
    guidance: () => 'ChatGPT / Codex 的官方登录令牌已过期。请在对应客户端重新登录后再发送请求；登录过期只影响上游认证，不应阻止停止 Trace 或退出 Tessary。',
  },
  {
    test: (t) => anyOf(t, '401', '403', '认证', '鉴权', '密钥…无效', '密钥…缺少', '缺少…密钥'),
    guidance: () => '服务拒绝认证或连接信息不完整。官方服务请检查登录状态；第三方服务请检查地址、密钥和访问权限，再重试。',
    action: () => 'models',
  },
  {
    test: (t) => anyOf(t, '429', '限流', '额度不足') || /rate.?limit/i.test(t),
    guidance: () => '服务限制了请求或可用额度。请稍后重试，并到对应服务商检查额度与限制；重启 Trace 通常无法解决。',
  },
  {
    test: (t) => anyOf(t, 'Gateway…请求仍在传输', 'Gateway…等待工具调用', '等待…请求…升级'),
    guidance: () => '这是旧版 Gateway 的阻塞式切换提示。当前版本的服务切换不会等待正在生成的回复；若升级后仍看到此提示，请重新打开 Tessary 并查看运行日志。',
  },
  {
    test: (t) => anyOf(t, 'Gateway…后台版本切换', 'Gateway…升级尚未完成'),
    guidance: () => '后台组件正在完成版本切换，当前服务没有改变。应用会自动重试；稍候再切换，若持续出现请打开运行日志。',
  },
  {
    test: (t) =>
      anyOf(t, '状态不确定', 'cannot confirm', 'uncertain', '控制…失败', '控制…超时', '控制…不可用', 'control…failed', 'control…timeout', 'control…timed out'),
    guidance: () => '暂时无法确认后台连接状态，不能据此判断服务已停止。请稍后重试；若对话也连接失败，重新打开 Tessary，再重启相应客户端。',
  },
  {
    test: (t) => anyOf(t, 'EADDRINUSE', '端口…占用', 'lease', '租约', '已有写入进程', '另一个…进程', '另一个…实例', 'another…writer', 'another…helper'),
    guidance: () => '本地服务资源被其他实例占用。请退出重复运行的 Tessary 或 Trace 实例后重试；不要结束无法确认来源的进程。',
  },
  {
    test: (t) => anyOf(t, 'Gateway', 'helper', '路由尚未', '本地代理尚未', 'loopback-residue', '连接方式无法与 Trace'),
    guidance: () => '本地转发尚未就绪或存在旧连接冲突。请重新打开 Tessary 并开启所需功能；若客户端仍连接失败，再完全退出并重新打开客户端。',
  },
  {
    test: (t) =>
      anyOf(t, '上游不可用', 'HTTP 5xx', 'ECONNREFUSED', 'ECONNRESET', 'ENOTFOUND', 'EAI_AGAIN', 'ETIMEDOUT', 'timed out', 'timeout', 'fetch failed', 'Failed to fetch', '网络', '超时', '连通性检查失败'),
    guidance: () => '连接检查失败，可能是网络、网络代理或服务商暂时不可用。请检查网络与服务地址后重试；仅凭连接失败无法确认是哪一端故障。',
  },
  {
    test: (t) => anyOf(t, '缺少…地址', '缺少…base_url', '尚未缓存', '请先…地址', '请先…密钥', '没有可供', '不支持…模型', '不支持…服务', '无法验证…模型'),
    guidance: () => '当前模型服务或模型配置不完整或不兼容。请到“模型”和“设置 → 模型服务”检查所选服务及模型，再重试。',
  },
];

// The guidance that carries the failure's own words; shown, the wrapping is translated
// around them (translateGuidance).
const reasonLead = '操作未完成：';
const reasonTail = '。请按提示检查后重试；完整技术信息已写入运行日志。';
export const reasonTemplate = `${reasonLead}{0}${reasonTail}`;

// What a failed step left in place, said after the guidance; shown, it is translated
// apart from the guidance before it.
const keptNotes = [' 已保留原服务配置。', ' 本次检查保留了原客户端配置。'] as const;

function fallbackGuidance(error: unknown): string {
  const text = humaniseError(error, '').replace(/[。；;，,\s]+$/u, '');
  return text
    ? `${reasonLead}${text}${reasonTail}`
    : '操作未完成，但返回的信息不足以安全展示具体原因。请查看“诊断与修复”中的运行日志；不要仅凭此提示清空数据。';
}

// A guidance text in the page's language: a text of the dictionaries as it is, the
// guidance around a failure's own words by its template (the words translated when they
// are a known text themselves), and a note of what was kept after either.
export function translateGuidance(text: string, translate: (text: string, ...args: unknown[]) => string): string {
  const note = keptNotes.find((n) => text.length > n.length && text.endsWith(n));
  if (note) return `${translateGuidance(text.slice(0, -note.length), translate)} ${translate(note.trim())}`;
  if (text.length > reasonLead.length + reasonTail.length && text.startsWith(reasonLead) && text.endsWith(reasonTail)) {
    return translate(reasonTemplate, translate(text.slice(reasonLead.length, text.length - reasonTail.length)));
  }
  return translate(text);
}

export function isPersistentFailure(text: string): boolean {
  return (
    anyOf(text, '关闭未完成', '恢复直连未完成', '重试恢复直连', '本次关闭…取消') ||
    anyOf(text, '设置文件…解析', '设置文件…读取', 'settings.json…JSON', 'settings.json…parse') ||
    /索引(?:不可用|损坏|缺失)/.test(text) ||
    anyOf(text, 'index.json', 'trace index') ||
    anyOf(text, '配置恢复冲突', '配置仍指向…本地', '配置仍指向…停止', '恢复…冲突', '恢复…失败') ||
    anyOf(text, '本地转发服务已停止') ||
    anyOf(text, 'ENOSPC', '磁盘…空间', '磁盘…已满', '数据…丢失', '数据…未能保存', '记录…丢失', '记录…未能保存') ||
    ['写入', '记录'].some((middle) => ['失败', '不可用', '停止'].some((end) => inOrder(text, 'Trace', middle, end))) ||
    anyOf(text, '写入租约', '已有写入进程', '第二个 Gateway helper', '写入不完整', '会话…写入…不完整', '会话…写入…未取得进展')
  );
}

export function classifyFailure(error: unknown, label: OperationLabel): Notice {
  const text = preparedErrorText(error);
  if (text.startsWith('升级配置迁移未完成：')) {
    return {
      message: '升级配置迁移待重试',
      description: humaniseError(error, '原设置已保留，请检查配置后重试。'),
      type: 'error',
      persistent: true,
      action: text.includes('ChatGPT 配置暂时无法读取') ? 'models' : 'repair',
    };
  }
  const startFailure = text.startsWith('启动恢复未完成：') || /Gateway.*后台进程(?:提前退出|启动超时)/.test(text);
  const row = rows.find((r) => r.test(text));
  let guidance = row ? row.guidance(text) : fallbackGuidance(error);
  let action: NoticeAction | undefined = row?.action?.(text);
  const rowOne = row === rows[0];

  // 1. A Chinese text that already says what to do is its own guidance.
  if (hasHan(text)) {
    const humanised = humaniseError(error, '');
    if (humanised.includes('请') || humanised.includes('建议')) guidance = humanised;
  }
  // 2. What the failed step left in place.
  if (text.includes('原服务配置') || inOrder(text, 'HTTP 5xx', '原配置')) {
    guidance += keptNotes[0];
  } else if (anyOf(text, '原配置未更改', '已保留原…配置', '配置未切换到本地代理')) {
    guidance += keptNotes[1];
  }
  // 3. A stop or restore that did not finish.
  const restoreFailure = text.includes('客户端配置恢复未完成');
  const stopFailure =
    !restoreFailure &&
    anyOf(text, '关闭未完成', '恢复直连未完成', '重试恢复直连', '本次关闭…取消') &&
    action !== 'repair-settings' &&
    action !== 'repair-codex-config';
  if (restoreFailure || stopFailure || text.includes('后台清理未完成')) action = 'stop-trace';
  // 4. A start that failed is retried by starting again.
  const retry = startFailure && !action;
  if (retry) action = 'start-trace';

  const notice: Notice = {
    message: restoreFailure
      ? 'Trace 已关闭，但直连恢复未完成'
      : stopFailure
        ? 'Trace 关闭未完成'
        : operationFailureTitle(label),
    description: guidance,
    type: 'error',
    persistent: startFailure || isPersistentFailure(text),
  };
  if (action) notice.action = action;
  if (restoreFailure || stopFailure) notice.actionLabel = '恢复直连';
  else if (retry) notice.actionLabel = '重试 Trace';
  else if (action === 'repair' || action === 'repair-settings' || action === 'repair-codex-config') notice.actionLabel = '修复';
  if (rowOne) {
    notice.secondaryAction = 'stop-trace';
    notice.secondaryActionLabel = '恢复直连配置';
  } else if (action === 'start-trace') {
    notice.secondaryAction = 'models';
  } else if (action === 'stop-trace') {
    notice.secondaryAction = 'repair';
  }
  return notice;
}
