// The Settings page's host.
import { t } from '../../i18n/language';

export function SettingsPage() {
  return (
    <div class="page-body">
      <h1 class="page-title">{t('设置')}</h1>
    </div>
  );
}
