// Small controls shared by the pages and dialogs: the modal frame, switches, segmented
// choices, tabs, a searchable picker and a few display helpers.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

import { t } from '../i18n/language';

let modalDepth = 0;
// The open modals, innermost last: Escape closes the innermost one even when the focus
// has left it (a pressed button that became disabled drops the focus to the body).
const openModals: symbol[] = [];
const focusable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface ModalProps {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  size?: 'small' | 'medium' | 'large';
  id?: string;
  // A dialog whose work is running does not close on Escape or outside presses.
  busy?: boolean;
  class?: string;
  header?: ComponentChildren;
}

// A modal dialog: Escape and the close button close it, the first field takes the focus,
// Tab stays inside.
export function Modal({ title, onClose, children, footer, size = 'medium', id, busy, header, class: extra }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useMemo(() => `modal-title-${Math.random().toString(36).slice(2, 9)}`, []);
  const token = useMemo(() => Symbol('modal'), []);
  const closeRef = useRef({ onClose, busy });
  closeRef.current = { onClose, busy };
  useEffect(() => {
    openModals.push(token);
    const onEscape = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || openModals[openModals.length - 1] !== token) return;
      if (box.current?.contains(document.activeElement)) return;
      if (closeRef.current.busy) return;
      event.preventDefault();
      closeRef.current.onClose();
    };
    document.addEventListener('keydown', onEscape);
    return () => {
      document.removeEventListener('keydown', onEscape);
      openModals.splice(openModals.indexOf(token), 1);
    };
  }, []);
  useEffect(() => {
    modalDepth++;
    document.body.dataset.modalOpen = 'true';
    const previous = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>('[data-autofocus]') ?? box.current?.querySelector<HTMLElement>(focusable);
    first?.focus();
    return () => {
      modalDepth--;
      if (modalDepth === 0) delete document.body.dataset.modalOpen;
      previous?.focus?.();
    };
  }, []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && !busy) {
      event.stopPropagation();
      onClose();
    }
    if (event.key === 'Tab' && box.current) {
      const items = [...box.current.querySelectorAll<HTMLElement>(focusable)].filter((e) => e.offsetParent !== null);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
  };
  return (
    <div class="modal-backdrop" onKeyDown={onKeyDown}>
      <div class={`modal modal-${size}${extra ? ` ${extra}` : ''}`} role="dialog" aria-modal="true" aria-labelledby={titleId} ref={box} id={id}>
        <header class="modal-header">
          <h2 id={titleId}>{title}</h2>
          {header}
          <button type="button" class="icon-button" aria-label={t('关闭')} title={t('关闭')} onClick={onClose} disabled={busy}>
            ×
          </button>
        </header>
        <div class="modal-body">{children}</div>
        {footer && <footer class="modal-footer">{footer}</footer>}
      </div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  disabled,
  id,
  busy,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
  id?: string;
  busy?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      class={`switch${checked ? ' on' : ''}${busy ? ' busy' : ''}`}
      aria-checked={checked}
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export function Segmented<T extends string>({
  options,
  value,
  onChange,
  label,
  disabled,
}: {
  options: { value: T; label: string; id?: string }[];
  value: T;
  onChange: (value: T) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <div class="segmented" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          type="button"
          role="radio"
          key={option.value}
          id={option.id}
          aria-checked={option.value === value}
          class={option.value === value ? 'selected' : ''}
          disabled={disabled}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

// Arrow keys (and Home, End) in a tab list choose the neighbouring tab and move the focus
// with the choice: only the chosen tab is in the Tab order (roving tabindex).
export function onTabListKey<T extends string>(event: KeyboardEvent, values: readonly T[], value: T, choose: (value: T) => void) {
  const at = values.indexOf(value);
  let next: number;
  if (event.key === 'ArrowRight' || event.key === 'ArrowDown') next = (at + 1) % values.length;
  else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') next = (at + values.length - 1) % values.length;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = values.length - 1;
  else return;
  event.preventDefault();
  choose(values[next]);
  const tabs = (event.currentTarget as HTMLElement | null)?.querySelectorAll<HTMLElement>('[role="tab"]');
  tabs?.[next]?.focus();
}

export function Tabs<T extends string>({
  tabs,
  value,
  onChange,
  label,
}: {
  tabs: { value: T; label: string }[];
  value: T;
  onChange: (value: T) => void;
  label: string;
}) {
  const onKeyDown = (event: KeyboardEvent) =>
    onTabListKey(
      event,
      tabs.map((tab) => tab.value),
      value,
      onChange,
    );
  return (
    <div class="tabs" role="tablist" aria-label={label} onKeyDown={onKeyDown}>
      {tabs.map((tab) => (
        <button
          type="button"
          role="tab"
          key={tab.value}
          data-tab={tab.value}
          aria-selected={tab.value === value}
          tabIndex={tab.value === value ? 0 : -1}
          class={tab.value === value ? 'selected' : ''}
          onClick={() => onChange(tab.value)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}

export interface PickerItem {
  value: string;
  label: string;
  hint?: string;
  badge?: string;
  badgeTitle?: string;
  disabled?: boolean;
}

// A button that opens a searchable list; the choice closes it.
export function Picker({
  items,
  value,
  onChange,
  searchLabel,
  placeholder,
  disabled,
  id,
  emptyLabel,
  busy,
}: {
  items: PickerItem[];
  value: string | null;
  onChange: (value: string) => void;
  // The accessible name of the search field ("搜索{0}" filled in).
  searchLabel: string;
  placeholder: string;
  disabled?: boolean;
  id?: string;
  emptyLabel?: string;
  busy?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const [above, setAbove] = useState(false);
  const selected = items.find((item) => item.value === value) ?? null;
  const lower = query.trim().toLowerCase();
  const shown = lower ? items.filter((item) => `${item.label} ${item.hint ?? ''} ${item.value}`.toLowerCase().includes(lower)) : items;

  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [open]);
  useLayoutEffect(() => {
    if (!open || !root.current) return;
    const rect = root.current.getBoundingClientRect();
    setAbove(window.innerHeight - rect.bottom < 260 && rect.top > window.innerHeight - rect.bottom);
    search.current?.focus();
    const at = Math.max(0, shown.findIndex((item) => item.value === value));
    setActive(at);
  }, [open]);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [active, open]);

  const choose = (item: PickerItem | undefined) => {
    if (!item || item.disabled) return;
    setOpen(false);
    setQuery('');
    if (item.value !== value) onChange(item.value);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      setOpen(false);
      (root.current?.querySelector('.picker-button') as HTMLElement | null)?.focus();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      setActive((a) => Math.min(shown.length - 1, a + 1));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setActive((a) => Math.max(0, a - 1));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      choose(shown[active]);
    }
  };
  return (
    <div class={`picker${open ? ' open' : ''}`} ref={root} id={id}>
      <button
        type="button"
        class="picker-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen(!open)}
      >
        <span class="picker-value">{selected ? selected.label : placeholder}</span>
        {selected?.badge && (
          <span class="badge" title={selected.badgeTitle}>
            {selected.badge}
          </span>
        )}
        {busy ? <Spinner /> : <span class="picker-caret" aria-hidden="true" />}
      </button>
      {open && (
        <div class={`picker-popup${above ? ' above' : ''}`} onKeyDown={onKeyDown}>
          <input
            ref={search}
            class="input picker-search"
            type="search"
            value={query}
            placeholder={t('搜索…')}
            aria-label={searchLabel}
            onInput={(event) => {
              setQuery((event.target as HTMLInputElement).value);
              setActive(0);
            }}
          />
          <ul class="picker-list" role="listbox" ref={list}>
            {shown.length === 0 && <li class="picker-empty">{emptyLabel ?? t('没有匹配项')}</li>}
            {shown.map((item, index) => (
              <li
                key={item.value}
                role="option"
                data-index={index}
                data-value={item.value}
                aria-selected={item.value === value}
                aria-disabled={item.disabled}
                class={`${index === active ? 'active' : ''}${item.disabled ? ' disabled' : ''}`}
                onPointerMove={() => setActive(index)}
                onClick={() => choose(item)}
              >
                <span class="picker-item-label">{item.label}</span>
                {item.hint && <span class="picker-item-hint">{item.hint}</span>}
                {item.badge && (
                  <span class="badge" title={item.badgeTitle}>
                    {item.badge}
                  </span>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? 'status' : undefined} aria-label={label} aria-hidden={label ? undefined : 'true'} />;
}

export function Field({
  label,
  hint,
  error,
  children,
  htmlFor,
}: {
  label: string;
  hint?: string | null;
  error?: string | null;
  children: ComponentChildren;
  htmlFor?: string;
}) {
  return (
    <div class={`field${error ? ' invalid' : ''}`}>
      <label class="field-label" for={htmlFor}>
        {label}
      </label>
      {children}
      {error ? <p class="field-error">{error}</p> : hint ? <p class="field-hint">{hint}</p> : null}
    </div>
  );
}

// A row of a settings list: the title and description on the left, controls on the right.
export function Row({
  title,
  description,
  children,
  id,
  class: extra,
}: {
  title: ComponentChildren;
  description?: ComponentChildren;
  children?: ComponentChildren;
  id?: string;
  class?: string;
}) {
  return (
    <div class={`row${extra ? ` ${extra}` : ''}`} id={id}>
      <div class="row-text">
        <div class="row-title">{title}</div>
        {description && <div class="row-description">{description}</div>}
      </div>
      {children && <div class="row-controls">{children}</div>}
    </div>
  );
}

// A flow guard: true while a flow runs; a second start is refused.
export function useRunning(): [boolean, <T>(run: () => Promise<T>) => Promise<T | undefined>] {
  const [running, setRunning] = useState(false);
  const flag = useRef(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const guard = async <T,>(run: () => Promise<T>): Promise<T | undefined> => {
    if (flag.current) return undefined;
    flag.current = true;
    setRunning(true);
    try {
      return await run();
    } finally {
      flag.current = false;
      if (mounted.current) setRunning(false);
    }
  };
  return [running, guard];
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
