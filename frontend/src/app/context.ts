// What every part of the main application reaches: the bridge, the store, the notices and
// the dialogs.
import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';

import type { DialogService } from './dialogs';
import type { NoticeCenter } from './notices';
import type { AppStore, Bridge, StoreState } from './store';

export interface AppServices {
  bridge: Bridge;
  store: AppStore;
  notices: NoticeCenter;
  dialogs: DialogService;
}

export const AppContext = createContext<AppServices | null>(null);

export function useServices(): AppServices {
  const services = useContext(AppContext);
  if (!services) throw new Error('application services missing');
  return services;
}

export function useStoreState(): StoreState {
  const { store } = useServices();
  const [state, setState] = useState(store.get());
  useEffect(() => {
    setState(store.get());
    return store.subscribe(() => setState(store.get()));
  }, [store]);
  return state;
}

export type PageId = 'signal' | 'models' | 'settings';
export const pageIds: PageId[] = ['signal', 'models', 'settings'];

export function navigate(page: PageId) {
  window.dispatchEvent(new CustomEvent('tessary:navigate', { detail: page }));
}
