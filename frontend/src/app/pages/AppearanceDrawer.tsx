// The Trace page's appearance drawer: the skin, the custom background with its fit and
// overlay, and day or night.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import { t, useLanguage } from '../../i18n/language';
import { chooseTheme, currentPreference, currentTheme } from '../../theme/theme';
import { useServices, useStoreState } from '../context';
import { showFailure } from '../failure';
import type { FailureTitle } from '../failure-titles';
import { Segmented, Spinner, Switch } from '../ui';

const skins = [
  { value: 'classic', label: '经典' },
  { value: 'clean', label: '纯净' },
  { value: 'custom', label: '自定义' },
] as const;

export const defaultOverlay = 42;

export function AppearanceDrawer({ onClose, onOverlayPreview }: { onClose: () => void; onOverlayPreview: (value: number | null) => void }) {
  useLanguage();
  const { bridge, store, notices } = useServices();
  const { runtime } = useStoreState();
  const appearance = runtime?.traceAppearance && typeof runtime.traceAppearance === 'object' ? runtime.traceAppearance : {};
  const skin: string = typeof appearance.skin === 'string' ? appearance.skin : 'classic';
  const hasImage = typeof appearance.customImageUrl === 'string' && appearance.customImageUrl !== '';
  const storedOverlay = Number.isFinite(appearance.customImageOverlay) ? Number(appearance.customImageOverlay) : defaultOverlay;
  const [overlay, setOverlay] = useState(storedOverlay);
  const [saving, setSaving] = useState(0);
  const [, setThemeTick] = useState(0);
  const panel = useRef<HTMLDivElement>(null);
  const savedOverlay = useRef(storedOverlay);

  useEffect(() => {
    setOverlay(storedOverlay);
    savedOverlay.current = storedOverlay;
  }, [storedOverlay]);

  // Escape or a press outside the drawer closes it. Listening starts as the drawer enters
  // the document: an effect would wait for the next frame and miss an early press.
  useLayoutEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !document.body.dataset.modalOpen) onClose();
    };
    const onDown = (event: PointerEvent) => {
      const target = event.target as Element;
      if (panel.current?.contains(target) || target.closest?.('.appearance-button, .notice-area, .dialog-backdrop')) return;
      onClose();
    };
    const onTheme = () => setThemeTick((n) => n + 1);
    window.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('tsy:themechange', onTheme);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onDown, true);
      document.removeEventListener('tsy:themechange', onTheme);
      onOverlayPreview(null);
    };
  }, []);

  const save = async (run: () => Promise<any>, failure: FailureTitle) => {
    setSaving((n) => n + 1);
    const sequence = store.nextSequence();
    try {
      const answer = await run();
      if (answer && typeof answer === 'object' && answer.readiness) store.write({ runtime: answer }, sequence);
      return answer;
    } catch (error) {
      showFailure(notices, failure, error);
      return undefined;
    } finally {
      setSaving((n) => n - 1);
    }
  };

  const chooseImage = () => save(() => bridge.chooseTraceBackground(), '无法选择背景图片');

  const chooseSkin = (next: string) => {
    // A custom skin without an image asks for one; a cancelled chooser changes nothing.
    if (next === 'custom' && !hasImage) {
      chooseImage();
      return;
    }
    save(() => bridge.setTraceAppearance({ skin: next }), '无法保存 Trace 外观');
  };

  const removeImage = async () => {
    const answer = await save(() => bridge.clearTraceBackground(), '无法移除背景图片');
    if (answer !== undefined) notices.show({ type: 'success', message: t('自定义背景已移除') });
  };

  const commitOverlay = () => {
    if (overlay === savedOverlay.current) return;
    savedOverlay.current = overlay;
    save(() => bridge.setTraceAppearance({ customImageOverlay: overlay }), '无法保存 Trace 外观').then(() => onOverlayPreview(null));
  };

  const theme = currentTheme();
  const preference = currentPreference();
  const setTheme = (next: 'day' | 'night' | 'system') => {
    chooseTheme(next, async (value) => {
      try {
        const answer = await bridge.setTheme(value);
        if (answer && typeof answer === 'object' && answer.readiness) store.write({ runtime: answer }, store.nextSequence());
      } catch (error) {
        showFailure(notices, '主题未保存', error);
        throw error;
      }
    });
  };

  return (
    <div class="drawer" ref={panel} aria-label={t('Trace 外观')} role="dialog">
      <header class="drawer-header">
        <h2>{t('Trace 外观')}</h2>
        {saving > 0 && (
          <span class="muted small-text">
            <Spinner /> {t('保存中…')}
          </span>
        )}
        <button type="button" class="icon-button" aria-label={t('关闭')} title={t('关闭')} onClick={onClose}>
          ×
        </button>
      </header>
      <div class="drawer-section">
        <h3>{t('皮肤')}</h3>
        <Segmented
          label={t('皮肤')}
          options={skins.map((s) => ({ value: s.value, label: t(s.label), id: `skin-${s.value}` }))}
          value={skins.some((s) => s.value === skin) ? (skin as (typeof skins)[number]['value']) : 'classic'}
          onChange={chooseSkin}
        />
      </div>
      {hasImage && (
        <div class="drawer-section">
          <h3>{t('自定义背景')}</h3>
          <div class="button-row">
            <button type="button" class="button small" onClick={chooseImage}>
              {t('更换')}
            </button>
            <button type="button" class="button small" onClick={removeImage}>
              {t('移除')}
            </button>
          </div>
          <Segmented
            label={t('填充方式')}
            options={[
              { value: 'cover', label: t('覆盖') },
              { value: 'contain', label: t('适应') },
            ]}
            value={appearance.customImageFit === 'contain' ? 'contain' : 'cover'}
            onChange={(fit) => save(() => bridge.setTraceAppearance({ customImageFit: fit }), '无法保存 Trace 外观')}
          />
          <label class="slider">
            <span>
              {t('遮罩强度')} <span class="mono">{overlay}%</span>
            </span>
            <input
              type="range"
              min={0}
              max={80}
              step={1}
              value={overlay}
              onInput={(event) => {
                const value = Number((event.target as HTMLInputElement).value);
                setOverlay(value);
                onOverlayPreview(value);
              }}
              onPointerUp={commitOverlay}
              onKeyUp={commitOverlay}
              onBlur={commitOverlay}
            />
          </label>
        </div>
      )}
      <div class="drawer-section">
        <h3>{t('日夜模式')}</h3>
        <div class="drawer-row">
          <span>{t('夜间模式')}</span>
          <Switch
            label={t('夜间模式')}
            checked={theme === 'night'}
            onChange={(night) => setTheme(night ? 'night' : 'day')}
          />
        </div>
        <div class="drawer-row">
          <span>{t('跟随系统')}</span>
          <Switch label={t('跟随系统')} checked={preference === 'system'} onChange={(on) => setTheme(on ? 'system' : theme)} />
        </div>
      </div>
    </div>
  );
}
