// The backup history: grouped by day, each backup opened in the file manager or restored.
import { useEffect, useState } from 'preact/hooks';

import { currentLanguage, t } from '../../i18n/language';
import { classifyFailure } from '../classify';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import { Modal, Spinner } from '../ui';
import { backupGroups, fileName, restoreStateText } from './settings-rules';

interface Backup {
  id: string;
  title: string;
  path: string;
  createdAt: number;
  canRestore: boolean;
  restoreState: string;
  sourceDigest: string | null;
  targetDigest: string | null;
}

export function BackupsDialog({ selectedPath, onClose }: { selectedPath?: string | null; onClose: () => void }) {
  const { bridge, store, notices, dialogs } = useServices();
  const { runtime } = useStoreState();
  const [entries, setEntries] = useState<Backup[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const tracing = runtime?.tracingEnabled === true;

  const load = async () => {
    try {
      const answer = await bridge.getBackupHistory();
      setEntries(Array.isArray(answer) ? answer.filter((e: any) => e && typeof e.id === 'string') : []);
      setError(null);
    } catch (failure) {
      setError(classifyFailure(failure, '读取备份').description ?? '');
    }
  };
  useEffect(() => {
    load();
  }, []);

  const open = async (entry: Backup | null) => {
    setBusy(entry?.id ?? 'folder');
    try {
      const answer = entry ? await bridge.openBackupFolder(entry.id) : await bridge.openBackupFolder();
      if (entry && answer?.selected !== true) {
        notices.show({
          type: 'warning',
          message: t('未能选中备份：{0}', fileName(entry.path)),
          button: {
            label: '复制路径',
            run: () => Promise.resolve(bridge.copyText(entry.path)).catch((failure: unknown) => showFailure(notices, '复制失败', failure)),
          },
        });
      }
    } catch (failure) {
      showFailure(notices, '无法打开备份位置', failure);
    } finally {
      setBusy(null);
    }
  };

  const restore = async (entry: Backup) => {
    const { confirmed } = await dialogs.confirm({
      title: t('恢复{0}？', t(entry.title)),
      body: t('当前文件会先备份，再换成这份备份的内容。'),
      confirmLabel: '恢复',
      danger: true,
    });
    if (!confirmed) return;
    setBusy(entry.id);
    try {
      await bridge.restoreBackup(entry);
      for (const label of ['加载应用状态', '加载模型服务列表', '加载 ChatGPT 配置', '加载客户端', '加载模型服务']) store.runLoad(label);
      notices.show({ type: 'success', message: t('配置已恢复') });
      await load();
    } catch (failure) {
      notices.show(classifyFailure(failure, '恢复备份'));
    } finally {
      setBusy(null);
    }
  };

  const groups = entries ? backupGroups(entries, new Date(), currentLanguage()) : [];
  return (
    <Modal
      title={t('备份')}
      onClose={onClose}
      size="medium"
      id="backupsDialog"
      footer={
        <>
          <button type="button" class="button" onClick={() => open(null)} disabled={busy !== null}>
            {t('打开备份文件夹')}
          </button>
          <span class="spring" />
          <button type="button" class="button primary" onClick={onClose}>
            {t('完成')}
          </button>
        </>
      }
    >
      {error !== null && <p class="inline-error">{t('备份读取失败')}{error ? `${t('：')}${error}` : ''}</p>}
      {entries === null && error === null && <Spinner label={t('加载中…')} />}
      {entries && entries.length === 0 && <p class="muted list-empty">{t('还没有备份。导入配置、修复或恢复前，Tessary 会在这里保留原文件。')}</p>}
      {groups.map((group) => (
        <section class="backup-day" key={group.day}>
          <h3 class="section-title">{t(group.day)}</h3>
          <ul class="item-list compact">
            {group.entries.map((entry) => {
              const blocked = tracing ? '停止 Trace 后可恢复' : entry.canRestore ? null : restoreStateText[entry.restoreState] ?? '不能恢复';
              return (
                <li class={`item${selectedPath && entry.path === selectedPath ? ' selected' : ''}`} key={entry.id} data-backup={entry.id}>
                  <div class="item-text">
                    <span class="item-title">{t(entry.title)}</span>
                    <span class="item-meta mono">
                      {new Date(entry.createdAt).toLocaleTimeString(currentLanguage(), { hour: '2-digit', minute: '2-digit' })} · {fileName(entry.path)}
                    </span>
                  </div>
                  <div class="item-actions">
                    {busy === entry.id && <Spinner />}
                    <button type="button" class="button small quiet" onClick={() => open(entry)} disabled={busy !== null}>
                      {t('打开')}
                    </button>
                    <button
                      type="button"
                      class="button small"
                      onClick={() => restore(entry)}
                      disabled={busy !== null || blocked !== null}
                      title={blocked ? t(blocked) : undefined}
                    >
                      {t('恢复')}
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </Modal>
  );
}
