// The toast area at the bottom right: the active notices, newest at the bottom.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t, useLanguage } from '../i18n/language';
import { runNoticeAction } from './notice-actions';
import { shownNoticeTexts } from './notice-text';
import { defaultActionLabels, type NoticeAction } from './notice-types';
import type { NoticeCenter, NoticeEntry } from './notices';

function NoticeCard({ entry, center }: { entry: NoticeEntry; center: NoticeCenter }) {
  const { notice } = entry;
  const shown = shownNoticeTexts(notice, t);
  const press = (run: () => void) => {
    if (!notice.persistent) center.close(entry.id);
    run();
  };
  const actionButton = (action: NoticeAction | undefined, label: string | undefined, primary: boolean) =>
    action && (
      <button
        type="button"
        class={`button small${primary ? ' primary' : ''}`}
        disabled={notice.persistent && center.repairRunning}
        onClick={() => press(() => runNoticeAction(action))}
      >
        {t(label ?? defaultActionLabels[action])}
      </button>
    );
  return (
    <div
      class={`notice notice-${notice.type}${entry.state === 'closing' ? ' closing' : ''}`}
      role={notice.type === 'error' || notice.type === 'warning' ? 'alert' : 'status'}
      data-notice-key={entry.key}
    >
      <div class="notice-text">
        <strong class="notice-title">{shown.title}</strong>
        {shown.description && <p class="notice-description">{shown.description}</p>}
      </div>
      <div class="notice-buttons">
        {actionButton(notice.action, notice.actionLabel, true)}
        {actionButton(notice.secondaryAction, notice.secondaryActionLabel, false)}
        {notice.button && (
          <button type="button" class="button small primary" onClick={() => press(notice.button!.run)}>
            {t(notice.button.label)}
          </button>
        )}
      </div>
      <button type="button" class="notice-close" aria-label={t('关闭')} onClick={() => center.close(entry.id)}>
        ×
      </button>
    </div>
  );
}

export function NoticeArea({ center }: { center: NoticeCenter }) {
  useLanguage();
  const [, setTick] = useState(0);
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => center.subscribe(() => setTick((n) => n + 1)), [center]);
  const shown = center.list().filter((e) => e.state !== 'waiting');
  const newest = shown.length > 0 ? shown[shown.length - 1].id : 0;
  // Where the area has less room than its notices, the newest stays in view.
  useEffect(() => {
    if (area.current) area.current.scrollTop = area.current.scrollHeight;
  }, [newest]);
  if (shown.length === 0) return null;
  return (
    <div class="notice-area" aria-live="polite" ref={area}>
      {shown.map((entry) => (
        <NoticeCard key={entry.id} entry={entry} center={center} />
      ))}
    </div>
  );
}
