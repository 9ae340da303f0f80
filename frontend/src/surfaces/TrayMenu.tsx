// The tray menu drawn in HTML: the trace item and "退出", driven by the tray state.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

import { nativeIpc } from '../bridge/ipc';
import { setLanguage, t, useLanguage } from '../i18n/language';
import { isLanguageId } from '../i18n/languages';
import { applyReportedTheme } from '../theme/theme';

interface TrayState {
  enabled: boolean;
  busy: boolean;
  language?: string;
  theme?: string;
}

const tray = (action: string, enabled?: boolean) => {
  const ipc = nativeIpc();
  if (!ipc) return Promise.reject(new Error('Tessary requires its native host: the command channel is missing.'));
  return ipc.invoke('pilot_tray', enabled === undefined ? { action } : { action, enabled });
};

export default function TrayMenu() {
  useLanguage();
  const [state, setState] = useState<TrayState | null>(null);
  const [pending, setPending] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const readySent = useRef(false);

  const apply = useCallback((value: unknown) => {
    if (!value || typeof value !== 'object') return;
    const next = value as TrayState;
    if (isLanguageId(next.language)) setLanguage(next.language);
    applyReportedTheme(next.theme);
    setState(next);
  }, []);
  const read = useCallback(() => tray('state').then(apply, () => {}), [apply]);

  useEffect(() => {
    read();
    const remove = nativeIpc()?.listen('pilot-tray-state', apply);
    const onFocus = () => {
      read();
      requestAnimationFrame(() => (menu.current?.querySelector('button:not([disabled])') as HTMLElement | null)?.focus());
    };
    const onKey = (event: KeyboardEvent) => keyDown(event);
    window.addEventListener('focus', onFocus);
    window.addEventListener('keydown', onKey);
    return () => {
      remove?.();
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('keydown', onKey);
    };
  }, [apply, read]);

  useEffect(() => {
    if (state && !readySent.current) {
      readySent.current = true;
      tray('ready').catch(() => {});
    }
  }, [state]);

  const disabled = !state || state.busy || pending;
  const act = (action: string, enabled?: boolean) => {
    setPending(true);
    tray(action, enabled)
      .catch(() => read())
      .finally(() => setPending(false));
  };

  // Keys reach the menu wherever the focus is: with every item disabled nothing in it can
  // hold the focus.
  function keyDown(event: KeyboardEvent) {
    if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      tray('hide').catch(() => {});
      return;
    }
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('button:not([disabled])') ?? [])];
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = items.length - 1;
    else if (event.key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % items.length;
    else if (event.key === 'ArrowUp') next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
    if (next >= 0) {
      event.preventDefault();
      items[next].focus();
    }
  }

  return (
    <div class="tray-menu" role="menu" aria-label="Tessary" ref={menu}>
      <button type="button" role="menuitem" disabled={disabled} onClick={() => act('trace', !state?.enabled)}>
        {state?.enabled ? t('关闭 Trace') : t('开启 Trace')}
      </button>
      <button type="button" role="menuitem" disabled={disabled} onClick={() => act('exit')}>
        {t('退出')}
      </button>
    </div>
  );
}
