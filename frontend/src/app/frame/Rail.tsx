// The rail: collapse, the two page buttons, the dashboard and the settings with its
// update cue.
import { storageKeys } from '../../edition';
import { t } from '../../i18n/language';
import { readStored, writeStored } from '../../storage';
import { navigate, useServices, useStoreState, type PageId } from '../context';
import { showFailure } from '../failure';
import { ArrowUpIcon, CheckIcon, CollapseIcon, DashboardIcon, ExpandIcon, ModelsIcon, SettingsIcon, TraceIcon } from './icons';
import { useEffect, useState } from 'preact/hooks';

export function storedSidebarCollapsed(): boolean {
  return readStored(storageKeys.sidebar) === 'collapsed';
}

interface UpdateCue {
  kind: 'downloading' | 'ready' | 'available' | null;
  label: string;
  percent?: number;
}

// The settings button's cue and accessible label from the update state.
export function updateCue(update: any): UpdateCue {
  const version = update?.targetVersion ?? '';
  if (update?.status === 'downloading') {
    const percent = Math.floor(Number(update.percent ?? 0));
    return { kind: 'downloading', percent, label: t('设置，正在下载 Tessary {0}，{1}%', version, percent) };
  }
  if (update?.status === 'ready') {
    return {
      kind: 'ready',
      label:
        update.installMode === 'manual-dmg'
          ? t('设置，Tessary {0} 已下载，点击打开安装包', version)
          : t('设置，Tessary {0} 已准备好，点击重启更新', version),
    };
  }
  if (update?.updateAvailable && update?.status === 'available') return { kind: 'available', label: t('设置，发现新版本 {0}', version) };
  return { kind: null, label: t('设置') };
}

export function Rail({ page }: { page: PageId }) {
  const { bridge, notices } = useServices();
  const { updateState, runtime } = useStoreState();
  const [collapsed, setCollapsed] = useState(storedSidebarCollapsed);
  useEffect(() => {
    document.body.dataset.sidebar = collapsed ? 'collapsed' : '';
  }, [collapsed]);
  const toggle = () => {
    const next = !collapsed;
    setCollapsed(next);
    writeStored(storageKeys.sidebar, next ? 'collapsed' : 'expanded');
  };
  const openDashboard = () => {
    Promise.resolve(bridge.openDashboard()).catch((error: unknown) => showFailure(notices, '打开仪表盘失败', error));
  };
  const cue = updateCue(updateState ?? runtime?.update);
  const pageButton = (id: PageId, label: string, Icon: () => preact.JSX.Element) => (
    <button
      type="button"
      class={`rail-item${page === id ? ' current' : ''}`}
      aria-current={page === id ? 'page' : undefined}
      data-page={id}
      title={label}
      onClick={() => navigate(id)}
    >
      <Icon />
      <span class="rail-label">{label}</span>
    </button>
  );
  return (
    <nav class="rail" aria-label="Tessary">
      <button type="button" class="rail-item rail-collapse" onClick={toggle} title={collapsed ? t('展开侧栏') : t('收起侧栏')}>
        {collapsed ? <ExpandIcon /> : <CollapseIcon />}
        <span class="rail-label">{collapsed ? t('展开侧栏') : t('收起侧栏')}</span>
      </button>
      {pageButton('signal', 'Trace', TraceIcon)}
      {pageButton('models', t('模型'), ModelsIcon)}
      <div class="rail-spring" />
      <button type="button" class="rail-item" id="dashBtn" title={t('仪表盘')} onClick={openDashboard}>
        <DashboardIcon />
        <span class="rail-label">{t('仪表盘')}</span>
      </button>
      <button
        type="button"
        class={`rail-item${page === 'settings' ? ' current' : ''}`}
        data-page="settings"
        aria-label={cue.label}
        title={cue.label}
        onClick={() => navigate('settings')}
      >
        <span class="rail-icon-with-cue">
          <SettingsIcon />
          {cue.kind === 'downloading' && <span class="cue cue-spinner" data-percent={cue.percent} />}
          {cue.kind === 'ready' && (
            <span class="cue cue-ready">
              <CheckIcon />
            </span>
          )}
          {cue.kind === 'available' && (
            <span class="cue cue-available">
              <ArrowUpIcon />
            </span>
          )}
        </span>
        <span class="rail-label">
          {t('设置')}
          {cue.kind === 'downloading' && <span class="cue-percent"> {cue.percent}%</span>}
        </span>
      </button>
    </nav>
  );
}
