// The Trace page shows the core's texts of each client entry (status and detail), and the
// Models page the official account's quota hint and why its model list cannot be read,
// through the dictionaries as they come: every such fixed text of the core must have an
// entry in every dictionary, or English and the others show it in Chinese.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

const frontend = process.env.TESSARY_FRONTEND_DIR ?? '';
const localeDir = join(frontend, 'src', 'i18n', 'locales');

// The Chinese literals of the code that builds the client entries of the state snapshot.
function clientEntryTexts(): string[] {
  const source = readFileSync(join(frontend, '..', 'src', 'core', 'state_snapshot.cpp'), 'utf8');
  const start = source.indexOf('nlohmann::json builtin_client(');
  const end = source.indexOf('nlohmann::json last_error(');
  assert.ok(start >= 0 && end > start, 'the client entries are built where this test looks');
  const texts = [...source.slice(start, end).matchAll(/"([^"\\]*[\u3400-\u9fff][^"\\]*)"/g)].map((m) => m[1]);
  return [...new Set(texts)];
}

// The quota hints the account's view carries whole (a text with a number in it is not a
// dictionary entry).
function quotaHints(): string[] {
  const source = readFileSync(join(frontend, '..', 'src', 'accounts', 'chatgpt_usage.cpp'), 'utf8');
  return [...source.matchAll(/(?:\["quotaError"\]|live\.error) = "([^"\\]*[\u3400-\u9fff][^"\\]*)";/g)].map((m) => m[1]);
}

// The core's answers the Models page shows under its model list as they are: a reason the
// list cannot be read that already says what to do (named constants of the core's table).
const modelListTexts = ['kOfficialDirectoryNeedsSignIn'];
function coreMessages(names: string[]): string[] {
  const source = readFileSync(join(frontend, '..', 'src', 'core', 'core_messages.hpp'), 'utf8');
  return names.map((name) => {
    const found = new RegExp(`\\b${name} = "([^"\\\\]*)";`).exec(source);
    assert.ok(found, `${name} is in the core's table`);
    return found[1];
  });
}

test('the core\'s client status and detail texts are found where the test looks', () => {
  const texts = clientEntryTexts();
  for (const known of ['待命', '追踪中', '入口已就绪', '未接管', '已暂停', '客户端直连']) assert.ok(texts.includes(known), known);
});

test('the model list\'s reasons are found where the test looks', () => {
  assert.deepEqual(coreMessages(modelListTexts), ['请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新']);
});

test('the quota hints are found where the test looks', () => {
  assert.ok(quotaHints().includes('请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新'));
  assert.ok(quotaHints().length >= 4);
});

test('every dictionary translates the core\'s client status and detail texts, the quota hints and the model list\'s reasons', () => {
  const texts = [...clientEntryTexts(), ...quotaHints(), ...coreMessages(modelListTexts)];
  const missing: string[] = [];
  for (const file of readdirSync(localeDir)) {
    const dictionary = JSON.parse(readFileSync(join(localeDir, file), 'utf8'));
    for (const text of texts) if (!(text in dictionary)) missing.push(`${file}: ${text}`);
  }
  assert.deepEqual(missing, []);
});

// The import list shows each source's name through the dictionaries: a name the core
// writes in Chinese must be a text of a message table (which every dictionary holds), not
// a literal of its own.
test('the import sources\' names are table texts, not literals', () => {
  const source = readFileSync(join(frontend, '..', 'src', 'clients', 'import', 'configuration_import.cpp'), 'utf8');
  const start = source.indexOf('std::string source_name(');
  const end = source.indexOf('\n}\n', start);
  assert.ok(start >= 0 && end > start, 'the names are made where the test looks');
  const body = source.slice(start, end);
  assert.match(body, /kOlderTessarySource/);
  assert.deepEqual([...body.matchAll(/"([^"\\]*[\u3400-\u9fff][^"\\]*)"/g)].map((m) => m[1]), []);
});
