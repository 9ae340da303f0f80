// The official model directory before a sign-in: what to do, as a quiet hint with a way
// to look again, not as a failure.
import { t } from '../../i18n/language';
import type { ModelList } from './use-model-list';

export function ModelListSignIn({ list }: { list: ModelList }) {
  return (
    <p class="muted small-text model-list-sign-in">
      {t(list.error ?? '')}{' '}
      <button type="button" class="link-button" onClick={() => list.reload(true)}>
        {t('刷新列表')}
      </button>
    </p>
  );
}
