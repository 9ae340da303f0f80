// Builds the embedded front end.
//
//   node frontend/build.mjs --node-modules DIR --out DIR
//
// DIR/site      the plain assets as the pages see them (fonts under fonts/ by SHA-256 name)
// DIR/embed     each asset brotli-compressed, and two tables for the embedding tool:
//   assets.tsv  "{url path}\t{compressed file}\t{plain size}" per asset
//   fonts.tsv   "{file name}\t{woff2 file}" per font, in ascending order of name
//
// The node modules live outside the source tree (the set-up script installs them into the
// build folder), so every package is resolved through DIR given by --node-modules.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zlibConstants } from 'node:zlib';

import { collectTextCharacters, fontFaces, selectSubsets } from './tools/fonts.mjs';
import { licencePage } from './tools/licences.mjs';
import { runtimeIcon } from './tools/icon.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function argument(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) {
    console.error(`usage: node build.mjs --node-modules DIR --out DIR (missing ${name})`);
    process.exit(2);
  }
  return resolve(process.argv[at + 1]);
}

const nodeModules = argument('--node-modules');
const out = argument('--out');
const site = join(out, 'site');
const embed = join(out, 'embed');
// The query that the pages put on the stylesheet and the entry script; the asset lookup
// ignores it, it only makes a cached copy of an older build useless.
const assetVersion = 'trace-layout-20260923-8';

const { build } = await import(join(nodeModules, 'esbuild', 'lib', 'main.js'));

rmSync(site, { recursive: true, force: true });
rmSync(embed, { recursive: true, force: true });
mkdirSync(join(site, 'fonts'), { recursive: true });
mkdirSync(join(embed, 'assets'), { recursive: true });

// 1. Scripts. The entry script and the three surface components share chunks; the bridge
// and the storage-key table are classic scripts that run before any module.
const common = {
  bundle: true,
  minify: true,
  legalComments: 'none',
  target: ['chrome100', 'safari15'],
  nodePaths: [nodeModules],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  logLevel: 'warning',
  absWorkingDir: here,
};
const modules = await build({
  ...common,
  entryPoints: {
    app: 'src/entry/app.tsx',
    App: 'src/app/App.tsx',
    TrayMenu: 'src/surfaces/TrayMenu.tsx',
    StartupRecovery: 'src/surfaces/StartupRecovery.tsx',
  },
  format: 'esm',
  splitting: true,
  outdir: site,
  entryNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  metafile: true,
});
// The entry keeps its plain name: the pages load it as "app.js".
const outputs = modules.metafile.outputs;
const outputName = (file) => relative(site, resolve(here, file));
for (const [file, output] of Object.entries(outputs)) {
  if (output.entryPoint === 'src/entry/app.tsx') renameSync(resolve(here, file), join(site, 'app.js'));
}
// Each page names the modules its surface needs up front, so that the browser fetches
// them at once instead of one import level after another.
function modulesOf(entryPoint) {
  const found = new Set();
  const visit = (file) => {
    for (const imported of outputs[file]?.imports ?? []) {
      if (imported.kind !== 'import-statement' || found.has(imported.path)) continue;
      found.add(imported.path);
      visit(imported.path);
    }
  };
  const [file] = Object.entries(outputs).find(([, output]) => output.entryPoint === entryPoint) ?? [];
  if (!file) throw new Error(`no output for ${entryPoint}`);
  found.add(file);
  visit(file);
  return [...found].map(outputName).filter((name) => name.endsWith('.js') && !name.startsWith('app-'));
}
const entryModules = modulesOf('src/entry/app.tsx');
const preloads = {
  'index.html': [...new Set([...entryModules, ...modulesOf('src/app/App.tsx')])],
  'tray.html': [...new Set([...entryModules, ...modulesOf('src/surfaces/TrayMenu.tsx')])],
  'recovery.html': [...new Set([...entryModules, ...modulesOf('src/surfaces/StartupRecovery.tsx')])],
};
for (const [name, entry] of [['pilot-bridge', 'src/bridge/pilot-bridge.ts'], ['edition-bootstrap', 'src/edition-bootstrap.ts']]) {
  await build({ ...common, entryPoints: [entry], format: 'iife', outfile: join(site, `${name}.js`) });
}

