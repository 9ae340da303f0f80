// A notice whose texts are translation keys, translated for showing; a description made
// of several keys (one per line) is translated line by line.
import { t } from '../../i18n/language';
import type { Notice } from '../notice-types';

export function translatedNotice(notice: Notice): Notice {
  return {
    ...notice,
    message: t(notice.message),
    description: notice.description === undefined ? undefined : notice.description.split('\n').map((line) => t(line)).join('\n'),
  };
}
