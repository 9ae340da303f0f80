// A notice: a toast with an optional action, and the actions a notice can carry.
export type NoticeType = 'success' | 'info' | 'warning' | 'error';
export type NoticeAction = 'start-trace' | 'stop-trace' | 'models' | 'repair' | 'repair-settings' | 'repair-codex-config';

export interface Notice {
  message: string;
  description?: string;
  type: NoticeType;
  persistent?: boolean;
  action?: NoticeAction;
  actionLabel?: string;
  secondaryAction?: NoticeAction;
  secondaryActionLabel?: string;
  // Not part of the classified notice: set by the flows that show one.
  key?: string;
  timeout?: number;
  diagnostic?: boolean;
  // A button whose effect is the caller's own (for example "重试"); closing follows the
  // same rule as for the actions.
  button?: { label: string; run: () => void };
}

export const defaultActionLabels: Record<NoticeAction, string> = {
  'start-trace': '开启 Trace',
  'stop-trace': '重试关闭',
  models: '检查模型配置',
  repair: '查看处理建议',
  'repair-settings': '修复',
  'repair-codex-config': '修复',
};
