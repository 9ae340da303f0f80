// What the window shows until the store has booted.
import { t } from '../../i18n/language';

export function Skeleton() {
  return (
    <div class="skeleton" aria-busy="true">
      <div class="skeleton-rail">
        {[0, 1, 2, 3].map((i) => (
          <span key={i} class="skeleton-row" />
        ))}
      </div>
      <div class="skeleton-stage">{t('加载中…')}</div>
    </div>
  );
}
