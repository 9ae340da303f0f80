// A failed operation shown with its own title, without classification.
import { t } from '../i18n/language';
import type { FailureTitle } from './failure-titles';
import { humaniseError } from './humanise';
import type { NoticeCenter } from './notices';

export const unclassifiedFallback = '操作未完成。请检查相关地址、权限或配置后重试；如果仍失败，再打开“诊断与修复”查看详细信息。';

export function showFailure(notices: NoticeCenter, title: FailureTitle, error: unknown) {
  notices.show({ type: 'error', message: t(title), description: humaniseError(error, t(unclassifiedFallback)) });
}
