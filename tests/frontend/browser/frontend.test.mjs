// The embedded front end in Chromium against the real core.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { config, Core, deferred, launchBrowser, openPage, patience, serveSite } from './harness.mjs';

let core;
let server;
let origin;
let browser;

before(async () => {
  core = new Core();
  server = await serveSite();
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
  mkdirSync(config.screenshots, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.close();
  await core?.close();
});

const noticeWith = (page, title) => page.locator('.notice', { has: page.locator('.notice-title', { hasText: title }) });
const booted = (page) => page.locator('#page-signal').waitFor({ state: 'attached', timeout: patience });

test('getState fills the store: the Trace page shows what the core reports', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await page.locator('#captureBtn:not([disabled])').waitFor({ timeout: patience });
  const state = await core.call('getState');
  assert.ok(state.ok, state.error);
  assert.equal(state.value.tracingEnabled, false);
  assert.equal(await page.evaluate(() => document.body.dataset.capturing), 'false');
  assert.equal(await page.locator('#stopCaptureBtn').count(), 0);
  assert.equal(await page.evaluate(() => document.body.dataset.runtime), 'desktop');
  assert.equal(await page.evaluate(() => typeof window.tessary.getState), 'function');
  await page.close();
});

test('a call the core refuses shows its own words; a refused connection shows the not-started guidance', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await booted(page);
  await page.locator('#dashBtn').click();
  const refused = noticeWith(page, '打开仪表盘失败');
  await refused.waitFor({ timeout: patience });
  assert.match(await refused.locator('.notice-description').textContent(), /当前原生版本不支持操作 openDashboard/);
  await page.close();

  const wrapped = "Error invoking remote method 'pilot_rpc': Error: ECONNREFUSED";
  const second = await openPage(browser.context, core, origin, '/index.html', { faults: { openDashboard: wrapped } });
  await booted(second);
  await second.locator('#dashBtn').click();
  const notice = noticeWith(second, '打开仪表盘失败');
  await notice.locator('.notice-description', { hasText: '无法连接到服务，服务可能尚未启动。请检查服务地址和网络代理后重试' }).waitFor({ timeout: patience });
  await second.close();
});

test('a failed state load is classified, and a bearer token in an error is hidden', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html', {
    faults: {
      getState: "Error invoking remote method 'pilot_rpc': Error: ECONNREFUSED",
      openDashboard: '仪表盘请求被拒绝：Authorization: Bearer sk-test-secret-123 无效',
    },
  });
  const classified = noticeWith(page, '加载应用状态失败');
  await classified.waitFor({ timeout: patience });
  assert.match(await classified.locator('.notice-description').textContent(), /^连接检查失败，可能是网络、网络代理或服务商暂时不可用/);
  await page.locator('#dashBtn').click();
  const redacted = noticeWith(page, '打开仪表盘失败');
  await redacted.waitFor({ timeout: patience });
  const text = await redacted.locator('.notice-description').textContent();
  assert.match(text, /Bearer \[已隐藏\]/);
  assert.doesNotMatch(text, /sk-test-secret/);
  await page.close();
});

test('a load still running after 8000 ms shows "部分数据仍在加载"; its success removes the issue', async () => {
  const hold = deferred();
  const page = await openPage(browser.context, core, origin, '/index.html', { holds: { getState: hold.promise } });
  await booted(page);
  const issues = () => page.evaluate(() => document.body.dataset.loadIssues ?? '');
  assert.ok(!(await issues()).includes('加载应用状态'), 'not an issue before 8000 ms');
  await page.waitForFunction(() => (document.body.dataset.loadIssues ?? '').includes('加载应用状态'), null, { timeout: patience });
  await noticeWith(page, '部分数据仍在加载').waitFor({ timeout: patience });
  hold.release();
  await page.waitForFunction(() => !(document.body.dataset.loadIssues ?? '').includes('加载应用状态'), null, { timeout: patience });
  if ((await issues()) === '') {
    await noticeWith(page, '部分数据仍在加载').waitFor({ state: 'detached', timeout: patience });
  }
  await page.close();
});

test('a right click in a password field offers only paste and select all', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await booted(page);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'password';
    input.id = 'secret';
    input.value = 'hunter2';
    // Near the top, where no notice of the page's start can lie over it.
    input.style.cssText = 'position: fixed; left: 220px; top: 60px; z-index: 1';
    document.querySelector('#page-signal').appendChild(input);
    input.focus();
    input.select();
  });
  await page.locator('#secret').click({ button: 'right' });
  // The menu is drawn on the render after the click.
  await page.locator('.edit-menu [role="menuitem"]').first().waitFor();
  const items = await page.locator('.edit-menu [role="menuitem"]').allTextContents();
  assert.deepEqual(items, ['粘贴', '全选']);
  // A scroll elsewhere (a notice list keeping its newest entry in view) leaves the menu open.
  await page.evaluate(() => document.body.appendChild(document.createElement('div')).dispatchEvent(new Event('scroll')));
  assert.equal(await page.locator('.edit-menu').count(), 1);
  await page.keyboard.press('Escape');
  await page.locator('.edit-menu').waitFor({ state: 'detached' });
  // A scroll of what holds the field closes it.
  await page.locator('#secret').click({ button: 'right' });
  await page.locator('.edit-menu').waitFor();
  await page.evaluate(() => document.querySelector('#page-signal').dispatchEvent(new Event('scroll')));
  await page.locator('.edit-menu').waitFor({ state: 'detached' });
  await page.close();
});

