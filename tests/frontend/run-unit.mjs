// Runs the front end's logic tests with Node's test runner: each tests/frontend/unit/*.test.ts
// is bundled by esbuild (from the front end's installed packages) into OUT, then run.
//   node tests/frontend/run-unit.mjs --node-modules DIR --out DIR
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const arg = (name) => resolve(process.argv[process.argv.indexOf(name) + 1]);
const nodeModules = arg('--node-modules');
const out = arg('--out');
const { build } = await import(join(nodeModules, 'esbuild', 'lib', 'main.js'));

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const tests = readdirSync(join(here, 'unit')).filter((name) => name.endsWith('.test.ts'));
await build({
  entryPoints: tests.map((name) => join(here, 'unit', name)),
  bundle: true,
  platform: 'node',
  format: 'esm',
  outdir: out,
  outExtension: { '.js': '.mjs' },
  nodePaths: [nodeModules],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  external: ['node:*'],
  logLevel: 'warning',
});
const run = spawnSync(process.execPath, ['--test', ...tests.map((name) => join(out, name.replace(/\.ts$/, '.mjs')))], {
  stdio: 'inherit',
  // The tests that read the front end's own files (the dictionaries) find them here.
  env: { ...process.env, TESSARY_FRONTEND_DIR: resolve(here, '..', '..', 'frontend') },
});
process.exit(run.status ?? 1);
