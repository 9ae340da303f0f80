// The "添加配置" dialog: model services from the catalog, subscription accounts, import,
// the saved configurations and client management, one tab each.
import { useState } from 'preact/hooks';

import { t, useLanguage } from '../../i18n/language';
import { offeredServices, type ServicePreset } from '../catalogs';
import { Modal, Tabs } from '../ui';
import { ClientsPanel } from './ClientsPanel';
import { ConnectionsList, openProviderEditor } from './ConnectionsList';
import { ImportPanel } from './ImportPanel';
import { SubscriptionsPanel } from './SubscriptionsPanel';

export type ConfigurationTab = 'services' | 'subscriptions' | 'import' | 'saved' | 'clients';
export const configurationTabs: ConfigurationTab[] = ['services', 'subscriptions', 'import', 'saved', 'clients'];

const groups: { title: string; filter: (s: ServicePreset) => boolean }[] = [
  { title: 'API 服务', filter: (s) => !s.codingPlan && !s.local },
  { title: 'Coding Plan', filter: (s) => !!s.codingPlan },
  { title: '本地模型', filter: (s) => !!s.local },
];

function ServiceCatalog() {
  return (
    <div class="service-catalog">
      {groups.map((group) => (
        <section key={group.title}>
          <h3 class="section-title">{t(group.title)}</h3>
          <div class="service-grid">
            {offeredServices()
              .filter(group.filter)
              .map((service) => (
                <button type="button" class="service-tile" key={service.id} data-service={service.id} onClick={() => openProviderEditor({ presetId: service.id })}>
                  <span class={`service-mark icon-${service.icon}`} aria-hidden="true">
                    {[...t(service.label)][0]}
                  </span>
                  <span class="service-name">{t(service.label)}</span>
                </button>
              ))}
          </div>
        </section>
      ))}
      <button type="button" class="button" onClick={() => openProviderEditor({})} id="customProvider">
        {t('自定义服务…')}
      </button>
    </div>
  );
}

export function ConfigurationDialog({ tab: initial, onClose }: { tab: ConfigurationTab; onClose: () => void }) {
  useLanguage();
  const [tab, setTab] = useState<ConfigurationTab>(initial);
  const labels: Record<ConfigurationTab, string> = {
    services: t('模型服务'),
    subscriptions: t('订阅账号'),
    import: t('导入'),
    saved: t('我的配置'),
    clients: t('客户端管理'),
  };
  return (
    <Modal title={t('添加配置')} onClose={onClose} size="large" id="configurationDialog" class="configuration">
      <Tabs label={t('添加配置')} tabs={configurationTabs.map((value) => ({ value, label: labels[value] }))} value={tab} onChange={setTab} />
      <div class="tab-panel" role="tabpanel" data-tab={tab}>
        {tab === 'services' && <ServiceCatalog />}
        {tab === 'subscriptions' && <SubscriptionsPanel />}
        {tab === 'import' && <ImportPanel />}
        {tab === 'saved' && <ConnectionsList />}
        {tab === 'clients' && <ClientsPanel />}
      </div>
    </Modal>
  );
}
