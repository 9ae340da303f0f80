// The saved model-service connections: name, service and address, with edit and remove.
import { t } from '../../i18n/language';
import { serviceForConnection } from '../catalogs';
import { useServices, useStoreState } from '../context';
import { connectionsOf, hostOf, selectedFor } from '../pages/models-rules';
import { removeConnection } from './ProviderEditor';

export function openProviderEditor(target: { connectionId?: string; presetId?: string }) {
  window.dispatchEvent(new CustomEvent('tessary:open-provider-editor', { detail: target }));
}

export function ConnectionsList({ compact }: { compact?: boolean }) {
  const services = useServices();
  const { providers } = useStoreState();
  const connections = connectionsOf(providers);
  const codex = selectedFor(providers, 'codex');
  const claude = selectedFor(providers, 'claude');
  if (connections.length === 0) {
    return <p class="muted list-empty">{t('还没有模型服务。按「添加配置」选择服务并填入 API Key。')}</p>;
  }
  return (
    <ul class={`item-list${compact ? ' compact' : ''}`} aria-label={t('模型服务')}>
      {connections.map((c) => {
        const preset = serviceForConnection(c);
        const uses = [codex === c.id ? 'ChatGPT' : null, claude === c.id ? 'Claude' : null].filter(Boolean);
        return (
          <li class="item" key={c.id} data-connection={c.id}>
            <div class="item-text">
              <span class="item-title">{c.displayName}</span>
              <span class="item-meta">
                {c.subscriptionAccountId ? t('订阅账号') : preset ? t(preset.label) : t('自定义')} ·{' '}
                <span class="mono">{c.accountLabel || hostOf(c.baseUrl)}</span>
                {uses.length > 0 && <span class="badge quiet">{t('用于 {0}', uses.join('、'))}</span>}
              </span>
            </div>
            <div class="item-actions">
              {!c.subscriptionAccountId && (
                <>
                  <button type="button" class="button small" onClick={() => openProviderEditor({ connectionId: c.id })}>
                    {t('编辑')}
                  </button>
                  <button type="button" class="button small quiet" onClick={() => removeConnection(services, c.id, c.displayName)}>
                    {t('移除')}
                  </button>
                </>
              )}
            </div>
          </li>
        );
      })}
    </ul>
  );
}
