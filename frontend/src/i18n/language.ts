// The page's language: chosen at start from the stored choice or the browser, changed by
// the user (stored, "lang" updated, subscribers re-rendered) or by the native state while
// the user has not changed it here.
import { useEffect, useState } from 'preact/hooks';

import { storageKeys } from '../edition';
import { readStored, writeStored } from '../storage';
import { detectLanguage, isLanguageId, translateWith, type Dictionary, type LanguageId } from './languages';

// Each dictionary is a script of its own, loaded when its language is first used: the page
// starts with the one of its language (and the English one that language falls back to)
// instead of reading all of them first.
const loaders: Record<Exclude<LanguageId, 'zh-CN'>, () => Promise<{ default: Dictionary }>> = {
  'zh-TW': () => import('./locales/zh-TW.json'),
  en: () => import('./locales/en.json'),
  ja: () => import('./locales/ja.json'),
  ko: () => import('./locales/ko.json'),
  fr: () => import('./locales/fr.json'),
  de: () => import('./locales/de.json'),
  es: () => import('./locales/es.json'),
  'pt-BR': () => import('./locales/pt-BR.json'),
};
const dictionaries: Partial<Record<LanguageId, Dictionary>> = {};
const loading = new Map<LanguageId, Promise<void>>();

// A dictionary that cannot be loaded leaves its texts to the fallback (the English text,
// else the text itself); a later use tries again.
function loadDictionary(id: Exclude<LanguageId, 'zh-CN'>): Promise<void> {
  let pending = loading.get(id);
  if (!pending) {
    pending = loaders[id]().then(
      (module) => {
        dictionaries[id] = module.default;
      },
      () => {
        loading.delete(id);
      },
    );
    loading.set(id, pending);
  }
  return pending;
}

// Loads the dictionaries `id` reads: none for the source language, else its own and the
// English one.
export function loadLanguage(id: LanguageId = language): Promise<void> {
  if (id === 'zh-CN') return Promise.resolve();
  const ids = id === 'en' ? ['en' as const] : [id, 'en' as const];
  return Promise.all(ids.map(loadDictionary)).then(() => undefined);
}

function browserLanguages(): string[] {
  const list = navigator.languages && navigator.languages.length > 0 ? [...navigator.languages] : [navigator.language];
  return list.filter((entry): entry is string => typeof entry === 'string');
}

function startLanguage(): LanguageId {
  const stored = readStored(storageKeys.language);
  return isLanguageId(stored) ? stored : detectLanguage(browserLanguages());
}

let language: LanguageId = startLanguage();
let changedInPage = false;
const subscribers = new Set<(language: LanguageId) => void>();
document.documentElement.lang = language;

export function currentLanguage(): LanguageId {
  return language;
}

export function t(text: string, ...args: unknown[]): string {
  return translateWith(language, dictionaries, text, args);
}

// The page changes language once the dictionaries are in; of changes made meanwhile
// the last one wins.
let latestChange = 0;
export function setLanguage(next: LanguageId): Promise<void> {
  const change = ++latestChange;
  writeStored(storageKeys.language, next);
  return loadLanguage(next).then(() => {
    if (change !== latestChange) return;
    language = next;
    document.documentElement.lang = next;
    for (const notify of [...subscribers]) notify(next);
  });
}

export function subscribeLanguage(listener: (language: LanguageId) => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

// A language the native state reports counts only while the user has not changed it
// here; an unsupported value falls back to the detected language.
export function applyReportedLanguage(value: unknown): void {
  if (changedInPage) return;
  const next = isLanguageId(value) ? value : detectLanguage(browserLanguages());
  if (next !== language) void setLanguage(next);
}

// Sets the language at once and restores the previous one when the save fails.
export async function changeLanguage(next: LanguageId, save: (language: LanguageId) => Promise<unknown>): Promise<void> {
  const previous = language;
  changedInPage = true;
  const shown = setLanguage(next);
  try {
    await save(next);
  } catch (error) {
    await setLanguage(previous);
    throw error;
  }
  await shown;
}

// Re-renders the calling component when the language changes.
export function useLanguage(): LanguageId {
  const [value, setValue] = useState(language);
  useEffect(() => subscribeLanguage(setValue), []);
  return value;
}
