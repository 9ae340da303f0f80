// The titles of failure notices: every operation whose failure the classifier names
// (shown as the operation and "失败"), and every title shown as it is. Each is a text of
// the dictionaries, so a failure reads in the page's language; a title outside these
// lists does not type-check.
export const operationLabels = [
  // The store's loads.
  '加载应用状态',
  '加载 Trace 统计',
  '加载更新状态',
  '加载 Claude 模型',
  '加载 Claude Desktop 设置',
  '加载 ChatGPT 配置',
  '加载 ChatGPT 增强设置',
  '加载模型服务配置',
  '加载模型服务',
  '加载客户端',
  '加载模型服务列表',
  // Tracing and the runtime.
  '开启 Trace',
  '停止 Trace',
  '强制停止 Trace',
  '接入 Trace',
  '恢复客户端配置',
  '恢复运行状态',
  'ChatGPT 接入',
  'Claude 接入',
  '数据迁移',
  '设置修复',
  // The Models page.
  '切换模型服务',
  '重试并修复',
  '保存 ChatGPT 模型',
  '保存 Claude 模型',
  '保存增强设置',
  '保存客户端模型',
  '客户端配置读取',
  '读取官方额度',
  // The settings page.
  '添加配置',
  '保存配置',
  '移除配置',
  '检查配置引用',
  '测试连接',
  '模型列表读取',
  '添加客户端',
  '移除客户端',
  '读取服务切换',
  '保存服务切换',
  '查找配置',
  '导入配置',
  '读取备份',
  '恢复备份',
  '保存 Trace 存储设置',
  '更改目录',
  '开机启动设置',
  '自动更新设置',
  '安装更新',
  '检查 Trace 索引',
  '修复 Trace 索引',
  '重置',
  // Subscription accounts.
  '读取订阅账号',
  '登录订阅账号',
  '取消登录',
  '使用订阅账号',
  '重命名账号',
  '刷新额度',
  '保存账号策略',
  '退出账号',
  '移除账号',
  '读取重置卡',
  '使用重置卡',
] as const;

export type OperationLabel = (typeof operationLabels)[number];

export const failureTitles = [
  '打开仪表盘失败',
  '无法确认更新启动',
  '配置恢复未完成，Gateway 继续运行',
  '无法读取重置记录',
  '更新下载失败',
  '检查更新失败',
  '取消更新失败',
  '网页登录密钥未迁移',
  '语言未保存',
  '主题未保存',
  '无法保存 Trace 外观',
  '无法选择背景图片',
  '无法移除背景图片',
  '无法更新 Claude Desktop 同步设置',
  '当前无法检测客户端',
  '所选位置不支持此客户端的模型配置',
  '无法识别客户端安装位置',
  '无法选择目录',
  '无法选择配置文件',
  '无法打开网页',
  '无法打开文件夹',
  '无法打开备份位置',
  '复制失败',
] as const;

export type FailureTitle = (typeof failureTitles)[number];

// "{operation}失败", with a blank between when the operation ends in a Latin letter.
export function operationFailureTitle(label: OperationLabel): string {
  return `${label}${/[A-Za-z]$/.test(label) ? ' ' : ''}失败`;
}
