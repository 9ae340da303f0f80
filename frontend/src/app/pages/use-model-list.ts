// A connection's model list as a screen shows it: loading, failed (with the classified
// reason) or ready; an answer for another connection than the one now shown is dropped.
// The official directory before any sign-in is not a failure of the user's: it says what
// to do, quietly (signedOut).
import { useEffect, useRef, useState } from 'preact/hooks';

import { classifyFailure } from '../classify';
import { errorMessage } from '../error-text';
import { useServices } from '../context';
import { modelEntries, type ModelEntry } from './models-rules';

export interface ModelList {
  state: 'idle' | 'loading' | 'failed' | 'ready';
  entries: ModelEntry[];
  error: string | null;
  signedOut: boolean;
  reload: (refresh?: boolean) => void;
}

// The core's answer when the official model directory needs a ChatGPT or Codex sign-in.
export const officialSignInNeeded = '请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新';

// `request` names the fetch: {method: "fetchProviderModels", providerId} or
// {method: "fetchModels", expectedProviderId} (Codex's own directory included).
export function useModelList(request: { method: 'fetchProviderModels' | 'fetchModels'; providerId: string | null } | null): ModelList {
  const { bridge } = useServices();
  const [state, setState] = useState<ModelList['state']>('idle');
  const [entries, setEntries] = useState<ModelEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [signedOut, setSignedOut] = useState(false);
  const generation = useRef(0);
  const key = request ? `${request.method}:${request.providerId ?? ''}` : '';

  const load = (refresh = false) => {
    if (!request) return;
    const mine = ++generation.current;
    setState('loading');
    setError(null);
    setSignedOut(false);
    const call =
      request.method === 'fetchProviderModels'
        ? bridge.fetchProviderModels({ providerId: request.providerId, refresh })
        : bridge.fetchModels({ source: 'codex', refresh, expectedProviderId: request.providerId });
    Promise.resolve(call).then(
      (answer: unknown) => {
        if (mine !== generation.current) return;
        setEntries(modelEntries(answer));
        setState('ready');
      },
      (failure: unknown) => {
        if (mine !== generation.current) return;
        const needsSignIn = errorMessage(failure).includes(officialSignInNeeded);
        setSignedOut(needsSignIn);
        setError(needsSignIn ? officialSignInNeeded : (classifyFailure(failure, '模型列表读取').description ?? null));
        setState('failed');
      },
    );
  };

  useEffect(() => {
    generation.current++;
    setEntries([]);
    setError(null);
    setSignedOut(false);
    setState('idle');
    if (request && (request.method === 'fetchModels' || request.providerId)) load(false);
  }, [key]);

  return { state, entries, error, signedOut, reload: load };
}
