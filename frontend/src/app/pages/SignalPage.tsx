// The Trace page's host: what the status snapshot says about tracing and the records.
import { t } from '../../i18n/language';
import { useStoreState } from '../context';
import { fullTokens } from '../format';
import { currentLanguage } from '../../i18n/language';

export function SignalPage() {
  const { runtime } = useStoreState();
  const tracing = runtime?.tracingEnabled === true;
  return (
    <div class="page-body">
      <h1 class="page-title">Trace</h1>
      <p class="page-lead" data-tracing={tracing ? 'on' : 'off'}>
        {runtime ? (tracing ? t('Trace 已开启') : t('Trace 已关闭')) : t('加载中…')}
      </p>
      {runtime && (
        <dl class="summary" id="traceSummary">
          <div>
            <dt>{t('会话')}</dt>
            <dd data-field="sessions">{fullTokens(Number(runtime.sessions ?? 0), currentLanguage())}</dd>
          </div>
          <div>
            <dt>{t('记录')}</dt>
            <dd data-field="traces">{fullTokens(Number(runtime.traces ?? 0), currentLanguage())}</dd>
          </div>
          <div>
            <dt>{t('存储')}</dt>
            <dd data-field="storageText">{String(runtime.storageText ?? '')}</dd>
          </div>
        </dl>
      )}
    </div>
  );
}
