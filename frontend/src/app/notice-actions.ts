// What a notice's action button does.
import { navigate } from './context';
import type { NoticeAction } from './notice-types';

export function runNoticeAction(action: NoticeAction) {
  switch (action) {
    case 'start-trace':
    case 'stop-trace':
      window.dispatchEvent(new CustomEvent('tessary:trace-action', { detail: action === 'start-trace' }));
      return;
    case 'repair-settings':
      window.dispatchEvent(new Event('tessary:repair-settings'));
      return;
    case 'repair-codex-config':
      window.dispatchEvent(new Event('tessary:repair-codex-config'));
      return;
    case 'models':
      navigate('models');
      return;
    default:
      navigate('settings');
      if (action === 'repair') window.dispatchEvent(new Event('tessary:open-repair'));
  }
}
