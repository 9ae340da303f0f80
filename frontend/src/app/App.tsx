// The main application: the store, the notices and the frame (title bar, rail, stage),
// with the shell-level notices and the background controllers.
import { useEffect, useMemo, useState } from 'preact/hooks';

import { applyReportedLanguage, useLanguage } from '../i18n/language';
import { applyReportedTheme } from '../theme/theme';
import { AppContext, pageIds, useStoreState, type AppServices, type PageId } from './context';
import { useBackgroundControllers } from './controllers';
import { DialogHost, DialogService } from './dialogs';
import { TitleBar } from './frame/TitleBar';
import { Rail } from './frame/Rail';
import { Skeleton } from './frame/Skeleton';
import { Stage } from './frame/Stage';
import { NoticeArea } from './NoticeArea';
import { Onboarding } from './onboarding/Onboarding';
import { GlobalDialogs } from './settings/GlobalDialogs';
import { browserTimers, NoticeCenter } from './notices';
import { useShellNotices } from './shell-notices';
import { AppStore, type Bridge } from './store';

function bridgeOrThrow(): Bridge {
  const bridge = (window as unknown as { tessary?: Bridge }).tessary;
  if (!bridge) throw new Error('Tessary preload bridge is unavailable.');
  return bridge;
}

interface WindowState {
  nativeFrame?: boolean;
  maximized?: boolean;
}

function Frame({ services }: { services: AppServices }) {
  useLanguage();
  const state = useStoreState();
  const [page, setPage] = useState<PageId>('signal');
  const [windowState, setWindowState] = useState<WindowState>({ nativeFrame: document.documentElement.dataset.nativeFrame === 'true' });
  const { bridge } = services;

  useEffect(() => {
    const onNavigate = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (pageIds.includes(detail)) setPage(detail);
    };
    const onUpdateDetails = () => setPage('settings');
    window.addEventListener('tessary:navigate', onNavigate);
    window.addEventListener('tessary:show-update-details', onUpdateDetails);
    const removeWindow = typeof bridge.onWindowState === 'function' ? bridge.onWindowState((next: WindowState) => setWindowState(next ?? {})) : null;
    return () => {
      window.removeEventListener('tessary:navigate', onNavigate);
      window.removeEventListener('tessary:show-update-details', onUpdateDetails);
      removeWindow?.();
    };
  }, [bridge]);

  useEffect(() => {
    document.dispatchEvent(new CustomEvent('tsy:pagechange'));
    document.body.dataset.page = page;
  }, [page]);

  // Space on the Trace page toggles tracing when nothing else has the focus.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== ' ' || page !== 'signal') return;
      const focused = document.activeElement;
      if (focused && focused !== document.body && (focused as HTMLElement).id !== 'captureBtn') return;
      event.preventDefault();
      window.dispatchEvent(new Event('tessary:toggle-trace-request'));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [page]);

  // The theme and language the native state reports, while the user has chosen none here.
  useEffect(() => {
    if (state.runtime) {
      applyReportedTheme(state.runtime.theme);
      applyReportedLanguage(state.runtime.language);
    }
  }, [state.runtime?.theme, state.runtime?.language]);

  // The loads that are not ready, for the diagnosis and the self-test scripts.
  useEffect(() => {
    document.body.dataset.loadIssues = state.loadIssues.map((issue) => issue.split('：')[0]).join('|');
  }, [state.loadIssues]);

  useShellNotices(services, state);
  useBackgroundControllers(services, state);

  const nativeFrame = windowState.nativeFrame === true;
  return (
    <div class={`app${nativeFrame ? '' : ' framed'}`}>
      {!nativeFrame && <TitleBar maximized={windowState.maximized === true} />}
      {state.booted ? (
        <div class="shell">
          <Rail page={page} />
          <Stage page={page} />
        </div>
      ) : (
        <Skeleton />
      )}
      {state.booted && <GlobalDialogs />}
      {state.booted && <Onboarding />}
      <NoticeArea center={services.notices} />
      <DialogHost service={services.dialogs} />
    </div>
  );
}

export default function App() {
  const services = useMemo<AppServices>(() => {
    const bridge = bridgeOrThrow();
    const notices = new NoticeCenter(browserTimers);
    return { bridge, notices, store: new AppStore(bridge, notices, browserTimers), dialogs: new DialogService() };
  }, []);
  useEffect(() => {
    services.store.start();
    return () => services.store.stop();
  }, [services]);
  return (
    <AppContext.Provider value={services}>
      <Frame services={services} />
    </AppContext.Provider>
  );
}
