// Every text of the layers' message tables (src/<layer>/**/*_messages.hpp) can reach the page, as
// an error or a status; the page translates it by the dictionaries. The texts are read
// from the checkout's headers each run, so a text added to a table without its
// translations fails here.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readDictionaries, tableFiles, tableTexts } from './message-table-texts';

const dictionaries = readDictionaries();

const han = /[\u3400-\u9fff]/;
const placeholders = (text: string) => (text.match(/\{\d*\}/g) ?? []).sort().join(' ');

test('the message tables are read whole', () => {
  const texts = tableTexts();
  assert.ok(tableFiles().length >= 14, 'one table per layer');
  assert.ok(texts.length > 1000, `${texts.length} texts`);
  const names = new Set(texts.map((t) => `${t.file}:${t.name}`));
  for (const known of [
    'catalog/catalog_messages.hpp:kModelListRefreshFailedPrefix',
    'shell/shell_messages.hpp:kImagesFilter',
    'trace/record/trace_messages.hpp:kCleanupWaitsForRunning',
  ]) {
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