// The page as its pre-paint script leaves it, before any module runs: the scripts are
// answered empty on purpose.
async function prePaintPage(storedTheme) {
  const page = await browser.context.newPage();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.addInitScript((value) => localStorage.setItem('tessary.theme', value), storedTheme);
  for (const script of ['**/app.js*', '**/pilot-bridge.js', '**/chunk-*.js', '**/App-*.js']) {
    await page.route(script, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  }
  await page.goto(origin + '/index.html');
  return page;
}

test('a stored "system" theme paints the first frame dark under a dark system', async () => {
  const page = await prePaintPage('system');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'night');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 22, 24)');
  await page.close();
  const other = await prePaintPage('dusk');
  assert.equal(await other.evaluate(() => document.documentElement.dataset.theme), 'day');
  await other.close();
});

test('the tray surface: a busy state disables both items, Tab asks to hide', async () => {
  const actions = [];
  const page = await openPage(browser.context, core, origin, '/tray.html', {
    tray: (payload) => {
      actions.push(payload.action);
      return payload.action === 'state'
        ? { ok: true, value: { enabled: true, busy: true, language: 'zh-CN', theme: 'day' } }
        : { ok: true, value: null };
    },
  });
  await page.locator('.tray-menu button', { hasText: '关闭 Trace' }).waitFor({ timeout: patience });
  assert.deepEqual(await page.locator('.tray-menu button').evaluateAll((b) => b.map((x) => x.disabled)), [true, true]);
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => true);
  assert.ok(actions.includes('ready'));
  assert.ok(actions.includes('hide'));
  await page.close();
});

test('the bridge throws at once without its native host', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(origin + '/index.html');
  await page.waitForFunction(() => document.readyState === 'complete');
  assert.equal(await page.evaluate(() => typeof window.tessary), 'undefined');
  assert.ok(errors.some((m) => /native host/.test(m)), errors.join('\n'));
  await page.close();
});

// Draws the screenshot into a canvas in the page and counts its distinct colours.
async function distinctColours(page, png) {
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const pixels = g.getImageData(0, 0, image.width, image.height).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length; i += 4 * 7) colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return colours.size;
  }, png.toString('base64'));
}

// Text that leaves its box or the window.
function overflowingText(page) {
  return page.evaluate(() => {
    const found = [];
    for (const element of document.querySelectorAll('body *')) {
      if (!(element instanceof HTMLElement) || element.offsetParent === null) continue;
      const hasText = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      if (!hasText) continue;
      const style = getComputedStyle(element);
      const rect = element.getBoundingClientRect();
      if (rect.right > window.innerWidth + 1 || rect.left < -1) found.push(`outside the window: ${element.textContent.slice(0, 40)}`);
      if (style.display !== 'inline' && style.textOverflow !== 'ellipsis' && element.scrollWidth > element.clientWidth + 1) {
        found.push(`wider than its box: ${element.textContent.slice(0, 40)}`);
      }
    }
    return found;
  });
}

// Shown text in Chinese on a page in another language: texts that were not translated.
// The language choices name themselves, and a notice may carry a failure in the core's
// own words; both stay.
function untranslatedText(page) {
  return page.evaluate(() => {
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!element || element.closest('option, .notice') || element.offsetParent === null) continue;
      if (/[\u3400-\u9fff]/.test(node.textContent)) found.push(node.textContent.trim().slice(0, 60));
    }
    for (const element of document.querySelectorAll('[title]')) {
      if (element.offsetParent !== null && !element.closest('.notice') && /[\u3400-\u9fff]/.test(element.title)) found.push(`title: ${element.title.slice(0, 60)}`);
    }
    return found;
  });
}

// The window's minimum size and a large one.
const sizes = [
  [780, 480],
  [1600, 1000],
];

