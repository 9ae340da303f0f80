// What a new user meets on screen, each checked where it shows: fonts, layering, focus,
// the Trace page at a small window, the first Models page, the setup on Linux, the test
// of a service whose port is closed, and the dashboard's cost and record details. In
// Chromium against the real core.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { config, Core, launchBrowser, openPage, patience, serveSite } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let core;
let server;
let origin;
let browser;

before(async () => {
  core = new Core();
  server = await serveSite();
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
  await core?.close();
});

const ready = (page) => page.locator('#captureBtn:not([disabled])').waitFor({ timeout: patience });
const navigate = async (page, id) => {
  await page.evaluate((target) => window.dispatchEvent(new CustomEvent('tessary:navigate', { detail: target })), id);
  await page.locator(`#page-${id}:not([hidden])`).waitFor();
};
const english = { 'tessary.language': 'en' };
// The core's settings name the language; the page in English answers as if they did.
const inEnglish = (method, value) => (value && typeof value === 'object' && value.readiness ? { ...value, language: 'en' } : value);

async function addDeepSeek(page) {
  await navigate(page, 'settings');
  await page.locator('#provider-add').click();
  await page.locator('#configurationDialog button', { hasText: 'DeepSeek' }).first().click();
  await page.locator('#provider-key').fill('sk-test-not-a-real-key');
}

test('the service address and the model name are set in the monospace face', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await ready(page);
  await addDeepSeek(page);
  const faces = await page.evaluate(() =>
    ['#provider-url', '#providerEditor .editor-tools input.mono', '#provider-name'].map((s) => getComputedStyle(document.querySelector(s)).fontFamily),
  );
  assert.match(faces[0], /Geist Mono/);
  assert.match(faces[1], /Geist Mono/);
  assert.doesNotMatch(faces[2], /Geist Mono/);
  await page.close();
});

test('a notice shows above an open dialog and its backdrop, and can be pressed', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await ready(page);
  await navigate(page, 'settings');
  await page.locator('#provider-add').click();
  await page.locator('#configurationDialog').waitFor();
  await page.evaluate(() => window.__TESSARY_IPC__.__emit('pilot-notice', { message: '测试通知', type: 'warning', timeout: 0 }));
  const notice = page.locator('.notice', { hasText: '测试通知' });
  await notice.waitFor();
  const box = await notice.boundingBox();
  const topmost = await page.evaluate(
    ([x, y]) => document.elementFromPoint(x, y)?.closest('.notice') !== null,
    [box.x + box.width / 2, box.y + box.height / 2],
  );
  assert.ok(topmost, 'the notice is the topmost element where it shows');
  await notice.locator('.notice-close').click();
  await notice.waitFor({ state: 'detached' });
  await page.close();
});

// Boxes that share an area (a notice laid over a control).
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test('a notice leaves the capture sources and an open editor\'s buttons uncovered, in both window sizes', async () => {
  for (const [width, height] of [[1040, 560], [780, 480]]) {
    const page = await openPage(browser.context, core, origin, '/index.html');
    await page.setViewportSize({ width, height });
    await ready(page);
    const long = '客户端可能仍在使用旧连接。先发送一条新消息；若未出现在 Trace 中或对话无法继续，再完全退出并重新打开相应客户端。';
    await page.evaluate((text) => window.__TESSARY_IPC__.__emit('pilot-notice', { message: 'Trace 已开启', description: text, type: 'success', timeout: 0 }), long);
    const notice = page.locator('.notice', { hasText: 'Trace 已开启' });
    await notice.waitFor();
    const sources = await page.locator('#page-signal .sources').boundingBox();
    assert.ok(!overlaps(await notice.boundingBox(), sources), `${width}x${height}: the notice covers the capture sources`);

    await addDeepSeek(page);
    await page.evaluate(() => window.__TESSARY_IPC__.__emit('pilot-notice', { message: '已添加配置「DeepSeek」', type: 'success', timeout: 0 }));
    const added = page.locator('.notice', { hasText: '已添加配置' });
    await added.waitFor();
    const shown = await added.boundingBox();
    for (const button of await page.locator('#providerEditor .modal-footer button').all()) {
      assert.ok(!overlaps(shown, await button.boundingBox()), `${width}x${height}: the notice covers "${await button.textContent()}"`);
    }
    await page.close();
  }
});

