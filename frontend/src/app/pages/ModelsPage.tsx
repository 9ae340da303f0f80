// The Models page's host.
import { t } from '../../i18n/language';

export function ModelsPage() {
  return (
    <div class="page-body">
      <h1 class="page-title">{t('模型')}</h1>
    </div>
  );
}
