// Type-checks the front end's sources with the pinned TypeScript, resolving packages
// from the installed node modules in the build folder.
//   node tests/frontend/typecheck.mjs --node-modules DIR --out DIR
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const arg = (name) => resolve(process.argv[process.argv.indexOf(name) + 1]);
const nodeModules = arg('--node-modules');
const out = arg('--out');
const frontend = resolve(here, '..', '..', 'frontend');
mkdirSync(out, { recursive: true });
const config = join(out, 'tsconfig.json');
writeFileSync(
  config,
  JSON.stringify({
    extends: join(frontend, 'tsconfig.json'),
    compilerOptions: { paths: { '*': [join(nodeModules, '*')] }, typeRoots: [] },
    include: [join(frontend, 'src')],
  }),
);
const run = spawnSync(join(nodeModules, '.bin', 'tsc'), ['-p', config], { stdio: 'inherit' });
if (run.status === 0) console.log('1 passed, 0 failed');
process.exit(run.status ?? 1);