test('keyboard focus is drawn from the first Tab press, and follows the arrow keys in a tab list', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html', { storage: english, rewrite: inEnglish });
  await ready(page);
  for (let press = 0; press < 3; press++) {
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const focused = document.activeElement;
      if (!focused || focused === document.body) return null;
      const style = getComputedStyle(focused);
      return { tag: focused.tagName, width: parseFloat(style.outlineWidth), style: style.outlineStyle, shadow: style.boxShadow };
    });
    assert.ok(outline, `Tab ${press + 1} focuses something`);
    assert.ok((outline.style !== 'none' && outline.width > 0) || outline.shadow !== 'none', `Tab ${press + 1}: ${JSON.stringify(outline)}`);
  }
  await navigate(page, 'settings');
  await page.locator('#provider-add').click();
  const tabs = page.locator('#configurationDialog [role="tab"]');
  await tabs.first().focus();
  await page.keyboard.press('ArrowRight');
  const moved = await page.evaluate(() => ({
    focused: document.activeElement?.getAttribute('data-tab'),
    selected: document.querySelector('#configurationDialog [role="tab"][aria-selected="true"]')?.getAttribute('data-tab'),
    tabbable: [...document.querySelectorAll('#configurationDialog [role="tab"]')].filter((t) => t.tabIndex === 0).length,
  }));
  assert.equal(moved.focused, 'subscriptions');
  assert.equal(moved.selected, 'subscriptions');
  assert.equal(moved.tabbable, 1);
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-tab')), 'clients');
  await page.close();
});

test('at 780×480 with Trace on, "Turn off Trace" stays inside its ring and the header buttons keep their ground', async () => {
  const tracing = (method, value) => (value && typeof value === 'object' && value.readiness ? { ...value, language: 'en', tracingEnabled: true } : value);
  const page = await openPage(browser.context, core, origin, '/index.html', { storage: english, rewrite: tracing });
  await page.setViewportSize({ width: 780, height: 480 });
  await page.locator('.signal-live .dial').waitFor({ timeout: patience });
  await page.evaluate(() => document.fonts.ready);
  // Every corner of every line of the label lies within the ring's circle.
  const fit = await page.evaluate(() => {
    const label = document.querySelector('.signal-live .dial-label');
    const ring = document.querySelector('.signal-live .dial-ring').getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(label);
    const cx = ring.left + ring.width / 2;
    const cy = ring.top + ring.height / 2;
    const radius = ring.width / 2;
    const outside = [];
    for (const line of range.getClientRects()) {
      for (const [x, y] of [[line.left, line.top], [line.right, line.top], [line.left, line.bottom], [line.right, line.bottom]]) {
        if (Math.hypot(x - cx, y - cy) > radius + 0.5) outside.push([Math.round(x - cx), Math.round(y - cy)]);
      }
    }
    return { text: label.textContent, radius, inside: outside.length === 0, outside, clipped: label.scrollWidth > label.clientWidth + 1 };
  });
  assert.equal(fit.text, 'Turn off Trace');
  assert.ok(fit.inside && !fit.clipped, JSON.stringify(fit));
  const grounds = await page.evaluate(() =>
    [...document.querySelectorAll('.signal-header-actions .button')].map((b) => {
      const alpha = getComputedStyle(b).backgroundColor.match(/[\d.]+/g).map(Number)[3] ?? 1;
      return alpha;
    }),
  );
  assert.ok(grounds.length >= 1);
  for (const alpha of grounds) assert.ok(alpha >= 0.8, `header button ground ${alpha}`);
  await page.close();
});

test('a client that could not be taken over while tracing is named as it is', async () => {
  const skipped = (method, value) => {
    if (!(value && typeof value === 'object' && value.readiness)) return value;
    const clients = [
      { id: 'codex-cli', label: 'ChatGPT', enabled: true, status: 'skipped', detail: 'codex detail' },
      { id: 'zed', label: 'Zed', enabled: true, status: 'skipped', detail: 'zed detail' },
      { id: 'gemini-cli', label: 'Gemini CLI', enabled: false, status: 'skipped', detail: 'not shown' },
    ];
    return { ...value, language: 'en', tracingEnabled: true, clients };
  };
  const page = await openPage(browser.context, core, origin, '/index.html', { storage: english, rewrite: skipped });
  await page.locator('.notice', { hasText: 'Zed is not connected to Trace' }).waitFor({ timeout: patience });
  const titles = await page.locator('.notice-title').allTextContents();
  assert.ok(titles.includes('ChatGPT is not connected to Trace'), JSON.stringify(titles));
  assert.ok(!titles.some((title) => /Claude|Gemini/.test(title)), JSON.stringify(titles));
  await page.close();
});

test('the licences page heads itself in the language the window names, and in Chinese for any other', async () => {
  const page = await browser.context.newPage();
  for (const [query, heading, language] of [
    ['?lang=en', 'Open-source licenses', 'en'],
    ['?lang=ja', 'オープンソースライセンス', 'ja'],
    ['?lang=toString', '开源许可证', 'zh-CN'],
    ['', '开源许可证', 'zh-CN'],
  ]) {
    await page.goto(`${origin}/licenses.html${query}`);
    assert.equal(await page.locator('h1').textContent(), heading, query);
    assert.equal(await page.evaluate(() => document.documentElement.lang), language, query);
  }
  await page.close();
});

