// Confirmation dialogs, one at a time: a flow asks and awaits the answer.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../i18n/language';

export interface ConfirmRequest {
  title: string;
  body: string;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
  // A check box offered with the question; its state comes back with the answer.
  option?: string;
  // Only the confirm button ("知道了"-style notices with one answer).
  single?: boolean;
}

export interface ConfirmAnswer {
  confirmed: boolean;
  option: boolean;
}

interface Pending extends ConfirmRequest {
  resolve: (answer: ConfirmAnswer) => void;
}

export class DialogService {
  private queue: Pending[] = [];
  private listeners = new Set<() => void>();

  confirm(request: ConfirmRequest): Promise<ConfirmAnswer> {
    return new Promise((resolve) => {
      this.queue.push({ ...request, resolve });
      this.changed();
    });
  }

  current(): Pending | null {
    return this.queue[0] ?? null;
  }

  answer(answer: ConfirmAnswer) {
    const head = this.queue.shift();
    head?.resolve(answer);
    this.changed();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }
}

export function DialogHost({ service }: { service: DialogService }) {
  const [request, setRequest] = useState(service.current());
  const [option, setOption] = useState(false);
  const confirmButton = useRef<HTMLButtonElement>(null);
  useEffect(() => service.subscribe(() => setRequest(service.current())), [service]);
  useEffect(() => {
    setOption(false);
    confirmButton.current?.focus();
  }, [request]);
  if (!request) return null;
  const answer = (confirmed: boolean) => service.answer({ confirmed, option });
  return (
    <div class="dialog-backdrop">
      <div
        class={`dialog${request.danger ? ' danger' : ''}`}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="dialog-title"
        aria-describedby="dialog-body"
        onKeyDown={(event) => {
          if (event.key === 'Escape') answer(false);
        }}
      >
        <h2 id="dialog-title">{t(request.title)}</h2>
        <p id="dialog-body">{request.body}</p>
        {request.option && (
          <label class="dialog-option">
            <input type="checkbox" checked={option} onChange={(e) => setOption((e.target as HTMLInputElement).checked)} />
            {t(request.option)}
          </label>
        )}
        <div class="dialog-buttons">
          {!request.single && (
            <button type="button" class="button" onClick={() => answer(false)}>
              {t(request.cancelLabel ?? '取消')}
            </button>
          )}
          <button type="button" class={`button ${request.danger ? 'danger' : 'primary'}`} ref={confirmButton} onClick={() => answer(true)}>
            {t(request.confirmLabel)}
          </button>
        </div>
      </div>
    </div>
  );
}
