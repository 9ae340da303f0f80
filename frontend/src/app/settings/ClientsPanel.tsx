// Client management: which installed clients Tessary manages, detection, a location
// chosen by hand, and download links.
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { canonicalClient, offeredClients } from '../catalogs';
import { classifyFailure } from '../classify';
import { useServices, useStoreState } from '../context';
import { errorMessage } from '../error-text';
import { showFailure } from '../failure';
import { Spinner } from '../ui';

export interface Detection {
  available: boolean;
  clients: { id: string; installed: boolean; modelManagement: boolean; installationLocation: string | null }[];
}

export function parseDetection(answer: any): Detection | null {
  if (!answer || typeof answer !== 'object' || !Array.isArray(answer.clients)) return null;
  return {
    available: answer.available !== false,
    clients: answer.clients
      .filter((c: any) => c && typeof c.id === 'string')
      .map((c: any) => ({
        id: c.id,
        installed: c.installed === true,
        modelManagement: c.modelManagement === true,
        installationLocation: typeof c.installationLocation === 'string' ? c.installationLocation : null,
      })),
  };
}

export function downloadLink(id: string): string {
  return id === 'codex' || id === 'claude' ? id : `download-${id}`;
}

export function ClientsPanel() {
  const { bridge, store, notices } = useServices();
  const { modelClients } = useStoreState();
  const [detection, setDetection] = useState<Detection | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [detectFailed, setDetectFailed] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const managed = new Set((Array.isArray(modelClients) ? modelClients : []).filter((c) => typeof c === 'string').map(canonicalClient));

  const detect = async (announce: boolean) => {
    if (typeof bridge.detectClientInstallations !== 'function') {
      setDetectFailed(true);
      return;
    }
    setDetecting(true);
    try {
      if (announce) {
        const sequence = store.nextSequence();
        const state = await bridge.refresh();
        if (state?.readiness) store.write({ runtime: state }, sequence);
      }
      const found = parseDetection(await bridge.detectClientInstallations());
      setDetection(found);
      setDetectFailed(!found?.available);
      if (announce) notices.show({ type: 'success', message: t('客户端检测完成') });
    } catch (error) {
      setDetectFailed(true);
      if (announce) showFailure(notices, '当前无法检测客户端', error);
    } finally {
      setDetecting(false);
    }
  };
  useEffect(() => {
    detect(false);
  }, []);

  const writeList = (answer: unknown, sequence: number) => {
    if (Array.isArray(answer)) store.write({ modelClients: answer }, sequence);
  };

  const add = async (id: string, location?: string) => {
    setBusy(id);
    const sequence = store.nextSequence();
    try {
      const answer = location === undefined ? await bridge.addModelClient(id) : await bridge.addModelClient(id, location);
      writeList(answer, sequence);
      window.dispatchEvent(new CustomEvent('tessary:model-client-added', { detail: id }));
      notices.show({ type: 'success', message: t('已添加客户端') });
    } catch (error) {
      notices.show(classifyFailure(error, '添加客户端'));
    } finally {
      setBusy(null);
    }
  };

  const remove = async (id: string) => {
    setBusy(id);
    const sequence = store.nextSequence();
    try {
      writeList(await bridge.removeModelClient(id), sequence);
      store.runLoad('加载应用状态');
      notices.show({ type: 'success', message: t('客户端已从 Tessary 移除') });
    } catch (error) {
      notices.show(classifyFailure(error, '移除客户端'));
    } finally {
      setBusy(null);
    }
  };

  const chooseLocation = async (id: string) => {
    setBusy(id);
    try {
      const location = await bridge.chooseDirectory({ kind: 'client' });
      if (typeof location !== 'string' || location === '') return;
      try {
        await bridge.inspectClientInstallation({ client: id, location });
      } catch (error) {
        const unsupported = errorMessage(error).includes('不支持');
        showFailure(notices, unsupported ? '所选位置不支持此客户端的模型配置' : '无法识别客户端安装位置', error);
        return;
      }
      setBusy(null);
      await add(id, location);
    } catch (error) {
      showFailure(notices, '无法选择目录', error);
    } finally {
      setBusy(null);
    }
  };

  const openDownload = (id: string) =>
    Promise.resolve(bridge.openSetupWebsite(downloadLink(id))).catch((error: unknown) => showFailure(notices, '无法打开网页', error));

  const lower = query.trim().toLowerCase();
  const clients = offeredClients().filter((c) => !lower || `${c.label} ${c.id}`.toLowerCase().includes(lower));
  const state = (id: string) => detection?.clients.find((c) => canonicalClient(c.id) === id) ?? null;
  // Managed clients first, then installed ones, then the rest in catalog order.
  const rank = (id: string) => (managed.has(id) ? 0 : state(id)?.installed ? 1 : 2);
  clients.sort((a, b) => rank(a.id) - rank(b.id));

  return (
    <div class="clients-panel">
      <div class="toolbar">
        <input
          class="input"
          type="search"
          value={query}
          placeholder={t('搜索…')}
          aria-label={t('搜索{0}', t('客户端'))}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <button type="button" class="button small" onClick={() => detect(true)} disabled={detecting} id="detectClients">
          {detecting ? <Spinner /> : null} {t('重新检测')}
        </button>
      </div>
      {detectFailed && <p class="muted small-text">{t('当前无法检测客户端；仍可手动选择安装位置。')}</p>}
      <ul class="item-list compact" aria-label={t('客户端')}>
        {clients.length === 0 && <li class="muted list-empty">{t('没有匹配项')}</li>}
        {clients.map((client) => {
          const found = state(client.id);
          const isManaged = managed.has(client.id);
          const status = isManaged ? t('已管理') : found ? (found.installed ? t('已安装') : t('未安装')) : t('未知');
          return (
            <li class="item" key={client.id} data-client={client.id}>
              <div class="item-text">
                <span class="item-title">{client.label}</span>
                <span class={`item-meta status-${isManaged ? 'managed' : found?.installed ? 'installed' : 'missing'}`}>
                  {status}
                  {found?.installationLocation && <span class="mono"> · {found.installationLocation}</span>}
                </span>
              </div>
              <div class="item-actions">
                {busy === client.id && <Spinner />}
                {isManaged ? (
                  <button type="button" class="button small quiet" disabled={busy !== null} onClick={() => remove(client.id)}>
                    {t('移除')}
                  </button>
                ) : found?.installed ? (
                  <button type="button" class="button small primary" disabled={busy !== null} onClick={() => add(client.id)}>
                    {t('添加')}
                  </button>
                ) : (
                  <>
                    <button type="button" class="button small quiet" onClick={() => openDownload(client.id)}>
                      {t('下载')}
                    </button>
                    <button type="button" class="button small" disabled={busy !== null} onClick={() => chooseLocation(client.id)}>
                      {t('选择位置')}
                    </button>
                  </>
                )}
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
