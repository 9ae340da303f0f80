// The bridge: window.tessary, the command channel of the main window wrapped for the
// interface. Runs as a classic script before the application, so it exists when the
// application starts.
import { nativeIpc } from './ipc';
import { bridgeMethods } from './methods';
import { setupWebsites, type Platform } from './setup-websites';

type Listener = (payload: any) => void;
interface WindowState {
  nativeFrame: boolean;
  maximized: boolean;
  fullscreen: boolean;
}

const ipc = nativeIpc();
if (!ipc) throw new Error('Tessary requires its native host: the command channel is missing.');

const platformText = navigator.platform || '';
const platform: Platform = platformText.startsWith('Mac') ? 'darwin' : platformText.startsWith('Win') ? 'win32' : 'linux';
document.documentElement.dataset.platform = platform;
// Known before the first paint, so that a window with the system's frame never shows the
// page's own title bar under it while the window state is on its way.
const nativeFrame = platform === 'darwin' || ipc.nativeFrame === true;
if (nativeFrame) document.documentElement.dataset.nativeFrame = 'true';
let windowState: WindowState = { nativeFrame, maximized: false, fullscreen: false };

const listeners: Record<string, Set<Listener>> = {
  state: new Set(),
  window: new Set(),
  update: new Set(),
  notice: new Set(),
  storageMigrationProgress: new Set(),
  showUpdateDetails: new Set(),
};

function notify(kind: string, payload: unknown) {
  for (const listener of [...listeners[kind]]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

function register(kind: string, listener: Listener): () => void {
  listeners[kind].add(listener);
  return () => {
    listeners[kind].delete(listener);
  };
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

async function call(method: string, args: unknown[] = []): Promise<any> {
  const answer = await ipc!.invoke('pilot_rpc', { method, args });
  if (isObject(answer)) {
    if (answer.readiness) notify('state', answer);
    if (typeof answer.fullscreen === 'boolean') {
      windowState = { ...windowState, ...(answer as Partial<WindowState>) };
      notify('window', windowState);
    }
  }
  return answer;
}

const bridge: Record<string, unknown> = {};
for (const method of bridgeMethods) bridge[method] = (...args: unknown[]) => call(method, args);
Object.assign(bridge, {
  toggleGatewayClient: (client: string) => call('toggleClient', [client]),
  onState: (listener: Listener) => register('state', listener),
  onWindowState: (listener: Listener) => {
    const remove = register('window', listener);
    listener(windowState);
    return remove;
  },
  onUpdateState: (listener: Listener) => register('update', listener),
  onNotice: (listener: Listener) => register('notice', listener),
  onStorageMigrationProgress: (listener: Listener) => register('storageMigrationProgress', listener),
  onShowUpdateDetails: (listener: Listener) => register('showUpdateDetails', listener),
  getPathForFile: () => '',
  setupWebsites: setupWebsites(platform),
});
(window as unknown as { tessary: unknown }).tessary = bridge;

// Native events.
ipc.listen('pilot-state', (payload) => notify('state', payload));
ipc.listen('pilot-update', (payload) => notify('update', payload));
ipc.listen('pilot-window', (payload) => {
  if (isObject(payload)) windowState = payload as unknown as WindowState;
  notify('window', windowState);
});
ipc.listen('pilot-notice', (payload) => notify('notice', payload));
ipc.listen('tessary-storage-migration-progress', (payload) => notify('storageMigrationProgress', payload));
ipc.listen('pilot-metadata', () => window.dispatchEvent(new Event('tessary:metadata-changed')));
ipc.listen('pilot-exit-requested', () => window.dispatchEvent(new Event('tessary:request-exit')));
ipc.listen('pilot-trace-action', (payload) => {
  if (typeof payload === 'boolean') window.dispatchEvent(new CustomEvent('tessary:trace-action', { detail: payload }));
});

// The window state as the shell knows it; a shell that cannot answer keeps the default.
call('getWindowState').then(
  (answer) => {
    if (isObject(answer)) {
      windowState = { ...windowState, ...(answer as Partial<WindowState>) };
      notify('window', windowState);
    }
  },
  () => {},
);

// Subscription notices: the first answer only sets the mark; later ones show what is new.
let highestNotice = 0;
let polling = false;
let marked = false;
function noticeIds(answer: unknown): { id: number; message: string }[] {
  const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.notices) ? answer.notices : [];
  return list
    .filter((n): n is Record<string, unknown> => isObject(n) && typeof n.id === 'number')
    .map((n) => ({ id: n.id as number, message: String(n.message ?? '') }))
    .sort((a, b) => a.id - b.id);
}
async function pollNotices() {
  if (polling) return;
  polling = true;
  try {
    const notices = noticeIds(await call('getSubscriptionNotices'));
    if (!marked) {
      highestNotice = notices.reduce((max, n) => Math.max(max, n.id), 0);
      marked = true;
    } else {
      for (const notice of notices) {
        if (notice.id <= highestNotice) continue;
        highestNotice = notice.id;
        notify('notice', { message: notice.message, type: 'info' });
      }
    }
  } catch {
    // A failed poll is tried again at the next tick.
  } finally {
    polling = false;
  }
}
pollNotices();
setInterval(() => {
  if (document.visibilityState === 'visible') pollNotices();
}, 2000);

// The page's errors, for the self-test reports.
const errors: string[] = ((window as any).__pilotErrors = []);
function keepError(message: unknown) {
  errors.push(String(message).slice(0, 4096));
  if (errors.length > 64) errors.splice(0, errors.length - 64);
}
window.addEventListener('error', (event) => keepError(event.message));
window.addEventListener('unhandledrejection', (event) => {
  const reason = event.reason;
  keepError(reason instanceof Error ? reason.message : reason);
});