test('a new user sees no red error on the Models page before signing in to anything', async (t) => {
  const own = new Core();
  t.after(() => own.close());
  assert.ok((await own.call('getState')).ok);
  own.install('codex');
  assert.ok((await own.call('addModelClient', ['codex'])).ok);
  const page = await openPage(browser.context, own, origin, '/index.html');
  await ready(page);
  await navigate(page, 'models');
  // The official list answers before the panel settles: a list, or the quiet sign-in hint.
  await page.locator('.model-list-sign-in, #page-models .picker-button:not([disabled])').first().waitFor({ timeout: patience });
  assert.equal(await page.locator('#page-models .inline-error').count(), 0);
  await page.close();
});

test('on Linux the setup offers the command-line clients and no desktop apps', async (t) => {
  const own = new Core();
  t.after(() => own.close());
  const page = await openPage(browser.context, own, origin, '/index.html?tour=1', { storage: { 'tessary.onboardingSeen': '' } });
  await page.locator('#setupStart').click({ timeout: patience });
  await page.locator('.setup-clients').waitFor({ timeout: patience });
  const buttons = await page.locator('.setup-clients .item-actions button').allTextContents();
  assert.ok(buttons.some((b) => b.includes('Codex CLI')), buttons.join(' | '));
  assert.ok(!buttons.some((b) => b.includes('Desktop')), buttons.join(' | '));
  await page.close();
});

test('a service test refused at a closed port says nothing answers there; the button reads "Test model"', async () => {
  // The core's verdict for a closed port (its own test probes one); the page shows the
  // verdict's text in the page's language.
  const nothingAnswers = '这个地址上没有服务在应答，请检查地址和端口，或先启动服务';
  const answers = { validateProvider: () => ({ status: 'unavailable', failureReason: 'refused', failureText: nothingAnswers, httpStatus: null }) };
  const page = await openPage(browser.context, core, origin, '/index.html', { storage: english, rewrite: inEnglish, answers });
  await ready(page);
  await addDeepSeek(page);
  await page.locator('#providerEditor .modal-footer button.primary').click();
  // Saved, the editor stays on the connection and its test is open.
  const testButton = page.locator('#providerEditor .editor-tools button:not([disabled])', { hasText: 'Test model' });
  await testButton.click({ timeout: patience });
  const result = page.locator('#providerEditor .result');
  await result.waitFor({ timeout: patience });
  assert.equal(await result.textContent(), 'Nothing answers at this address; check the address and port, or start the service first');
  await page.close();
});

