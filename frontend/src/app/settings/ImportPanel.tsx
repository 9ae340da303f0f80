// Import of configurations found in other tools and in the clients' own files, and of
// installed clients not yet managed. The same panel serves the setup dialog.
import { useEffect, useState } from 'preact/hooks';

import { t } from '../../i18n/language';
import { canonicalClient, clientLabel, isSupportedClient } from '../catalogs';
import { classifyFailure, translateGuidance } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { Spinner } from '../ui';
import type { Detection } from './ClientsPanel';

export const importableStatuses = ['new', 'paused', 'needs-login'];

export interface ImportItem {
  fingerprint: string;
  name: string;
  baseUrl: string;
  status: string;
  reason: string;
}

export interface ImportSource {
  source: string;
  name: string;
  path: string;
  error: string | null;
  items: ImportItem[];
}

export interface Preview {
  targetDigest: string;
  sources: ImportSource[];
}

export function parsePreview(answer: any): Preview | null {
  if (!answer || typeof answer !== 'object' || !Array.isArray(answer.sources)) return null;
  return {
    targetDigest: String(answer.targetDigest ?? ''),
    sources: answer.sources
      .filter((s: any) => s && typeof s === 'object')
      .map((s: any) => ({
        source: String(s.source ?? ''),
        name: String(s.name ?? s.source ?? ''),
        path: String(s.path ?? ''),
        error: typeof s.error === 'string' && s.error ? s.error : null,
        items: (Array.isArray(s.items) ? s.items : [])
          .filter((i: any) => i && typeof i.fingerprint === 'string')
          .map((i: any) => ({
            fingerprint: i.fingerprint,
            name: String(i.name ?? ''),
            baseUrl: String(i.baseUrl ?? ''),
            status: String(i.status ?? ''),
            reason: String(i.reason ?? ''),
          })),
      })),
  };
}

// Whether the preview has something to import.
export const hasImportable = (preview: Preview | null) =>
  !!preview && preview.sources.some((s) => s.items.some((i) => importableStatuses.includes(i.status)));

// Installed clients that could be managed but are not yet.
export function unmanagedClients(detection: Detection | null, modelClients: unknown): string[] {
  if (!detection) return [];
  const managed = new Set((Array.isArray(modelClients) ? modelClients : []).filter((c) => typeof c === 'string').map(canonicalClient));
  const out: string[] = [];
  for (const c of detection.clients) {
    const id = canonicalClient(c.id);
    if (c.installed && c.modelManagement && isSupportedClient(id) && !managed.has(id) && !out.includes(id)) out.push(id);
  }
  return out;
}

