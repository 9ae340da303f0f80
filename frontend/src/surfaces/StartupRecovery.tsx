// The start-up failure notice drawn in HTML, with one button that closes the window.
import { useEffect, useRef } from 'preact/hooks';

import { nativeIpc } from '../bridge/ipc';
import { t, useLanguage } from '../i18n/language';

const close = () => {
  nativeIpc()?.invoke('recovery_action', { action: 'close' }).catch(() => {});
};

export default function StartupRecovery() {
  useLanguage();
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    button.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const message = (window as unknown as { __tsyRecoveryMessage?: unknown }).__tsyRecoveryMessage;
  return (
    <div class="recovery" role="alertdialog" aria-labelledby="recovery-title" aria-describedby="recovery-message">
      <header class="recovery-header" data-drag-region>
        Tessary
      </header>
      <h1 id="recovery-title">{t('Tessary 无法启动')}</h1>
      <p id="recovery-message">{typeof message === 'string' && message ? message : t('无法启动，请检查应用数据和访问权限。')}</p>
      <button type="button" class="button primary" ref={button} onClick={close}>
        {t('关闭')}
      </button>
    </div>
  );
}
