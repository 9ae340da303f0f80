// Every text of the layers' message tables (src/*/*_messages.hpp) can reach the page, as
// an error or a status; the page translates it by the dictionaries. The texts are read
// from the checkout's headers each run, so a text added to a table without its
// translations fails here.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

const frontend = process.env.TESSARY_FRONTEND_DIR ?? '';
const sourceRoot = join(frontend, '..', 'src');
const localeDir = join(frontend, 'src', 'i18n', 'locales');

interface TableText {
  file: string;
  name: string;
  text: string;
}

// One declaration: `inline constexpr const char *kName = "…" "…";` or the same with
// std::string_view; adjacent literals join as the compiler joins them.
const declaration = /inline\s+constexpr\s+(?:const\s+char\s*\*|std::string_view)\s*(k\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g;
const literal = /"((?:[^"\\]|\\.)*)"/g;

function tableFiles(): string[] {
  const files: string[] = [];
  for (const layer of readdirSync(sourceRoot, { withFileTypes: true })) {
    if (!layer.isDirectory()) continue;
    for (const name of readdirSync(join(sourceRoot, layer.name))) {
      if (name.endsWith('_messages.hpp')) files.push(join(layer.name, name));
    }
  }
  return files.sort();
}

function tableTexts(): TableText[] {
  const texts: TableText[] = [];
  for (const file of tableFiles()) {
    const source = readFileSync(join(sourceRoot, file), 'utf8');
    const found = [...source.matchAll(declaration)];
    // A declaration of another shape would be skipped silently; count them all (a constant
    // that names another table's constant carries no text of its own).
    const aliases = (source.match(/inline\s+constexpr\s+const\s+char\s*\*\s*k\w+\s*=\s*[\w:]+;/g) ?? []).length;
    assert.equal(found.length + aliases, (source.match(/inline\s+constexpr\b/g) ?? []).length, `${file}: every constant is read`);
    for (const m of found) {
      const text = [...m[2].matchAll(literal)].map((part) => JSON.parse(`"${part[1]}"`) as string).join('');
      texts.push({ file, name: m[1], text });
    }
  }
  return texts;
}

const dictionaries = Object.fromEntries(
  readdirSync(localeDir)
    .filter((name) => name.endsWith('.json'))
    .map((name) => [name.replace(/\.json$/, ''), JSON.parse(readFileSync(join(localeDir, name), 'utf8')) as Record<string, string>]),
);

const han = /[\u3400-\u9fff]/;
const placeholders = (text: string) => (text.match(/\{\d*\}/g) ?? []).sort().join(' ');

test('the message tables are read whole', () => {
  const texts = tableTexts();
  assert.ok(tableFiles().length >= 14, 'one table per layer');
  assert.ok(texts.length > 1000, `${texts.length} texts`);
  const names = new Set(texts.map((t) => `${t.file}:${t.name}`));
  for (const known of ['catalog/catalog_messages.hpp:kModelListRefreshFailedPrefix', 'shell/shell_messages.hpp:kImagesFilter']) {
    assert.ok(names.has(known), known);
  }
});

test('the front end has the nine languages: the source language and eight dictionaries', () => {
  assert.deepEqual(Object.keys(dictionaries).sort(), ['de', 'en', 'es', 'fr', 'ja', 'ko', 'pt-BR', 'zh-TW']);
});

test('every message-table text has an entry in every dictionary, with its placeholders', () => {
  const missing: string[] = [];
  for (const { file, name, text } of tableTexts()) {
    for (const [language, dictionary] of Object.entries(dictionaries)) {
      const entry = dictionary[text];
      if (entry === undefined) missing.push(`${language}: ${file} ${name}`);
      else if (placeholders(entry) !== placeholders(text)) missing.push(`${language}: ${file} ${name} changes its placeholders`);
    }
  }
  assert.deepEqual(missing, []);
});

test('a Chinese table text is translated, not copied, into the other languages', () => {
  const copied: string[] = [];
  for (const { name, text } of tableTexts()) {
    if (!han.test(text)) continue;
    for (const [language, dictionary] of Object.entries(dictionaries)) {
      const entry = dictionary[text];
      if (entry === undefined || language === 'zh-TW') continue;
      // Japanese writes kanji; the others write no Han characters at all.
      if (language === 'ja' ? entry === text : han.test(entry)) copied.push(`${language}: ${name}`);
    }
  }
  assert.deepEqual(copied, []);
});

test('a table text that ends in its separator keeps one in every language', () => {
  const lost: string[] = [];
  for (const { name, text } of tableTexts()) {
    if (!/[：:]$/.test(text)) continue;
    for (const [language, dictionary] of Object.entries(dictionaries)) {
      if (!/[：:]\s?$/.test(dictionary[text] ?? '：')) lost.push(`${language}: ${name}`);
    }
  }
  assert.deepEqual(lost, []);
});