export function ImportPanel({
  preview: given,
  sources: givenSources,
  detection,
  onImported,
  footerHost,
}: {
  preview?: Preview | null;
  sources?: unknown[] | null;
  detection?: Detection | null;
  onImported?: () => void;
  // Renders the import button somewhere else (the setup dialog's footer); `importChosen`
  // imports what is ticked, if anything, and tells whether nothing failed. `looking` holds
  // while the panel still looks for configurations: what is ticked is not known before.
  footerHost?: (button: preact.JSX.Element, importChosen: () => Promise<boolean>, looking: boolean) => preact.JSX.Element;
}) {
  const { bridge, store, notices } = useServices();
  const { modelClients } = useStoreState();
  const offered = typeof bridge.previewConfigurationImport === 'function' && typeof bridge.importConfigurations === 'function';
  const [preview, setPreview] = useState<Preview | null>(given ?? null);
  const [sources, setSources] = useState<unknown[] | null>(givenSources ?? null);
  // A panel given no preview looks for one from its first paint.
  const [loading, setLoading] = useState(!given && offered);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [clients, setClients] = useState<Set<string>>(new Set());
  const [importing, setImporting] = useState(false);
  const candidates = unmanagedClients(detection ?? null, modelClients);

  const adopt = (next: Preview | null) => {
    setPreview(next);
    const picked = new Set<string>();
    for (const s of next?.sources ?? []) for (const i of s.items) if (i.status === 'new') picked.add(i.fingerprint);
    setChosen(picked);
  };

  const scan = async (requested: unknown[] | null) => {
    setLoading(true);
    setError(null);
    try {
      const answer = await bridge.previewConfigurationImport(requested ? { sources: requested } : {});
      setSources(requested);
      adopt(parsePreview(answer));
    } catch (failure) {
      setError(classifyFailure(failure, '查找配置').description ?? '');
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    if (given) adopt(given);
    else if (offered) scan(null);
  }, []);
  useEffect(() => setClients(new Set(candidates)), [candidates.join('|')]);

  const chooseFile = async () => {
    try {
      const path = await bridge.chooseConfigurationImportFile();
      if (typeof path === 'string' && path) scan([{ source: 'auto', path }]);
    } catch (failure) {
      showFailure(notices, '无法选择配置文件', failure);
    }
  };

  const toggle = (set: Set<string>, value: string, update: (next: Set<string>) => void) => {
    const next = new Set(set);
    if (next.has(value)) next.delete(value);
    else next.add(value);
    update(next);
  };

  const run = async (): Promise<boolean> => {
    if (!preview || importing) return false;
    setImporting(true);
    const sequence = store.nextSequence();
    try {
      const answer = await bridge.importConfigurations({
        sources: sources ?? undefined,
        targetDigest: preview.targetDigest,
        fingerprints: [...chosen],
        clients: [...clients],
      });
      if (answer?.providers) store.write({ providers: answer.providers }, sequence);
      if (Array.isArray(answer?.modelClients)) store.write({ modelClients: answer.modelClients }, sequence);
      const made = (Array.isArray(answer?.added) ? answer.added.length : 0) + (Array.isArray(answer?.addedAccounts) ? answer.addedAccounts.length : 0);
      const addedClients = Array.isArray(answer?.addedClients) ? answer.addedClients.length : 0;
      notices.show({ type: 'success', message: t('已导入 {0} 个配置与账号，已添加 {1} 个客户端', made, addedClients) });
      store.runLoad('加载应用状态');
      onImported?.();
      await scan(sources);
      return true;
    } catch (failure) {
      notices.show(classifyFailure(failure, '导入配置'));
      return false;
    } finally {
      setImporting(false);
    }
  };

  if (!offered) return <p class="muted">{t('当前版本不支持配置导入')}</p>;

  const nothing = chosen.size === 0 && clients.size === 0;
  const importChosen = async () => nothing || (await run());
  const button = (
    <button type="button" class="button primary" onClick={() => void run()} disabled={importing || nothing || !preview} id="importRun">
      {importing ? <Spinner /> : null} {t('导入所选')}
    </button>
  );
  const visible = (preview?.sources ?? []).filter((s) => s.items.length > 0 || s.error);
  return (
    <div class="import-panel">
      <div class="toolbar">
        <span class="muted small-text">{loading ? t('正在查找之前的配置') : t('来自其他工具和客户端配置文件的服务与登录。')}</span>
        <span class="spring" />
        <button type="button" class="button small" onClick={() => scan(null)} disabled={loading}>
          {loading ? <Spinner /> : null} {t('重新查找')}
        </button>
        <button type="button" class="button small" onClick={chooseFile} disabled={loading}>
          {t('选择文件')}
        </button>
      </div>
      {error !== null && <p class="inline-error">{t('查找配置失败')}{error ? `${t('：')}${translateGuidance(error, t)}` : ''}</p>}
      {candidates.length > 0 && (
        <fieldset class="import-group">
          <legend>{t('选择要使用的客户端')}</legend>
          {candidates.map((id) => (
            <label class="check-row" key={id}>
              <input type="checkbox" checked={clients.has(id)} onChange={() => toggle(clients, id, setClients)} />
              <span>{clientLabel(id)}</span>
            </label>
          ))}
        </fieldset>
      )}
      {preview && visible.length === 0 && !loading && <p class="muted list-empty">{t('没有找到可导入的配置')}</p>}
      {visible.map((source) => (
        <fieldset class="import-group" key={`${source.source}:${source.path}`}>
          <legend>
            {t(source.name)} <span class="muted mono small-text">{source.path}</span>
          </legend>
          {source.error && <p class="muted small-text">{t(source.error)}</p>}
          {source.items.map((item) => {
            const selectable = importableStatuses.includes(item.status);
            return (
              <label class={`check-row${selectable ? '' : ' disabled'}`} key={item.fingerprint} data-status={item.status}>
                <input
                  type="checkbox"
                  disabled={!selectable}
                  checked={chosen.has(item.fingerprint)}
                  onChange={() => toggle(chosen, item.fingerprint, setChosen)}
                />
                <span class="check-text">
                  <span>{item.name}</span>
                  <span class="muted small-text">
                    {item.reason ? t(item.reason) : item.baseUrl}
                  </span>
                </span>
              </label>
            );
          })}
        </fieldset>
      ))}
      {footerHost ? footerHost(button, importChosen, loading) : <div class="panel-footer">{button}</div>}
    </div>
  );
}