test('the dashboard shows an unpriced cost as unknown and a record\'s usage and cost as labelled lines; in English a count of one and a failed reveal read as English', async () => {
  const html = readFileSync(join(here, '..', '..', '..', 'src', 'dashboard', 'page.html'), 'utf8');
  const session = { id: 's1', source: 'codex', traceCount: 1, totalTokens: 1500, usageByModel: { 'm-1': { totalTokens: 1500 } }, firstPrompt: '[{"type":"input_text","text":"Fix the login bug"}]' };
  const record = {
    id: 'r1', turn: 1, startedAt: '2026-01-01T00:00:00Z', durationMs: 20, request: { model: 'm-1' },
    response: { statusCode: 502 }, error: { type: 'upstream', message: 'The upstream refused the request' }, usage: { inputTotalTokens: 1000, outputTokens: 500, totalTokens: 1500 },
    costSnapshot: { costComplete: false, costUsd: null, knownCostUsd: null, modelId: 'm-1', priceRule: null, unpricedReasons: ['no-price'], version: 1 },
  };
  const page = await browser.context.newPage();
  await page.route(`${origin}/dash/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/dash/') return route.fulfill({ contentType: 'text/html', body: html });
    if (url.pathname === '/dash/api/state')
      return route.fulfill({ json: { sessions: [session], sessionTotals: { count: 1, totalTokens: 1500, costUsd: null }, language: 'en', theme: 'day' } });
    // The server's reason is the core's (Chinese) text.
    if (url.pathname.endsWith('/reveal')) return route.fulfill({ status: 500, json: { error: { message: '无法打开日志所在文件夹' } } });
    if (url.pathname.startsWith('/dash/api/session/')) return route.fulfill({ json: { traces: [record] } });
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(`${origin}/dash/`);
  const summary = page.locator('#summary');
  await summary.locator('b').first().waitFor({ timeout: patience });
  const text = await summary.textContent();
  assert.match(text, /Cost Unknown \(no price\)/);
  assert.doesNotMatch(text, /\$0\.00/);
  // The title and the error read as words, not as the JSON they were kept in.
  assert.equal(await page.locator('#session-title').textContent(), 'Fix the login bug');
  assert.equal(await page.locator('.record > .error').first().textContent(), 'Error: The upstream refused the request');
  await page.locator('.record .head').first().click();
  const details = page.locator('.record .body dl.facts');
  await details.nth(1).waitFor({ timeout: patience });
  const body = await page.locator('.record .body:has(dl.facts)').first().textContent();
  assert.match(body, /Input1[,.]?000/);
  assert.match(body, /CostUnknown \(no price\)/);
  assert.doesNotMatch(body, /[{}]|unpricedReasons|costComplete/);
  assert.deepEqual(await page.locator('#sessions span', { hasText: / request/ }).allTextContents(), ['1 request']);
  await page.locator('#reveal:not([disabled])').click();
  const notice = page.locator('#notice');
  await notice.filter({ hasText: 'Could not show' }).waitFor({ timeout: 15000 });
  assert.equal(await notice.textContent(), 'Could not show the log file: The file manager did not open');
  await page.close();
});

test('in night mode the page asks for dark controls: the scheme is dark and a select\'s rows take the night colours', async () => {
  const night = (method, value) => (value && typeof value === 'object' && value.readiness ? { ...value, theme: 'night' } : value);
  const page = await openPage(browser.context, core, origin, '/index.html', { storage: { 'tessary.theme': 'night' }, rewrite: night });
  await ready(page);
  await addDeepSeek(page);
  const scheme = await page.evaluate(() => {
    const select = document.querySelector('#provider-adapter');
    const option = select.querySelector('option');
    return {
      root: getComputedStyle(document.documentElement).colorScheme,
      select: getComputedStyle(select).colorScheme,
      option: getComputedStyle(option).backgroundColor,
      surface: getComputedStyle(select).backgroundColor,
    };
  });
  assert.equal(scheme.root, 'dark');
  assert.equal(scheme.select, 'dark');
  assert.equal(scheme.option, scheme.surface);
  await page.close();
});

// Every page and the main dialogs at 1040×560, English at night and Chinese by day, left
// for a person to look at; in English no Chinese text shows outside the notices.
test('screenshots at 1040×560: English at night, Chinese by day', async (t) => {
  const own = new Core();
  t.after(() => own.close());
  assert.ok((await own.call('getState')).ok);
  for (const client of ['codex', 'claude']) {
    own.install(client);
    assert.ok((await own.call('addModelClient', [client])).ok);
  }
  mkdirSync(config.screenshots, { recursive: true });
  for (const [theme, language] of [['night', 'en'], ['day', 'zh-CN']]) {
    const rewrite = (method, value) => (value && typeof value === 'object' && value.readiness ? { ...value, theme, language } : value);
    const storage = { 'tessary.theme': theme, 'tessary.language': language };
    const page = await openPage(browser.context, own, origin, '/index.html', { storage, rewrite });
    await page.setViewportSize({ width: 1040, height: 560 });
    await ready(page);
    await page.evaluate(() => document.fonts.ready);
    const shot = async (name) => {
      await page.waitForTimeout(300);
      writeFileSync(join(config.screenshots, `polish-${name}-${theme}-${language}-1040x560.png`), await page.screenshot({ animations: 'disabled' }));
      if (language !== 'en') return;
      const chinese = await page.evaluate(() => {
        const found = [];
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const element = node.parentElement;
          if (!element || element.closest('option, .notice, [lang]:not(html)') || element.offsetParent === null) continue;
          if (/[\u3400-\u9fff]/.test(node.textContent)) found.push(node.textContent.trim().slice(0, 60));
        }
        return found;
      });
      assert.deepEqual(chinese, [], name);
    };
    for (const id of ['signal', 'models', 'settings']) {
      await navigate(page, id);
      await shot(id);
    }
    await page.locator('#provider-add').click();
    await page.locator('#configurationDialog').waitFor();
    await shot('configuration');
    await page.locator('#configurationDialog button', { hasText: 'DeepSeek' }).first().click();
    await page.locator('#providerEditor').waitFor();
    await shot('provider-editor');
    await page.close();
    const setup = await openPage(browser.context, own, origin, '/index.html?tour=1', { storage, rewrite });
    await setup.setViewportSize({ width: 1040, height: 560 });
    await setup.locator('.modal h2').first().waitFor({ timeout: patience });
    writeFileSync(join(config.screenshots, `polish-setup-${theme}-${language}-1040x560.png`), await setup.screenshot({ animations: 'disabled' }));
    await setup.close();
  }
});
