// The texts of the layers' message tables (src/<layer>/**/*_messages.hpp), read from the
// checkout's headers, and the front end's dictionaries, for the tests that check what the
// page shows of them.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const frontend = process.env.TESSARY_FRONTEND_DIR ?? '';
const sourceRoot = join(frontend, '..', 'src');
const localeDir = join(frontend, 'src', 'i18n', 'locales');

export interface TableText {
  file: string;
  name: string;
  text: string;
}

// One declaration: `inline constexpr const char *kName = "…" "…";` or the same with
// std::string_view; adjacent literals join as the compiler joins them.
const declaration = /inline\s+constexpr\s+(?:const\s+char\s*\*|std::string_view)\s*(k\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g;
const literal = /"((?:[^"\\]|\\.)*)"/g;

// A layer's table may stand in one of its sub-folders (the lowest room of src/trace/).
export function tableFiles(): string[] {
  const files: string[] = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(join(sourceRoot, folder), { withFileTypes: true })) {
      if (entry.isDirectory()) walk(join(folder, entry.name));
      else if (entry.name.endsWith('_messages.hpp')) files.push(join(folder, entry.name));
    }
  };
  for (const layer of readdirSync(sourceRoot, { withFileTypes: true })) {
    if (layer.isDirectory()) walk(layer.name);
  }
  return files.sort();
}

export function tableTexts(): TableText[] {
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

// The eight dictionaries by language.
export function readDictionaries(): Record<string, Record<string, string>> {
  return Object.fromEntries(
    readdirSync(localeDir)
      .filter((name) => name.endsWith('.json'))
      .map((name) => [name.replace(/\.json$/, ''), JSON.parse(readFileSync(join(localeDir, name), 'utf8')) as Record<string, string>]),
  );
}
