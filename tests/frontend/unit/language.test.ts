import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { detectLanguage, fillPlaceholders, languageTable, translateWith } from '../../../frontend/src/i18n/languages';

const cases: [string[], string][] = [
  [['zh-Hant-HK'], 'zh-TW'],
  [['zh_SG'], 'zh-CN'],
  [['zh-Hans-TW'], 'zh-CN'],
  [['zh-MO'], 'zh-TW'],
  [['zh_TW.UTF-8'], 'zh-TW'],
  [['pt-PT'], 'pt-BR'],
  [['it-IT', 'de-AT'], 'de'],
  [['it'], 'en'],
  [[], 'en'],
  [['JA_jp'], 'ja'],
  [['ko-KR', 'en'], 'ko'],
];
for (const [preferred, expected] of cases) {
  test(`language detection: ${JSON.stringify(preferred)} gives ${expected}`, () => assert.equal(detectLanguage(preferred), expected));
}

test('placeholders: a placeholder without an argument stays', () => {
  assert.equal(
    fillPlaceholders('已使用 {0}，超过 {1} GB。可调整上限或开启自动清理。', ['1.5 GB']),
    '已使用 1.5 GB，超过 {1} GB。可调整上限或开启自动清理。',
  );
  assert.equal(fillPlaceholders('{1}-{0}-{0}', ['a', 'b']), 'b-a-a');
});

test('translation: own dictionary, then English, then the source text', () => {
  const dictionaries = { en: { 甲: 'A', 乙: 'B {0}' }, ja: { 甲: 'ア' } };
  assert.equal(translateWith('zh-CN', dictionaries, '甲'), '甲');
  assert.equal(translateWith('ja', dictionaries, '甲'), 'ア');
  assert.equal(translateWith('ja', dictionaries, '乙', ['x']), 'B x');
  assert.equal(translateWith('ko', dictionaries, '丙 {0}', ['y']), '丙 y');
});

const localeDir = join(process.env.TESSARY_FRONTEND_DIR ?? '', 'src', 'i18n', 'locales');
test('dictionaries: one per language but the source, each translating every text with the same placeholders', () => {
  const files = readdirSync(localeDir).sort();
  assert.deepEqual(files, languageTable.filter((l) => l.id !== 'zh-CN').map((l) => `${l.id}.json`).sort());
  const english = JSON.parse(readFileSync(join(localeDir, 'en.json'), 'utf8'));
  const placeholders = (text: string) => [...text.matchAll(/\{\d+\}/g)].map((m) => m[0]).sort().join();
  for (const file of files) {
    const dictionary = JSON.parse(readFileSync(join(localeDir, file), 'utf8'));
    assert.deepEqual(Object.keys(dictionary).sort(), Object.keys(english).sort(), file);
    for (const [key, value] of Object.entries(dictionary)) {
      assert.equal(typeof value, 'string');
      assert.notEqual(value, '', `${file}: ${key}`);
      assert.equal(placeholders(value as string), placeholders(key), `${file}: ${key}`);
    }
  }
});

test('dictionaries: every text the sources translate has an entry', () => {
  const english = JSON.parse(readFileSync(join(localeDir, 'en.json'), 'utf8'));
  const sources = join(process.env.TESSARY_FRONTEND_DIR ?? '', 'src');
  const missing: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, name.name);
      if (name.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name.name)) {
        for (const match of readFileSync(path, 'utf8').matchAll(/\bt\('([^'\\]+)'/g)) {
          if (/[\u3400-\u9fff]/.test(match[1]) && !(match[1] in english)) missing.push(`${name.name}: ${match[1]}`);
        }
      }
    }
  };
  walk(sources);
  assert.deepEqual(missing, []);
});
