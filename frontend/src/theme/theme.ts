// The page's theme: the stored preference ("day", "night" or "system"), applied to the
// root element before anything renders and kept in step with the system while the
// preference is "system".
import { storageKeys } from '../edition';
import { readStored, writeStored } from '../storage';

export type ThemePreference = 'day' | 'night' | 'system';
export type Theme = 'day' | 'night';

export function parsePreference(value: unknown): ThemePreference {
  return value === 'night' || value === 'system' || value === 'day' ? value : 'day';
}

export function effectiveTheme(preference: ThemePreference, systemPrefersDark: boolean): Theme {
  if (preference === 'system') return systemPrefersDark ? 'night' : 'day';
  return preference;
}

let current: ThemePreference | null = null;
let chosenInPage = false;
let watching = false;
let saveChain: Promise<void> = Promise.resolve();
let saveGeneration = 0;

const darkQuery = () => (typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null);

export function storedPreference(): ThemePreference {
  return parsePreference(readStored(storageKeys.theme));
}

export function currentPreference(): ThemePreference {
  return current ?? storedPreference();
}

export function currentTheme(): Theme {
  return effectiveTheme(currentPreference(), darkQuery()?.matches ?? false);
}

export function applyPreference(preference: ThemePreference): void {
  current = preference;
  const theme = effectiveTheme(preference, darkQuery()?.matches ?? false);
  const root = document.documentElement;
  root.dataset.themePreference = preference;
  root.dataset.theme = theme;
  root.style.colorScheme = theme === 'night' ? 'dark' : 'light';
  root.classList.toggle('dark', theme === 'night');
  writeStored(storageKeys.theme, preference);
  document.dispatchEvent(new CustomEvent('tsy:themechange'));
}

export function initTheme(): void {
  if (!chosenInPage) applyPreference(storedPreference());
  if (watching) return;
  watching = true;
  darkQuery()?.addEventListener('change', () => {
    if (current === 'system') applyPreference('system');
  });
}

// A theme the native state reports counts only while the user has not chosen one here.
export function applyReportedTheme(value: unknown): void {
  if (chosenInPage) return;
  const preference = parsePreference(value);
  if (preference !== current) applyPreference(preference);
}

// Applies at once, then saves; saves run one after another and one that a later choice
// has overtaken is skipped.
export function chooseTheme(preference: ThemePreference, save: (theme: ThemePreference) => Promise<unknown>): Promise<void> {
  chosenInPage = true;
  applyPreference(preference);
  const generation = ++saveGeneration;
  saveChain = saveChain.then(async () => {
    if (generation !== saveGeneration) return;
    try {
      await save(preference);
    } catch {
      console.warn('[theme] Could not save the selected theme');
    }
  });
  return saveChain;
}
