// The page's own edit menu in place of the web view's: copy, cut, paste and select all
// for text fields, and nothing that would reveal a password.
const textInputTypes = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLElement;

export interface EditTarget {
  field: Field | null;
  isPassword: boolean;
  enabled: boolean;
  writable: boolean;
  selectedText: string;
}

export type EditItem = 'copy' | 'cut' | 'paste' | 'selectAll';

// The items offered, in order, for what was right-clicked.
export function editItems(target: EditTarget): EditItem[] {
  const items: EditItem[] = [];
  const hasSelection = target.selectedText.length > 0;
  if (hasSelection && !target.isPassword) items.push('copy');
  if (hasSelection && !target.isPassword && target.field && target.enabled && target.writable) items.push('cut');
  if (target.field && target.enabled && target.writable) items.push('paste');
  if (target.field && target.enabled) items.push('selectAll');
  return items;
}

const labels: Record<EditItem, [string, string]> = {
  copy: ['复制', 'Copy'],
  cut: ['剪切', 'Cut'],
  paste: ['粘贴', 'Paste'],
  selectAll: ['全选', 'Select all'],
};

function findField(node: EventTarget | null): Field | null {
  let element = node instanceof Element ? node : node instanceof Node ? node.parentElement : null;
  for (; element; element = element.parentElement) {
    if (element instanceof HTMLTextAreaElement) return element;
    if (element instanceof HTMLInputElement) return textInputTypes.has(element.type) ? element : null;
    if (element instanceof HTMLElement && element.isContentEditable) return element;
  }
  return null;
}

const isValueField = (field: Field | null): field is HTMLInputElement | HTMLTextAreaElement =>
  field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;

function describe(field: Field | null): EditTarget & { start: number; end: number; range: Range | null } {
  if (isValueField(field)) {
    let start = 0;
    let end = 0;
    try {
      start = field.selectionStart ?? 0;
      end = field.selectionEnd ?? 0;
    } catch {
      // Number fields have no selection.
    }
    return {
      field,
      isPassword: field instanceof HTMLInputElement && field.type === 'password',
      enabled: !field.disabled,
      writable: !field.readOnly,
      selectedText: field.value.slice(start, end),
      start,
      end,
      range: null,
    };
  }
  const selection = document.getSelection();
  const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
  return {
    field,
    isPassword: false,
    enabled: field ? field.getAttribute('aria-disabled') !== 'true' : false,
    writable: field ? field.isContentEditable : false,
    selectedText: selection ? selection.toString() : '',
    start: 0,
    end: 0,
    range,
  };
}

function clipboardError() {
  const english = document.documentElement.lang.startsWith('en');
  window.dispatchEvent(
    new CustomEvent('tessary:clipboard-error', {
      detail: english ? 'Clipboard unavailable. Use keyboard shortcuts.' : '剪贴板暂不可用，请使用键盘快捷键。',
    }),
  );
}

function insertText(target: ReturnType<typeof describe>, text: string, valueBefore: string | null) {
  const field = target.field;
  if (isValueField(field)) {
    if (valueBefore !== null && field.value !== valueBefore) throw new Error('field changed');
    field.focus();
    field.setRangeText(text, target.start, target.end, 'end');
    field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
    return;
  }
  if (field && target.range) {
    field.focus();
    const selection = document.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(target.range);
    target.range.deleteContents();
    target.range.insertNode(document.createTextNode(text));
    field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
  }
}

async function copy(text: string) {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  if (!document.execCommand('copy')) throw new Error('copy refused');
}

let openMenu: { element: HTMLElement; close: (refocus: boolean) => void } | null = null;

function closeMenu(refocus = false) {
  openMenu?.close(refocus);
}

function place(menu: HTMLElement, x: number, y: number, field: Field | null) {
  const dialog = field?.closest('[role="dialog"], dialog') as HTMLElement | null;
  const bounds = dialog ? dialog.getBoundingClientRect() : new DOMRect(0, 0, window.innerWidth, window.innerHeight);
  const rect = menu.getBoundingClientRect();
  const left = Math.min(Math.max(x, bounds.left + 8), bounds.right - rect.width - 8);
  const top = Math.min(Math.max(y, bounds.top + 8), bounds.bottom - rect.height - 8);
  menu.style.left = `${Math.max(left, bounds.left + 8)}px`;
  menu.style.top = `${Math.max(top, bounds.top + 8)}px`;
}

function onContextMenu(event: MouseEvent) {
  if (event.defaultPrevented) return;
  event.preventDefault();
  closeMenu();
  const field = findField(event.target);
  const target = describe(field);
  const items = editItems(target);
  if (items.length === 0) return;
  const english = document.documentElement.lang.startsWith('en');
  const menu = document.createElement('div');
  menu.className = 'edit-menu';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', english ? 'Edit' : '编辑');
  const buttons: HTMLButtonElement[] = [];
  const run = async (item: EditItem) => {
    closeMenu();
    try {
      if (item === 'copy') await copy(target.selectedText);
      else if (item === 'cut') {
        await copy(target.selectedText);
        insertText(target, '', null);
      } else if (item === 'paste') {
        const before = isValueField(target.field) ? target.field.value : null;
        const text = await navigator.clipboard.readText();
        insertText(target, text, before);
      } else if (isValueField(target.field)) {
        target.field.focus();
        target.field.select();
      } else if (target.field) {
        target.field.focus();
        const range = document.createRange();
        range.selectNodeContents(target.field);
        document.getSelection()?.removeAllRanges();
        document.getSelection()?.addRange(range);
      }
    } catch {
      clipboardError();
    }
  };
  for (const item of items) {
    const button = document.createElement('button');
    button.type = 'button';
    button.setAttribute('role', 'menuitem');
    button.dataset.item = item;
    button.textContent = labels[item][english ? 1 : 0];
    button.addEventListener('click', () => run(item));
    menu.appendChild(button);
    buttons.push(button);
  }
  const onPointerDown = (e: PointerEvent) => {
    if (!menu.contains(e.target as Node)) closeMenu();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' || e.key === 'Tab') {
      e.preventDefault();
      closeMenu(true);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    }
  };
  const onAway = () => closeMenu();
  // Only a scroll that moves what the menu belongs to closes it: a notice list keeping its
  // newest entry in view scrolls on its own.
  const anchor = (field ?? event.target) as Node | null;
  const onScroll = (e: Event) => {
    const scrolled = e.target;
    if (!(scrolled instanceof Node) || scrolled === document || !anchor || scrolled.contains(anchor)) closeMenu();
  };
  document.addEventListener('pointerdown', onPointerDown, true);
  menu.addEventListener('keydown', onKey);
  window.addEventListener('blur', onAway);
  window.addEventListener('resize', onAway);
  window.addEventListener('scroll', onScroll, true);
  openMenu = {
    element: menu,
    close: (refocus) => {
      document.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('blur', onAway);
      window.removeEventListener('resize', onAway);
      window.removeEventListener('scroll', onScroll, true);
      menu.remove();
      openMenu = null;
      if (refocus && field) field.focus();
    },
  };
  document.body.appendChild(menu);
  place(menu, event.clientX, event.clientY, field);
  buttons[0].focus();
}

export function installEditMenu() {
  const root = document.documentElement;
  if (root.dataset.editMenuInstalled) return;
  root.dataset.editMenuInstalled = 'true';
  document.addEventListener('contextmenu', onContextMenu);
}
