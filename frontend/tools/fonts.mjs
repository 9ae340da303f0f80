// Font faces of the font packages and the choice of the CJK subsets the interface needs.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';

// The faces of one of the packages' stylesheets: {file, path, unicodeRange, ranges}.
export function fontFaces(cssPath) {
  const css = readFileSync(cssPath, 'utf8');
  const faces = [];
  for (const block of css.matchAll(/@font-face\s*{([^}]*)}/g)) {
    const body = block[1];
    const src = /url\(\.\/files\/([^)]+\.woff2)\)/.exec(body);
    const range = /unicode-range:\s*([^;]+);/.exec(body);
    if (!src || !range) continue;
    const unicodeRange = range[1].trim();
    const ranges = unicodeRange.split(',').map((part) => {
      const [lo, hi] = part.trim().replace(/^U\+/i, '').split('-');
      return [parseInt(lo, 16), parseInt(hi ?? lo, 16)];
    });
    faces.push({ file: src[1], path: join(dirname(cssPath), 'files', src[1]), unicodeRange, ranges });
  }
  return faces;
}

function listFiles(dir, out) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) listFiles(path, out);
    else if (/\.(ts|tsx|json)$/.test(name)) out.push(path);
  }
  return out;
}

// The characters of the sources' texts from U+2E80 on (CJK scripts and full-width forms),
// which the Latin face does not draw. Files whose name is in `skip` are left out.
export function collectTextCharacters(dirs, skip = []) {
  const cjk = new Set();
  for (const dir of dirs) {
    for (const file of listFiles(dir, [])) {
      if (skip.some((name) => file.endsWith(name))) continue;
      for (const ch of readFileSync(file, 'utf8')) {
        if (ch.codePointAt(0) >= 0x2e80) cjk.add(ch);
      }
    }
  }
  return { cjk: [...cjk].sort() };
}

const isHan = (cp) => cp >= 0x3400 && cp <= 0x9fff;

// The faces that hold at least one of the characters, in their stylesheet order, and the
// Han characters that none of them holds.
export function selectSubsets(faces, characters) {
  const chosen = new Set();
  const uncovered = [];
  for (const ch of characters) {
    const cp = ch.codePointAt(0);
    const face = faces.find((f) => f.ranges.some(([lo, hi]) => cp >= lo && cp <= hi));
    if (face) chosen.add(face);
    else if (isHan(cp)) uncovered.push(ch);
  }
  return { chosen: faces.filter((f) => chosen.has(f)), uncovered };
}