// 2. Fonts: the Latin, mono and CJK faces. Of the CJK face only the subsets that hold a
// character of the interface's own Chinese and Japanese texts are carried; anything else
// (Korean among it) falls back to the system's fonts.
const characters = collectTextCharacters([join(here, 'src')], ['/locales/ko.json']);
const fontPackages = {
  noto: join(nodeModules, '@fontsource-variable', 'noto-sans-sc'),
  urbanist: join(nodeModules, '@fontsource-variable', 'urbanist'),
  mono: join(nodeModules, '@fontsource-variable', 'geist-mono'),
};
const noto = fontFaces(join(fontPackages.noto, 'wght.css'));
const { chosen: notoChosen, uncovered } = selectSubsets(noto, characters.cjk);
if (uncovered.length > 0) {
  console.error(`no CJK subset covers: ${uncovered.map((c) => c + ' U+' + c.codePointAt(0).toString(16)).join(', ')}`);
  process.exit(1);
}
const faces = [
  ...fontFaces(join(fontPackages.urbanist, 'wght.css')).map((face) => ({ ...face, family: 'Urbanist' })),
  ...notoChosen.map((face) => ({ ...face, family: 'Noto Sans SC' })),
  ...fontFaces(join(fontPackages.mono, 'wght.css'))
    .filter((face) => /-latin(-ext)?-/.test(face.file))
    .map((face) => ({ ...face, family: 'Geist Mono Variable' })),
];
const fontRows = [];
let fontCss = '';
for (const face of faces) {
  const bytes = readFileSync(face.path);
  const name = createHash('sha256').update(bytes).digest('hex') + '.woff2';
  writeFileSync(join(site, 'fonts', name), bytes);
  fontRows.push([name, join(site, 'fonts', name)]);
  fontCss +=
    `@font-face{font-family:"${face.family}";font-style:normal;font-display:swap;font-weight:100 900;` +
    `src:url("tsy-font://localhost/fonts/${name}") format("woff2");unicode-range:${face.unicodeRange}}\n`;
}
fontRows.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));

// 3. The stylesheet: the font faces, then the hand-written rules.
const stylesheet = await build({
  ...common,
  entryPoints: ['styles/app.css'],
  write: false,
  outfile: join(site, 'app.css'),
});
writeFileSync(join(site, 'app.css'), fontCss + stylesheet.outputFiles[0].text);

// 4. Pages, the icon and the licence page.
// The three pages differ in title, surface and whether the bridge runs (the main page only).
const pages = {
  'index.html': { title: 'Tessary', surface: '', bridge: '<script src="pilot-bridge.js"></script>\n' },
  'tray.html': { title: 'Tessary 托盘菜单', surface: ' data-surface="tray"', bridge: '' },
  'recovery.html': { title: 'Tessary 无法启动', surface: ' data-surface="recovery"', bridge: '' },
};
const template = readFileSync(join(here, 'pages', 'page.html'), 'utf8');
for (const [page, parts] of Object.entries(pages)) {
  const links = preloads[page].map((name) => `<link rel="modulepreload" href="${name}">`).join('\n');
  const text = template
    .replaceAll('{{version}}', assetVersion)
    .replace('{{title}}', parts.title)
    .replace('{{surface}}', parts.surface)
    .replace('{{bridge}}', parts.bridge)
    .replace('{{modulepreload}}', links);
  writeFileSync(join(site, page), text);
}
writeFileSync(join(site, 'icon-runtime.png'), runtimeIcon());
const localeDir = join(here, 'src', 'i18n', 'locales');
const licenceHeadings = Object.fromEntries(
  readdirSync(localeDir)
    .filter((name) => name.endsWith('.json'))
    .map((name) => [name.slice(0, -'.json'.length), JSON.parse(readFileSync(join(localeDir, name), 'utf8'))['开源许可证']])
    .filter(([, heading]) => typeof heading === 'string'),
);
writeFileSync(
  join(site, 'licenses.html'),
  licencePage(nodeModules, JSON.parse(readFileSync(join(here, 'package.json'), 'utf8')), licenceHeadings),
);

// 5. The embedding tables.
const assetRows = [];
for (const name of readdirSync(site).sort()) {
  const file = join(site, name);
  if (!statSync(file).isFile()) continue;
  const plain = readFileSync(file);
  const packed = brotliCompressSync(plain, {
    params: {
      [zlibConstants.BROTLI_PARAM_QUALITY]: 11,
      [zlibConstants.BROTLI_PARAM_SIZE_HINT]: plain.length,
    },
  });
  const target = join(embed, 'assets', name + '.br');
  writeFileSync(target, packed);
  assetRows.push(`/${name}\t${target}\t${plain.length}`);
}
writeFileSync(join(embed, 'assets.tsv'), assetRows.join('\n') + '\n');
writeFileSync(join(embed, 'fonts.tsv'), fontRows.map((row) => row.join('\t')).join('\n') + '\n');
console.log(`front end: ${assetRows.length} assets, ${fontRows.length} fonts (${relative(process.cwd(), out) || '.'})`);
