// The title bar of a window without a native frame: the brand, the window buttons and a
// drag region.
import { t } from '../../i18n/language';
import { useServices } from '../context';

export function TitleBar({ maximized }: { maximized: boolean }) {
  const { bridge } = useServices();
  const quiet = (promise: Promise<unknown> | undefined) => promise?.catch(() => {});
  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0 || (event.target as Element).closest('button')) return;
    const bar = event.currentTarget as HTMLElement;
    bar.setPointerCapture(event.pointerId);
    quiet(bridge.moveWindowStart?.({ screenX: event.screenX, screenY: event.screenY }));
    const move = (e: PointerEvent) => quiet(bridge.moveWindow?.({ screenX: e.screenX, screenY: e.screenY }));
    const end = () => {
      bar.removeEventListener('pointermove', move);
      bar.removeEventListener('pointerup', end);
      bar.removeEventListener('pointercancel', end);
      quiet(bridge.moveWindowEnd?.());
    };
    bar.addEventListener('pointermove', move);
    bar.addEventListener('pointerup', end);
    bar.addEventListener('pointercancel', end);
  };
  return (
    <header class="title-bar" onPointerDown={onPointerDown}>
      <span class="brand">Tessary</span>
      <div class="window-buttons">
        <button type="button" aria-label={t('最小化')} title={t('最小化')} onClick={() => quiet(bridge.minimizeWindow?.())}>
          <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M2 6.5h8" /></svg>
        </button>
        <button
          type="button"
          aria-label={maximized ? t('还原') : t('最大化')}
          title={maximized ? t('还原') : t('最大化')}
          onClick={() => quiet(bridge.toggleMaximize?.())}
        >
          <svg viewBox="0 0 12 12" aria-hidden="true">{maximized ? <path d="M3.5 4.5h5v5h-5zM4.5 2.5h5v5" /> : <path d="M2.5 2.5h7v7h-7z" />}</svg>
        </button>
        <button type="button" class="close" aria-label={t('关闭')} title={t('关闭')} onClick={() => quiet(bridge.closeWindow?.())}>
          <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M3 3l6 6M9 3l-6 6" /></svg>
        </button>
      </div>
    </header>
  );
}