test('screenshots of every surface in day and night, English and Chinese', async () => {
  const figures = {};
  // Managed clients, so that the Models page shows its panels rather than its empty state.
  const core = new Core();
  assert.ok((await core.call('getState')).ok);
  for (const client of ['codex', 'claude', 'zed']) {
    core.install(client);
    const managed = await core.call('addModelClient', [client]);
    assert.ok(managed.ok, `${client}: ${managed.error}`);
  }
  try {
    for (const theme of ['day', 'night']) {
      for (const language of ['en', 'zh-CN']) {
        const storage = { 'tessary.theme': theme, 'tessary.language': language, 'tessary.onboardingSeen': 'true' };
        // The core's settings win over the page's stored choice until the user chooses here,
        // so the core is asked to take them. A core that cannot change them yet refuses as
        // unsupported; then its answers carry the choice in place of its settings.
        const settings = { setTheme: ['theme', theme], setLanguage: ['language', language] };
        let rewrite;
        for (const [method, [, value]] of Object.entries(settings)) {
          const answer = await core.call(method, [value]);
          if (!answer.ok) {
            assert.match(answer.error, new RegExp(`不支持操作 ${method}`));
            rewrite = (_method, snapshot) =>
              snapshot && typeof snapshot === 'object' && snapshot.readiness ? { ...snapshot, theme, language } : snapshot;
          }
        }
        const shots = [];
        for (const [width, height] of sizes) {
          const main = await openPage(browser.context, core, origin, '/index.html', { storage, rewrite });
          await main.setViewportSize({ width, height });
          await main.locator('#captureBtn:not([disabled])').waitFor({ timeout: patience });
          await main.evaluate(() => document.fonts.ready);
          const check = async (name) => {
            // The notices of methods this core lacks would cover the page under test.
            await main.evaluate(() => document.querySelectorAll('.notice-close').forEach((b) => b.click()));
            await main.locator('.notice').first().waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
            const label = `${name} ${theme} ${language} ${width}x${height}`;
            const png = await main.screenshot({ animations: 'disabled' });
            writeFileSync(join(config.screenshots, `${name}-${theme}-${language}-${width}x${height}.png`), png);
            assert.ok((await distinctColours(main, png)) > 8, `${label} is blank`);
            assert.deepEqual(await overflowingText(main), [], label);
            if (language === 'en') assert.deepEqual(await untranslatedText(main), [], label);
            shots.push(label);
          };
          for (const page of ['signal', 'models', 'settings']) {
            await main.evaluate((id) => window.dispatchEvent(new CustomEvent('tessary:navigate', { detail: id })), page);
            await main.locator(`#page-${page}:not([hidden])`).waitFor();
            await check(`main-${page}`);
          }
          await main.locator('#provider-add').click();
          await main.locator('#configurationDialog').waitFor();
          await check('dialog-configuration');
          await main.keyboard.press('Escape');
          await main.locator('#configurationDialog').waitFor({ state: 'detached' });
          await main.evaluate(() => window.dispatchEvent(new CustomEvent('tessary:navigate', { detail: 'signal' })));
          await main.locator('.appearance-button').click();
          await main.locator('.drawer').waitFor();
          await check('drawer-appearance');
          await main.close();
          const setup = await openPage(browser.context, core, origin, '/index.html?tour=1', { storage, rewrite });
          await setup.setViewportSize({ width, height });
          await setup.locator('.modal h2').first().waitFor({ timeout: patience });
          await setup.evaluate(() => document.fonts.ready);
          const png = await setup.screenshot({ animations: 'disabled' });
          writeFileSync(join(config.screenshots, `dialog-setup-${theme}-${language}-${width}x${height}.png`), png);
          assert.deepEqual(await overflowingText(setup), [], `setup ${theme} ${language} ${width}x${height}`);
          await setup.close();
        }
        for (const surface of ['licenses', 'tray', 'recovery']) {
          const page = await openPage(browser.context, core, origin, `/${surface}.html`, {
            storage,
            tray: () => ({ ok: true, value: { enabled: false, busy: false, language, theme } }),
          });
          if (surface !== 'licenses') await page.locator('button').first().waitFor({ timeout: patience });
          await page.evaluate(() => document.fonts.ready);
          const png = await page.screenshot();
          writeFileSync(join(config.screenshots, `${surface}-${theme}-${language}.png`), png);
          assert.ok((await distinctColours(page, png)) > 4, `${surface} ${theme} ${language} is blank`);
          assert.deepEqual(await overflowingText(page), [], `${surface} ${theme} ${language}`);
          await page.close();
        }
        figures[`${theme}-${language}`] = shots.length;
      }
    }
  } finally {
    await core.close();
  }
  assert.equal(Object.keys(figures).length, 4);
});

test('first paint of the main page (a figure, not a limit)', async () => {
  const samples = [];
  for (let i = 0; i < 5; i++) {
    const page = await openPage(browser.context, core, origin, '/index.html');
    await booted(page);
    const paint = await page.evaluate(() => {
      const entries = performance.getEntriesByType('paint');
      return Object.fromEntries(entries.map((e) => [e.name, e.startTime]));
    });
    if (paint['first-contentful-paint'] !== undefined) samples.push(paint['first-contentful-paint']);
    await page.close();
  }
  assert.ok(samples.length > 0);
  samples.sort((a, b) => a - b);
  const median = samples[Math.floor(samples.length / 2)];
  console.log(`first contentful paint of index.html: median ${median.toFixed(1)} ms over ${samples.length} loads (${samples.map((s) => s.toFixed(1)).join(', ')})`);
  writeFileSync(join(config.screenshots, 'first-paint.json'), JSON.stringify({ medianMs: median, samplesMs: samples }) + '\n');
});
