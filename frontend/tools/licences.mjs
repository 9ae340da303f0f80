// The licence page: every component that the front end carries, with its version and
// licence, then each distinct licence text under the components that share it.
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

const escape = (text) => text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

function licenceText(dir) {
  for (const name of ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'license']) {
    if (existsSync(join(dir, name))) return readFileSync(join(dir, name), 'utf8').trim();
  }
  throw new Error(`no licence text in ${dir}`);
}

// `headings`: the page's heading in each language the window may name as "?lang=".
export function licencePage(nodeModules, frontendPackage, headings = {}) {
  const components = [];
  for (const name of Object.keys(frontendPackage.dependencies).sort()) {
    const dir = join(nodeModules, name);
    const meta = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    components.push({ name, version: meta.version, licence: meta.license, text: licenceText(dir) });
  }
  const fonts = components.filter((c) => c.name.startsWith('@fontsource')).map((c) => c.name.split('/')[1]);
  const lines = components.map((c) => `${c.name} ${c.version} — ${c.licence}`);
  lines.push(`Urbanist, Noto Sans SC and Geist Mono (${fonts.join(', ')}) — SIL Open Font License 1.1`);
  const groups = new Map();
  for (const c of components) {
    const group = groups.get(c.text) ?? [];
    group.push(`${c.name} ${c.version}`);
    groups.set(c.text, group);
  }
  const sections = [...groups.entries()]
    .map(([text, names]) => `<section><h2>${escape(names.join(', '))}</h2><pre>${escape(text)}</pre></section>`)
    .join('\n');
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Tessary 开源许可证</title>
<style>
body{margin:0;padding:24px 32px;font:14px/1.5 system-ui,sans-serif;color:#1d2428;background:#f6f8f8}
h1{font-size:22px;margin:0 0 16px}h2{font-size:15px;margin:24px 0 8px}
pre{white-space:pre-wrap;word-break:break-word;font:12px/1.45 ui-monospace,monospace;background:#fff;border:1px solid #dde3e3;border-radius:8px;padding:12px}
@media (prefers-color-scheme:dark){body{color:#e3e9ea;background:#11181a}pre{background:#182124;border-color:#2a3538}}
</style>
</head>
<body>
<h1>开源许可证</h1>
<script>
(() => {
  const headings = ${JSON.stringify(headings).replace(/</g, '\\u003c')};
  const language = new URLSearchParams(location.search).get('lang');
  if (!language || !Object.prototype.hasOwnProperty.call(headings, language)) return;
  document.documentElement.lang = language;
  document.querySelector('h1').textContent = headings[language];
})();
</script>
<pre>${escape(lines.join('\n'))}</pre>
${sections}
</body>
</html>
`;
}
