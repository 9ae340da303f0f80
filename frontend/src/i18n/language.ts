// The page's language: chosen at start from the stored choice or the browser, changed by
// the user (stored, "lang" updated, subscribers re-rendered) or by the native state while
// the user has not changed it here.
import { useEffect, useState } from 'preact/hooks';

import { storageKeys } from '../edition';
import { readStored, writeStored } from '../storage';
import { detectLanguage, isLanguageId, translateWith, type Dictionary, type LanguageId } from './languages';
import de from './locales/de.json';
import en from './locales/en.json';
import es from './locales/es.json';
import fr from './locales/fr.json';
import ja from './locales/ja.json';
import ko from './locales/ko.json';
import ptBR from './locales/pt-BR.json';
import zhTW from './locales/zh-TW.json';

const dictionaries: Partial<Record<LanguageId, Dictionary>> = { 'zh-TW': zhTW, en, ja, ko, fr, de, es, 'pt-BR': ptBR };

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

export function setLanguage(next: LanguageId): void {
  language = next;
  writeStored(storageKeys.language, next);
  document.documentElement.lang = next;
  for (const notify of [...subscribers]) notify(next);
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
  if (next !== language) setLanguage(next);
}

// Sets the language at once and restores the previous one when the save fails.
export async function changeLanguage(next: LanguageId, save: (language: LanguageId) => Promise<unknown>): Promise<void> {
  const previous = language;
  changedInPage = true;
  setLanguage(next);
  try {
    await save(next);
  } catch (error) {
    setLanguage(previous);
    throw error;
  }
}

// Re-renders the calling component when the language changes.
export function useLanguage(): LanguageId {
  const [value, setValue] = useState(language);
  useEffect(() => subscribeLanguage(setValue), []);
  return value;
}
