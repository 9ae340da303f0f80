// The interface languages and the mapping of the browser's preferred languages onto them.
export const languageTable = [
  { id: 'zh-CN', name: '简体中文' },
  { id: 'zh-TW', name: '繁體中文' },
  { id: 'en', name: 'English' },
  { id: 'ja', name: '日本語' },
  { id: 'ko', name: '한국어' },
  { id: 'fr', name: 'Français' },
  { id: 'de', name: 'Deutsch' },
  { id: 'es', name: 'Español' },
  { id: 'pt-BR', name: 'Português (Brasil)' },
] as const;

export type LanguageId = (typeof languageTable)[number]['id'];

export function isLanguageId(value: unknown): value is LanguageId {
  return typeof value === 'string' && languageTable.some((l) => l.id === value);
}

function languageForEntry(entry: string): LanguageId | null {
  const tag = entry.toLowerCase().split('.')[0].replaceAll('_', '-');
  const subtags = tag.split('-');
  if (tag.startsWith('zh')) {
    if (tag.includes('hans')) return 'zh-CN';
    if (tag.includes('hant') || subtags.some((s) => s === 'tw' || s === 'hk' || s === 'mo')) return 'zh-TW';
    return 'zh-CN';
  }
  if (tag.startsWith('pt')) return 'pt-BR';
  return isLanguageId(subtags[0]) ? subtags[0] : null;
}

// The first preferred language that maps onto one of the table gives the language;
// none gives English.
export function detectLanguage(preferred: readonly string[]): LanguageId {
  for (const entry of preferred) {
    const id = languageForEntry(entry);
    if (id) return id;
  }
  return 'en';
}

// Replaces "{0}", "{1}", … by the arguments in order; a placeholder without an argument
// stays as written.
export function fillPlaceholders(text: string, args: readonly unknown[]): string {
  return text.replace(/\{(\d+)\}/g, (whole, index: string) => {
    const i = Number(index);
    return i < args.length ? String(args[i]) : whole;
  });
}

export type Dictionary = Readonly<Record<string, string>>;

// One language's entry for a text, else the English one.
function entry(language: LanguageId, dictionaries: Partial<Record<LanguageId, Dictionary>>, text: string): string | undefined {
  return dictionaries[language]?.[text] ?? dictionaries.en?.[text];
}

const separators = new Set(['：', ':']);

// The texts of a dictionary with a value put in where "{}" stands (the core's tables mark
// the place so), split around it; found once per dictionary.
type Template = { key: string; before: string; after: string };
const templateCache = new WeakMap<Dictionary, Template[]>();
function templatesOf(dictionary: Dictionary): Template[] {
  let found = templateCache.get(dictionary);
  if (!found) {
    found = [];
    for (const key of Object.keys(dictionary)) {
      const at = key.indexOf('{}');
      if (at >= 0 && key.indexOf('{}', at + 2) < 0) found.push({ key, before: key.slice(0, at), after: key.slice(at + 2) });
    }
    templateCache.set(dictionary, found);
  }
  return found;
}

// A text the core filled in at its "{}": the entry of the template it came from, the
// value put back where the translation has its "{}".
function templateEntry(language: LanguageId, dictionaries: Partial<Record<LanguageId, Dictionary>>, text: string): string | undefined {
  const source = dictionaries.en;
  if (!source) return undefined;
  for (const { key, before, after } of templatesOf(source)) {
    if (text.length <= before.length + after.length || !text.startsWith(before) || !text.endsWith(after)) continue;
    const translated = entry(language, dictionaries, key);
    if (translated === undefined || !translated.includes('{}')) continue;
    return translated.replace('{}', () => text.slice(before.length, text.length - after.length));
  }
  return undefined;
}

// A text of the core the dictionaries do not hold whole: the same text with or without its
// closing "。", a known text filled in at its "{}", or a known text (whole or filled in)
// that ends in its separator ("：" or ":", as the core's message tables write a text that a
// cause is appended to) followed by the cause, which is translated the same way when it is
// a known text itself.
function translateNative(
  language: LanguageId,
  dictionaries: Partial<Record<LanguageId, Dictionary>>,
  text: string,
  depth: number,
): string | undefined {
  const whole = entry(language, dictionaries, text);
  if (whole !== undefined) return whole;
  if (text.endsWith('。')) {
    const bare = entry(language, dictionaries, text.slice(0, -1));
    if (bare !== undefined) return bare;
  } else {
    const stopped = entry(language, dictionaries, `${text}。`);
    if (stopped !== undefined) return stopped.replace(/[。.]$/u, '');
  }
  const filled = templateEntry(language, dictionaries, text);
  if (filled !== undefined) return filled;
  if (depth > 3) return undefined;
  for (let at = 1; at < text.length; at++) {
    if (!separators.has(text[at])) continue;
    const prefixes = text[at + 1] === ' ' ? [text.slice(0, at + 2), text.slice(0, at + 1)] : [text.slice(0, at + 1)];
    for (const prefix of prefixes) {
      const lead = entry(language, dictionaries, prefix) ?? templateEntry(language, dictionaries, prefix);
      if (lead === undefined) continue;
      const cause = text.slice(prefix.length).trimStart();
      if (!cause) return lead;
      const gap = lead.endsWith(':') ? ' ' : '';
      return `${lead}${gap}${translateNative(language, dictionaries, cause, depth + 1) ?? cause}`;
    }
  }
  return undefined;
}

// The source language shows the text itself; another looks in its own dictionary, then
// the English one (for a text of the core also by its parts, translateNative), then falls
// back to the text.
export function translateWith(
  language: LanguageId,
  dictionaries: Partial<Record<LanguageId, Dictionary>>,
  text: string,
  args: readonly unknown[] = [],
): string {
  let found = text;
  if (language !== 'zh-CN') {
    found = translateNative(language, dictionaries, text, 0) ?? text;
  }
  return fillPlaceholders(found, args);
}
