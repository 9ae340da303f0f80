// What a notice shows: its title and description in the page's language, the title
// without a closing full stop (and the description, when it is one sentence). The texts
// are kept as their translation keys until they are shown.
import { translateGuidance } from './classify';
import type { Notice } from './notice-types';
import { trimLoneStop, trimTrailingStop } from './notices';

export type Translate = (text: string, ...args: unknown[]) => string;

export function shownNoticeTexts(notice: Notice, translate: Translate): { title: string; description: string | null } {
  return {
    title: trimTrailingStop(translate(notice.message)),
    description: notice.description ? trimLoneStop(translateGuidance(notice.description, translate)) : null,
  };
}
