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

test('translation: a native text with a cause after its separator is translated in its parts', () => {
  const dictionaries = {
    en: { '模型列表刷新失败：': 'Refreshing the model list failed: ', 目录网络请求失败: 'The catalog network request failed', '备份：': 'Backup:' },
    de: { '模型列表刷新失败：': 'Die Modellliste konnte nicht aktualisiert werden: ' },
  };
  assert.equal(
    translateWith('en', dictionaries, '模型列表刷新失败：目录网络请求失败'),
    'Refreshing the model list failed: The catalog network request failed',
  );
  // An unknown cause is kept as it came; a language without the cause's entry takes the English one.
  assert.equal(translateWith('en', dictionaries, '模型列表刷新失败：ECONNRESET'), 'Refreshing the model list failed: ECONNRESET');
  assert.equal(
    translateWith('de', dictionaries, '模型列表刷新失败：目录网络请求失败'),
    'Die Modellliste konnte nicht aktualisiert werden: The catalog network request failed',
  );
  // A lead without its space gets one before the cause.
  assert.equal(translateWith('en', dictionaries, '备份：/tmp/a'), 'Backup: /tmp/a');
  // The source language and a text with no known lead are left alone.
  assert.equal(translateWith('zh-CN', dictionaries, '模型列表刷新失败：目录网络请求失败'), '模型列表刷新失败：目录网络请求失败');
  assert.equal(translateWith('en', dictionaries, '未知：目录网络请求失败'), '未知：目录网络请求失败');
});

test('translation: a native text filled in at its placeholder is translated around the value', () => {
  const dictionaries = {
    en: { '当前原生版本不支持操作 {}': 'This version does not support the operation {}', '{} 个回复正在生成。': '{} replies are being generated.' },
    ja: { '当前原生版本不支持操作 {}': 'このバージョンは操作 {} に対応していません' },
  };
  assert.equal(translateWith('en', dictionaries, '当前原生版本不支持操作 confirmUpdateStartup'), 'This version does not support the operation confirmUpdateStartup');
  assert.equal(translateWith('ja', dictionaries, '当前原生版本不支持操作 $&x'), 'このバージョンは操作 $&x に対応していません');
  assert.equal(translateWith('en', dictionaries, '3 个回复正在生成。'), '3 replies are being generated.');
  // The template alone, with nothing put in, is not a filled text.
  assert.equal(translateWith('en', dictionaries, '当前原生版本不支持操作 '), '当前原生版本不支持操作 ');
  // A filled lead that ends in its separator, with the cause after it.
  const led = { en: { '端口 {} 无法监听：': 'Cannot listen on port {}: ', 无法监听本地端口: 'The local port cannot be listened on' } };
  assert.equal(translateWith('en', led, '端口 45233 无法监听：无法监听本地端口'), 'Cannot listen on port 45233: The local port cannot be listened on');
});

test('translation: a native text is found with or without its closing full stop', () => {
  const dictionaries = { en: { '模型选择已保存，需要开启 Trace 后用于客户端请求。': 'Saved; turn Trace on.', 更新信息请求失败: 'The update information request failed' } };
  assert.equal(translateWith('en', dictionaries, '模型选择已保存，需要开启 Trace 后用于客户端请求'), 'Saved; turn Trace on');
  assert.equal(translateWith('en', dictionaries, '更新信息请求失败。'), 'The update information request failed');
});

test('translation: the texts a new user met in Chinese read in English', () => {
  const en = JSON.parse(readFileSync(join(localeDir, 'en.json'), 'utf8'));
  const dictionaries = { en };
  const han = /[\u3400-\u9fff]/;
  for (const text of [
    '选择已保存。保留官方登录时，第三方请求需要开启 Trace 后通过 Gateway 转发。',
    '模型选择已保存，需要开启 Trace 后用于客户端请求。',
    '更新信息请求失败',
    '应用设置',
    '客户端 providers 格式不受支持',
    '模型列表刷新失败：目录网络请求失败',
    '选择 Trace 背景',
    '图像',
    '打开 Tessary',
  ]) {
    const shown = translateWith('en', dictionaries, text);
    assert.ok(!han.test(shown), `${text} → ${shown}`);
  }
});
