// The first line of an error's message without the wrappers the command channel and the
// script engine put around it.
export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return error === undefined || error === null ? '' : String(error);
}

const remoteMethodPrefix = /^\s*Error invoking remote method\s+(['"`])[^'"`]*\1\s*:\s*/;
// An error name is a capitalised word ending in "Error" ("Error", "TypeError", "AbortError").
const namedErrorPrefix = /^\s*(?:Uncaught\s+)?(?:[A-Z][A-Za-z]*)?Error:\s*/;

export function preparedErrorText(error: unknown): string {
  let text = errorMessage(error).split(/\r?\n/)[0];
  for (;;) {
    const next = text.replace(remoteMethodPrefix, '').replace(namedErrorPrefix, '');
    if (next === text) return text.trim();
    text = next;
  }
}

export const hasHan = (text: string) => /[\u3400-\u9fff]/.test(text);
