// The Models page ("models"): one panel per managed client, choosing the model service
// and the models it uses.
import { useEffect, useState } from 'preact/hooks';

import { t, useLanguage } from '../../i18n/language';
import { useServices, useStoreState } from '../context';
import { Picker } from '../ui';
import { ClaudePanel } from './ClaudePanel';
import { CodexPanel } from './CodexPanel';
import { clientTabs } from './models-rules';
import { RoutePanel } from './RoutePanel';
import { useServiceSwitch } from './service-switch';

export function openConfiguration(tab: 'services' | 'saved' | 'clients' | 'subscriptions' | 'import', trigger?: Element | null) {
  window.dispatchEvent(new CustomEvent('tessary:open-configuration', { detail: { trigger: trigger ?? null, tab } }));
}

export function ModelsPage({ current }: { current: boolean }) {
  useLanguage();
  const services = useServices();
  const { modelClients } = useStoreState();
  const tabs = clientTabs(modelClients);
  const [chosen, setChosen] = useState<string | null>(null);
  const active = tabs.find((tab) => tab.id === chosen)?.id ?? tabs[0]?.id ?? null;
  const codexSwitch = useServiceSwitch(services, 'codex');
  const claudeSwitch = useServiceSwitch(services, 'claude');

  // A client added on the settings page becomes the one shown.
  useEffect(() => {
    const onAdded = (event: Event) => {
      const id = (event as CustomEvent).detail;
      if (typeof id === 'string') setChosen(id === 'codex-cli' ? 'codex' : id === 'claude-code' ? 'claude' : id);
    };
    window.addEventListener('tessary:model-client-added', onAdded);
    return () => window.removeEventListener('tessary:model-client-added', onAdded);
  }, []);

  // A restore asked for elsewhere clears the client's service as a switch would.
  useEffect(() => {
    const onRestore = async (event: Event) => {
      const detail = (event as CustomEvent).detail;
      const client = typeof detail === 'string' ? detail : detail?.client;
      const done = typeof detail?.onComplete === 'function' ? detail.onComplete : null;
      if (client !== 'codex' && client !== 'claude') return;
      const ok = await (client === 'codex' ? codexSwitch : claudeSwitch).switchTo(null, { restore: true });
      done?.(ok);
    };
    window.addEventListener('tessary:restore-client-config', onRestore);
    return () => window.removeEventListener('tessary:restore-client-config', onRestore);
  }, [codexSwitch.switchTo, claudeSwitch.switchTo]);

  return (
    <div class="page-body models">
      <header class="page-header">
        <h1 class="page-title">{t('模型')}</h1>
        {tabs.length > 1 && (
          <div class="client-chooser">
            <Picker
              id="clientPicker"
              items={tabs.map((tab) => ({ value: tab.id, label: tab.label }))}
              value={active}
              onChange={setChosen}
              searchLabel={t('搜索{0}', t('客户端'))}
              placeholder={t('客户端')}
            />
          </div>
        )}
        {tabs.length === 1 && <span class="client-single">{tabs[0].label}</span>}
        <div class="page-header-actions">
          <button type="button" class="button small" onClick={(e) => openConfiguration('saved', e.currentTarget)}>
            {t('我的配置')}
          </button>
          <button type="button" class="button small" onClick={(e) => openConfiguration('clients', e.currentTarget)}>
            {t('客户端管理')}
          </button>
        </div>
      </header>
      {active === null ? (
        <div class="empty-state">
          <p>{t('从「{0}」添加已安装的客户端', t('客户端管理'))}</p>
          <button type="button" class="button primary" onClick={(e) => openConfiguration('clients', e.currentTarget)}>
            {t('客户端管理')}
          </button>
        </div>
      ) : active === 'claude' ? (
        <ClaudePanel key="claude" switcher={claudeSwitch} />
      ) : active === 'codex' ? (
        <CodexPanel key="codex" switcher={codexSwitch} />
      ) : (
        <RoutePanel key={active} client={active} current={current} />
      )}
    </div>
  );
}
