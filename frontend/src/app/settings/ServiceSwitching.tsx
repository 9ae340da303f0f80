// Backup services per client: when the chosen service runs out of quota, requests move
// on to the next one of this list.
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { connectionsOf } from '../pages/models-rules';
import { Picker, Spinner, Switch } from '../ui';
import { moved } from './SubscriptionsPanel';

interface Policy {
  enabled: boolean;
  providerIds: string[];
}

const switchingClients = [
  { id: 'codex', label: 'ChatGPT' },
  { id: 'claude', label: 'Claude' },
] as const;

export function policyOf(section: any, client: string): Policy {
  const raw = section && typeof section === 'object' ? section[client] : null;
  return {
    enabled: raw?.enabled === true,
    providerIds: Array.isArray(raw?.providerIds) ? raw.providerIds.filter((v: unknown) => typeof v === 'string') : [],
  };
}

export function ServiceSwitching() {
  const { bridge, notices } = useServices();
  const { providers } = useStoreState();
  const offered = typeof bridge.getServiceSwitching === 'function' && typeof bridge.setServiceSwitching === 'function';
  const [section, setSection] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const connections = connectionsOf(providers);

  useEffect(() => {
    if (!offered) return;
    Promise.resolve(bridge.getServiceSwitching()).then(
      (answer: unknown) => setSection(answer ?? {}),
      (failure: unknown) => setError(classifyFailure(failure, '读取服务切换').description ?? ''),
    );
  }, [providers]);

  const save = async (client: string, policy: Policy) => {
    setBusy(client);
    try {
      setSection(await bridge.setServiceSwitching({ client, policy }));
    } catch (failure) {
      notices.show(classifyFailure(failure, '保存服务切换'));
    } finally {
      setBusy(null);
    }
  };

  if (!offered) return <p class="muted small-text">{t('当前版本不支持服务切换')}</p>;
  if (error !== null) return <p class="inline-error">{t('服务切换读取失败')}{error ? `${t('：')}${translateGuidance(error, t)}` : ''}</p>;
  if (!section) return <Spinner />;
  const name = (id: string) => connections.find((c) => c.id === id)?.displayName ?? id;

  return (
    <div class="switching">
      {switchingClients.map((client) => {
        const policy = policyOf(section, client.id);
        const remaining = connections.filter((c) => !policy.providerIds.includes(c.id));
        return (
          <div class="switching-client" key={client.id} data-client={client.id}>
            <div class="switching-head">
              <span class="item-title">{client.label}</span>
              <span class="spring" />
              {busy === client.id && <Spinner />}
              <Switch
                label={t('额度用完时切换到备用服务')}
                checked={policy.enabled}
                disabled={busy !== null}
                onChange={(enabled) => save(client.id, { ...policy, enabled })}
              />
            </div>
            {policy.providerIds.length > 0 && (
              <ol class="switching-list">
                {policy.providerIds.map((id, index) => (
                  <li key={id}>
                    <span class="switching-name">{name(id)}</span>
                    <button
                      type="button"
                      class="icon-button"
                      aria-label={t('上移')}
                      title={t('上移')}
                      disabled={index === 0 || busy !== null}
                      onClick={() => save(client.id, { ...policy, providerIds: moved(policy.providerIds, index, index - 1) })}
                    >
                      ↑
                    </button>
                    <button
                      type="button"
                      class="icon-button"
                      aria-label={t('下移')}
                      title={t('下移')}
                      disabled={index === policy.providerIds.length - 1 || busy !== null}
                      onClick={() => save(client.id, { ...policy, providerIds: moved(policy.providerIds, index, index + 1) })}
                    >
                      ↓
                    </button>
                    <button
                      type="button"
                      class="icon-button"
                      aria-label={t('移除')}
                      title={t('移除')}
                      disabled={busy !== null}
                      onClick={() => save(client.id, { ...policy, providerIds: policy.providerIds.filter((p) => p !== id) })}
                    >
                      ×
                    </button>
                  </li>
                ))}
              </ol>
            )}
            {remaining.length > 0 && (
              <Picker
                items={remaining.map((c) => ({ value: c.id, label: c.displayName }))}
                value={null}
                onChange={(id) => save(client.id, { ...policy, providerIds: [...policy.providerIds, id] })}
                searchLabel={t('搜索{0}', t('模型服务'))}
                placeholder={t('添加备用服务')}
                disabled={busy !== null}
              />
            )}
          </div>
        );
      })}
    </div>
  );
}
