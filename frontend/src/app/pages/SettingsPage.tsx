// The Settings page ("settings"): model configuration, Trace and application settings in
// three collapsible groups, then the backups and "诊断与修复".
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';

import { settingsSectionKey } from '../../edition';
import { t, useLanguage } from '../../i18n/language';
import { readStored, writeStored } from '../../storage';
import { ApplicationSection } from '../settings/ApplicationSection';
import { ConnectionsList } from '../settings/ConnectionsList';
import { ServiceSwitching } from '../settings/ServiceSwitching';
import { settingsSections, type SettingsSection } from '../settings/settings-rules';
import { TraceSection } from '../settings/TraceSection';
import { useStoreState } from '../context';
import { clientLabel } from '../catalogs';
import { clientTabs } from './models-rules';
import { openConfiguration } from './ModelsPage';

export const storedExpanded = (section: SettingsSection) => readStored(settingsSectionKey(section)) !== 'false';

function Section({
  id,
  title,
  expanded,
  onToggle,
  children,
  actions,
}: {
  id: SettingsSection;
  title: string;
  expanded: boolean;
  onToggle: () => void;
  children: ComponentChildren;
  actions?: ComponentChildren;
}) {
  return (
    <section class={`settings-section${expanded ? ' expanded' : ''}`} id={`settings-${id}`} data-section={id}>
      <header class="settings-section-header">
        <button type="button" class="section-toggle" aria-expanded={expanded} aria-controls={`settings-${id}-body`} onClick={onToggle}>
          <span class="chevron" aria-hidden="true" />
          <h2>{title}</h2>
        </button>
        {actions}
      </header>
      <div class="settings-section-body" id={`settings-${id}-body`} hidden={!expanded}>
        {children}
      </div>
    </section>
  );
}

export function SettingsPage({ current }: { current: boolean }) {
  useLanguage();
  const { modelClients } = useStoreState();
  const [expanded, setExpanded] = useState<Record<SettingsSection, boolean>>(
    () => Object.fromEntries(settingsSections.map((s) => [s, storedExpanded(s)])) as Record<SettingsSection, boolean>,
  );
  const toggle = (section: SettingsSection) => {
    const next = !expanded[section];
    setExpanded({ ...expanded, [section]: next });
    writeStored(settingsSectionKey(section), next ? 'true' : 'false');
  };

  // "查看设置" of the capacity notice opens the Trace group.
  useEffect(() => {
    const onOpenTrace = () => {
      setExpanded((e) => ({ ...e, trace: true }));
      writeStored(settingsSectionKey('trace'), 'true');
      requestAnimationFrame(() => document.getElementById('settings-trace')?.scrollIntoView({ block: 'start' }));
    };
    window.addEventListener('tessary:open-trace-settings', onOpenTrace);
    return () => window.removeEventListener('tessary:open-trace-settings', onOpenTrace);
  }, []);

  const clients = clientTabs(modelClients);
  return (
    <div class="page-body settings" data-current={current}>
      <h1 class="page-title">{t('设置')}</h1>
      <Section
        id="models"
        title={t('模型配置')}
        expanded={expanded.models}
        onToggle={() => toggle('models')}
        actions={
          <div class="section-actions">
            <button type="button" class="button small quiet" onClick={(e) => openConfiguration('import', e.currentTarget)}>
              {t('导入配置')}
            </button>
            <button type="button" class="button small primary" id="provider-add" onClick={(e) => openConfiguration('services', e.currentTarget)}>
              {t('添加配置')}
            </button>
          </div>
        }
      >
        <h3 class="subsection-title">{t('模型服务')}</h3>
        <ConnectionsList compact />
        <div class="subsection-head">
          <h3 class="subsection-title">{t('订阅账号')}</h3>
          <button type="button" class="link-button" onClick={(e) => openConfiguration('subscriptions', e.currentTarget)}>
            {t('管理')}
          </button>
        </div>
        <div class="subsection-head">
          <h3 class="subsection-title">{t('客户端')}</h3>
          <button type="button" class="link-button" onClick={(e) => openConfiguration('clients', e.currentTarget)}>
            {t('客户端管理')}
          </button>
        </div>
        <p class="chips">
          {clients.length === 0 ? <span class="muted">{t('还没有纳入管理的客户端')}</span> : clients.map((c) => <span class="chip" key={c.id}>{clientLabel(c.id)}</span>)}
        </p>
        <h3 class="subsection-title">{t('备用服务')}</h3>
        <ServiceSwitching />
      </Section>
      <Section id="trace" title="Trace" expanded={expanded.trace} onToggle={() => toggle('trace')}>
        <TraceSection />
      </Section>
      <Section id="application" title={t('应用')} expanded={expanded.application} onToggle={() => toggle('application')}>
        <ApplicationSection />
      </Section>
      <div class="settings-entries">
        <button type="button" class="entry" id="backupEntry" onClick={() => window.dispatchEvent(new CustomEvent('tessary:open-backups', { detail: null }))}>
          <span class="entry-title">{t('备份')}</span>
          <span class="entry-description">{t('导入、修复和恢复前保留的原文件，可打开或恢复。')}</span>
        </button>
        <button type="button" class="entry" id="repairCenterTrigger" onClick={() => window.dispatchEvent(new Event('tessary:open-repair'))}>
          <span class="entry-title">{t('诊断与修复')}</span>
          <span class="entry-description">{t('当前问题、最近一次失败、索引检查与重置。')}</span>
        </button>
      </div>
    </div>
  );
}
