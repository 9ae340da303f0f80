// What a user does on the Trace, Models and Settings pages and in the first-run setup, in
// Chromium against the real core. What the core cannot do in a browser (the clipboard, a
// file chooser) is answered by the test, named where it is.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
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

// A fresh sanitized core under a loaded machine can take long to answer its first state.
const ready = (page) => page.locator('#captureBtn:not([disabled])').waitFor({ timeout: patience });
const navigate = async (page, id) => {
  await page.evaluate((target) => window.dispatchEvent(new CustomEvent('tessary:navigate', { detail: target })), id);
  await page.locator(`#page-${id}:not([hidden])`).waitFor();
};
const noticeWith = (page, title) => page.locator('.notice', { has: page.locator('.notice-title', { hasText: title }) });
// Polls a condition the relay's answers change, at a pace that leaves the cores to the
// browser and the core.
async function until(condition, limitMs = patience) {
  const end = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
// The snapshot with a local gateway address of the test's choice.
const withBaseUrl = (localBaseUrl) => (method, value) => (method === 'getState' && value?.readiness ? { ...value, localBaseUrl } : value);

// A core of its own whose managed clients are `clients`, found installed.
async function coreManaging(clients) {
  const own = new Core();
  assert.ok((await own.call('getState')).ok);
  for (const client of clients) {
    own.install(client);
    const managed = await own.call('addModelClient', [client]);
    assert.ok(managed.ok, `${client}: ${managed.error}`);
  }
  return own;
}

test('the manual client "zed": no address before the gateway runs and both copy buttons disabled; with one, "/clients/zed/v1" is copied', async (t) => {
  const own = await coreManaging(['zed']);
  t.after(() => own.close());
  const copied = [];
  // The clipboard is the test's.
  const answers = { copyText: ([text]) => void copied.push(text) };
  const page = await openPage(browser.context, own, origin, '/index.html', { answers, rewrite: withBaseUrl('') });
  await ready(page);
  await navigate(page, 'models');
  const box = page.locator('#manualConnection');
  await box.waitFor({ timeout: patience });
  assert.equal(await box.locator('[data-field="entryAddress"]').textContent(), '开启 Trace 后可连接');
  assert.equal(await box.locator('[data-field="entryKey"]').textContent(), 'qon-brel');
  assert.deepEqual(await box.locator('.connect-line button').evaluateAll((b) => b.map((x) => x.disabled)), [true, true]);
  await page.close();

  const running = await openPage(browser.context, own, origin, '/index.html', { answers, rewrite: withBaseUrl('http://127.0.0.1:43210') });
  await ready(running);
  await navigate(running, 'models');
  const address = running.locator('#manualConnection [data-field="entryAddress"]');
  await address.waitFor({ timeout: patience });
  assert.equal(await address.textContent(), 'http://127.0.0.1:43210/clients/zed/v1');
  await running.locator('#manualConnection .connect-line button').first().click();
  await until(() => copied.length > 0);
  assert.deepEqual(copied, ['http://127.0.0.1:43210/clients/zed/v1']);
  await running.close();
});

test('models page: several managed clients give a searchable list; none offers client management', async (t) => {
  const own = await coreManaging(['codex', 'claude', 'zed']);
  t.after(() => own.close());
  const page = await openPage(browser.context, own, origin, '/index.html');
  await ready(page);
  await navigate(page, 'models');
  await page.locator('#clientPicker .picker-button').click();
  const options = page.locator('#clientPicker [role="option"]');
  await options.nth(2).waitFor();
  assert.deepEqual(await options.allTextContents(), ['ChatGPT', 'Claude', 'Zed']);
  await page.locator('#clientPicker .picker-search').fill('ze');
  await options.filter({ hasText: 'Claude' }).waitFor({ state: 'detached' });
  assert.deepEqual(await options.allTextContents(), ['Zed']);
  await page.locator('#clientPicker .picker-search').fill('nothing-like-it');
  await page.locator('#clientPicker .picker-empty', { hasText: '没有匹配项' }).waitFor();
  await page.close();

  const empty = await openPage(browser.context, core, origin, '/index.html');
  await ready(empty);
  await navigate(empty, 'models');
  await empty.locator('#page-models .empty-state', { hasText: '从「客户端管理」添加已安装的客户端' }).waitFor({ timeout: patience });
  await empty.locator('#page-models .empty-state button', { hasText: '客户端管理' }).click();
  await empty.locator('#configurationDialog').waitFor({ timeout: patience });
  await empty.close();
});

test('stored tour progress at index 3 resumes at the last stop; index 4 starts the setup over', async () => {
  const resumed = await openPage(browser.context, core, origin, '/index.html', {
    storage: { 'tessary.onboardingSeen': 'false', 'tessary.onboardingProgress.v1': JSON.stringify({ preparing: false, setupStep: 1, index: 3 }) },
  });
  await resumed.locator('#tour-title', { hasText: '需要时查看请求' }).waitFor({ timeout: patience });
  await resumed.locator('.tour-buttons button', { hasText: '完成' }).click();
  await resumed.locator('#page-models:not([hidden])').waitFor({ timeout: patience });
  assert.equal(await resumed.evaluate(() => localStorage.getItem('tessary.onboardingSeen')), 'true');
  assert.equal(await resumed.evaluate(() => localStorage.getItem('tessary.onboardingProgress.v1')), null);
  await resumed.close();

  const restarted = await openPage(browser.context, core, origin, '/index.html', {
    storage: { 'tessary.onboardingSeen': 'false', 'tessary.onboardingProgress.v1': JSON.stringify({ preparing: false, setupStep: 1, index: 4 }) },
  });
  await restarted.locator('.modal h2', { hasText: '欢迎使用 Tessary' }).waitFor({ timeout: patience });
  assert.equal(await restarted.locator('.tour').count(), 0);
  await restarted.close();
});

// Where each stop's bubble and spotlight are, and the element the stop describes.
const tourTargets = ['#provider-add', '#modelServiceSwitch, #clientPicker, #page-models .empty-state .button', '#dashBtn'];
const tourPlaces = (page, selector) =>
  page.evaluate((target) => {
    const box = (element) => {
      if (!element) return null;
      const r = element.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const shown = [...document.querySelectorAll(target)].find((e) => e.offsetParent !== null);
    return {
      target: box(shown),
      spotlight: box(document.querySelector('.tour-spotlight')),
      bubble: box(document.querySelector('.tour-bubble')),
      dimmedWhole: document.querySelector('.tour-dim') !== null,
      viewport: { width: window.innerWidth, height: window.innerHeight },
    };
  }, selector);

test('each tour stop spotlights the element it describes and puts its bubble beside it, in both window sizes', async () => {
  for (const [width, height] of [[1040, 560], [780, 480]]) {
    const page = await openPage(browser.context, core, origin, '/index.html', {
      storage: { 'tessary.onboardingSeen': 'false', 'tessary.onboardingProgress.v1': JSON.stringify({ preparing: false, setupStep: 0, index: 0 }) },
    });
    await page.setViewportSize({ width, height });
    for (let stop = 0; stop < 3; stop++) {
      await page.locator(`.tour[data-stop="${stop}"] .tour-spotlight`).waitFor({ timeout: patience });
      // The spotlight moves to its element over 180 ms.
      await page.waitForFunction(() => document.querySelector('.tour-spotlight')?.getAnimations().length === 0);
      const at = await tourPlaces(page, tourTargets[stop]);
      const label = `stop ${stop + 1} at ${width}x${height}: ${JSON.stringify(at)}`;
      assert.ok(at.target && at.target.width > 0, label);
      assert.equal(at.dimmedWhole, false, label);
      // The cut-out holds the element with a few pixels to spare.
      assert.ok(at.spotlight.width > at.target.width && at.spotlight.height > at.target.height, label);
      assert.ok(at.spotlight.left <= at.target.left && at.spotlight.right >= at.target.right, label);
      assert.ok(at.spotlight.top <= at.target.top && at.spotlight.bottom >= at.target.bottom, label);
      // The bubble is next to the element (just below or just above it), leaves it
      // uncovered and stays inside the window.
      const below = at.bubble.top >= at.target.bottom && at.bubble.top - at.target.bottom <= 24;
      const above = at.bubble.bottom <= at.target.top && at.target.top - at.bubble.bottom <= 24;
      assert.ok(below || above, label);
      const centre = at.target.left + at.target.width / 2;
      assert.ok(at.bubble.left - 1 <= Math.max(centre, 16) && at.bubble.right + 1 >= Math.min(centre, width - 16), label);
      assert.ok(at.bubble.left >= 15 && at.bubble.right <= width - 15 && at.bubble.top >= 0 && at.bubble.bottom <= height, label);
      await page.screenshot({ path: join(config.screenshots, `tour-stop-${stop + 1}-${width}x${height}.png`) });
      await page.locator('.tour-buttons .button.primary').click();
    }
    await page.locator('#page-models:not([hidden])').waitFor({ timeout: patience });
    assert.equal(await page.evaluate(() => localStorage.getItem('tessary.onboardingSeen')), 'true');
    await page.close();
  }
});

test('"Skip" in the welcome dialog, its close button and Escape end the first run: no tour follows', async () => {
  const ways = {
    skip: (page) => page.locator('#setupDialog .modal-actions .button', { hasText: '跳过' }).click(),
    close: (page) => page.locator('#setupDialog .modal-header .icon-button').click(),
    escape: (page) => page.keyboard.press('Escape'),
  };
  for (const [way, leave] of Object.entries(ways)) {
    const page = await openPage(browser.context, core, origin, '/index.html?tour=1', { storage: { 'tessary.onboardingSeen': 'false' } });
    await page.locator('#setupStart').waitFor({ timeout: patience });
    await leave(page);
    await page.locator('#setupDialog').waitFor({ state: 'detached', timeout: patience });
    await page.locator('#page-models:not([hidden])').waitFor({ timeout: patience });
    // Whatever would open the tour has had its chance: the leaving step waits 420 ms. The
    // wait runs on the page's own clock, so that a page slowed by a loaded machine still
    // runs its earlier timers first.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 800)));
    assert.equal(await page.locator('.tour').count(), 0, way);
    assert.equal(await page.evaluate(() => localStorage.getItem('tessary.onboardingSeen')), 'true', way);
    assert.equal(await page.evaluate(() => localStorage.getItem('tessary.onboardingProgress.v1')), null, way);
    await page.close();
  }
});

test('"Get started" pressed while the setup still looks for clients keeps the welcome in view until the next step can show', async () => {
  const lookup = deferred();
  const page = await openPage(browser.context, core, origin, '/index.html?tour=1', {
    storage: { 'tessary.onboardingSeen': 'false' },
    holds: { detectClientInstallations: lookup.promise },
  });
  await page.locator('#setupStart').waitFor({ timeout: patience });
  await page.locator('#setupStart').click();
  await page.locator('#setupStart[aria-busy="true"]').waitFor({ timeout: patience });
  // Longer than the leaving animation, on the page's own clock: the dialog has not faded
  // out into an empty window.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 800)));
  assert.equal(await page.locator('#setupDialog.leaving').count(), 0);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#setupDialog')).opacity), '1');
  lookup.release();
  await page.locator('.tour, #setupDialog:not(.leaving) h2:not(:has-text("欢迎使用 Tessary"))').first().waitFor({ timeout: patience });
  await page.close();
});

test('a host whose windows have the desktop frame gets no title bar of the page, from the first paint on', async () => {
  // Notes every title bar the page ever shows, before its own scripts run.
  const watch = () => {
    window.__titleBarsSeen = 0;
    new MutationObserver(() => {
      if (document.querySelector('.title-bar')) window.__titleBarsSeen++;
    }).observe(document, { subtree: true, childList: true });
  };
  const framed = await openPage(browser.context, core, origin, '/index.html', { host: { nativeFrame: true }, init: watch });
  await ready(framed);
  assert.equal(await framed.evaluate(() => document.documentElement.dataset.nativeFrame), 'true');
  assert.equal(await framed.evaluate(() => window.__titleBarsSeen), 0);
  await framed.close();
  // A host without a frame of its own keeps the page's title bar.
  const bare = await openPage(browser.context, core, origin, '/index.html', { init: watch });
  await ready(bare);
  assert.ok((await bare.evaluate(() => window.__titleBarsSeen)) > 0);
  await bare.close();
});

test('choosing the custom skin without an image opens the chooser; cancelling it leaves the skin', async () => {
  const calls = [];
  const page = await openPage(browser.context, core, origin, '/index.html', {
    calls,
    // The core does not offer the appearance methods yet: the chooser answers as cancelled.
    answers: { chooseTraceBackground: () => null, setTraceAppearance: () => null },
  });
  await ready(page);
  await page.locator('.appearance-button').click();
  await page.locator('#skin-custom').click();
  await until(() => calls.includes('chooseTraceBackground'));
  await page.locator('.drawer', { hasText: '保存中…' }).waitFor({ state: 'detached', timeout: patience });
  assert.ok(!calls.includes('setTraceAppearance'));
  assert.equal(await page.locator('.signal.skin-classic').count(), 1);
  await page.keyboard.press('Escape');
  await page.close();
});

// The page's own self-test presses outside the drawer the moment it is in the document,
// before the next frame: the drawer must listen from then on.
test('the appearance drawer closes on a press outside it and on Escape, also right after it opened', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await ready(page);
  for (const how of ['press', 'escape', 'press-later']) {
    await page.evaluate(async (way) => {
      const opened = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (!document.querySelector('.drawer')) return;
          observer.disconnect();
          resolve();
        });
        observer.observe(document.body, { childList: true, subtree: true });
      });
      document.querySelector('.appearance-button').click();
      await opened;
      if (way === 'press-later') await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      if (way === 'escape') document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      else document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    }, how);
    await page.locator('.drawer').waitFor({ state: 'detached', timeout: patience });
    assert.equal(await page.locator('.appearance-button').getAttribute('aria-expanded'), 'false', how);
  }
  // A press inside the drawer leaves it open.
  await page.locator('.appearance-button').click();
  await page.locator('.drawer h2').click();
  assert.equal(await page.locator('.drawer').count(), 1);
  await page.keyboard.press('Escape');
  await page.locator('.drawer').waitFor({ state: 'detached', timeout: patience });
  await page.close();
});

test('a service added in the settings is saved by the core and still listed after a reload', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await ready(page);
  await navigate(page, 'settings');
  await page.locator('#provider-add').click();
  await page.locator('#configurationDialog button', { hasText: 'DeepSeek' }).first().click();
  await page.locator('#provider-key').fill('sk-test-not-a-real-key');
  await page.locator('#providerEditor .modal-footer button.primary').click();
  await noticeWith(page, '已添加配置「DeepSeek」').waitFor({ timeout: patience });
  const providers = await core.call('getProviders');
  assert.ok(providers.ok, providers.error);
  assert.ok(JSON.stringify(providers.value).includes('DeepSeek'));
  await page.reload();
  await ready(page);
  await navigate(page, 'settings');
  await page.locator('#settings-models-body', { hasText: 'DeepSeek' }).waitFor({ timeout: patience });
  await page.close();
});

test('a collapsed settings group stays collapsed after a reload; the storage limit refuses what is not a whole number of GB', async () => {
  const page = await openPage(browser.context, core, origin, '/index.html');
  await ready(page);
  await navigate(page, 'settings');
  const toggle = page.locator('#settings-trace .section-toggle');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await page.locator('#traceLimit').fill('1.5');
  await page.locator('#traceLimit').press('Enter');
  await page.locator('#settings-trace', { hasText: '请输入正整数，单位 GB' }).waitFor({ timeout: patience });
  await toggle.click();
  assert.equal(await page.evaluate(() => localStorage.getItem('tessary:settings:trace:expanded:v1')), 'false');
  await page.reload();
  await ready(page);
  await navigate(page, 'settings');
  assert.equal(await page.locator('#settings-trace .section-toggle').getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator('#settings-trace-body').isHidden(), true);
  assert.equal(await page.locator('#settings-models .section-toggle').getAttribute('aria-expanded'), 'true');
  await page.close();
});

// A model service on loopback: its model list, and a fixed answer with its usage for every
// Responses request.
function fakeUpstream() {
  const requests = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      if (request.url.endsWith('/models')) {
        response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ object: 'list', data: [{ id: 'deepseek-chat', object: 'model' }] }));
        return;
      }
      requests.push({ path: request.url, body });
      const answer = JSON.stringify({
        id: 'resp_1',
        object: 'response',
        status: 'completed',
        model: 'deepseek-chat',
        output: [{ type: 'message', id: 'm1', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: 'hi', annotations: [] }] }],
        usage: { input_tokens: 1000, output_tokens: 234, total_tokens: 1234 },
      });
      response.writeHead(200, { 'content-type': 'application/json' }).end(answer);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}/v1` })));
}

test('first use: add a service, switch ChatGPT to it, turn tracing on, a request through the gateway is counted, tracing off', async () => {
  const upstream = await fakeUpstream();
  // ChatGPT's command-line client is installed and managed.
  const own = await coreManaging(['codex']);
  const calls = [];
  const page = await openPage(browser.context, own, origin, '/index.html', { calls });
  try {
    await ready(page);
    // Settings: a custom service pointed at the loopback service.
    await navigate(page, 'settings');
    await page.locator('#provider-add').click();
    await page.locator('#customProvider').click();
    await page.locator('#provider-name').fill('DeepSeek');
    await page.locator('#provider-url').fill(upstream.url);
    await page.locator('#provider-adapter').selectOption('responses');
    await page.locator('#provider-key').fill('sk-test-not-a-real-key');
    await page.locator('#providerEditor .modal-footer button.primary').click();
    // Once saved, the editor edits the new connection.
    await page.locator('#providerEditor h2', { hasText: '编辑模型服务' }).waitFor({ timeout: patience });
    await page.keyboard.press('Escape');
    await page.locator('#providerEditor').waitFor({ state: 'detached' });
    // The configuration dialog takes the next Escape once it has the keyboard again; a key
    // pressed while the editor's removal is still settling may reach nobody.
    const backdrop = page.locator('.modal-backdrop');
    for (const end = Date.now() + patience; (await backdrop.count()) > 0; ) {
      assert.ok(Date.now() < end, 'the configuration dialog did not close on Escape');
      await page.keyboard.press('Escape');
      await backdrop.waitFor({ state: 'detached', timeout: 500 }).catch(() => {});
    }

    // Models: ChatGPT to the new service, then its default model.
    await navigate(page, 'models');
    await page.locator('#modelServiceSwitch .picker-button').click();
    await page.locator('#modelServiceSwitch [role="option"]', { hasText: 'DeepSeek' }).click();
    await until(() => calls.includes('switchClientProvider'));
    const confirm = page.locator('.modal button', { hasText: '备份并切换' });
    if (await confirm.count()) await confirm.click();
    await page.locator('#modelServiceSwitch .picker-value', { hasText: 'DeepSeek' }).waitFor({ timeout: patience });
    const modelPicker = page.locator('#page-models .picker').nth(1);
    await modelPicker.locator('.picker-button:not([disabled])').click();
    await modelPicker.locator('[role="option"]', { hasText: 'deepseek-chat' }).click();
    await until(() => calls.includes('updateCodexConfig'));
    await modelPicker.locator('.picker-value', { hasText: 'deepseek-chat' }).waitFor({ timeout: patience });

    // Trace: on, through the real core.
    await navigate(page, 'signal');
    await page.locator('#captureBtn').click();
    await page.locator('#stopCaptureBtn').waitFor({ timeout: patience });
    assert.equal(await page.evaluate(() => document.body.dataset.capturing), 'true');
    await noticeWith(page, 'Trace 已开启').waitFor({ timeout: patience });
    const state = await own.call('getState');
    assert.ok(state.ok && state.value.tracingEnabled, state.error);
    const codexConfig = () => readFileSync(join(own.dir, 'root', 'codex', 'config.toml'), 'utf8');
    assert.ok(codexConfig().includes(state.value.localBaseUrl), 'ChatGPT is wired to the gateway');
    const readout = page.locator('#tokenReadout .readout-value');
    assert.equal(await readout.textContent(), '0');

    // A request through the gateway, answered by the loopback service.
    const reply = await fetch(`${state.value.localBaseUrl}/v1/responses`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer qon-brel' },
      body: JSON.stringify({ model: 'deepseek-chat', input: 'hi' }),
    });
    assert.equal(reply.status, 200);
    assert.equal(upstream.requests.length, 1);
    // The exchange is recorded once its answer has gone out; the page polls until it counts.
    await page.locator('#tokenReadout .readout-value', { hasText: '1,234' }).waitFor({ timeout: patience });
    const recorded = await own.call('getState');
    assert.equal(recorded.value.traces, 1, 'the core recorded the exchange');
    // The cost the core priced for the service's model, below a dollar: six significant
    // digits, trailing zeros dropped.
    const stats = await own.call('getTraceStats');
    assert.ok(stats.ok, stats.error);
    const cost = stats.value.total.costUsd;
    assert.ok(cost > 0 && cost < 1, `priced: ${cost}`);
    const shown = '$' + cost.toPrecision(6).replace(/0+$/, '').replace(/\.$/, '');
    await page.locator('#tokenReadout').click();
    await page.locator('#tokenReadout .readout-value', { hasText: shown }).waitFor({ timeout: patience });
    assert.equal(await page.locator('#tokenReadout .readout-label').textContent(), 'USD');
    writeFileSync(join(config.screenshots, 'main-signal-live.png'), await page.screenshot({ animations: 'disabled' }));

    // Off again: the client's configuration goes back.
    await page.locator('#stopCaptureBtn').click();
    await page.locator('#captureBtn').waitFor({ timeout: patience });
    await noticeWith(page, 'Trace 已关闭').waitFor({ timeout: patience });
    const off = await own.call('getState');
    assert.equal(off.value.tracingEnabled, false);
    assert.ok(!codexConfig().includes(state.value.localBaseUrl), "ChatGPT's configuration no longer points at the gateway");
  } finally {
    await page.close();
    await own.close();
    upstream.server.close();
  }
});

const english = { 'tessary.language': 'en' };
// The core's settings name the language; the page in English answers as if they did.
const inEnglish = (method, value) => (value && typeof value === 'object' && value.readiness ? { ...value, language: 'en' } : value);
const openSubscriptions = async (page) => {
  await navigate(page, 'settings');
  await page.locator('#provider-add').click();
  await page.locator('#configurationDialog [role="tab"][data-tab="subscriptions"]').click();
  await page.locator('#configurationDialog .subscriptions').waitFor({ timeout: 15000 });
};

test('in English a sign-in reads in English: its failure, a new attempt that is being prepared, and a start that fails', async () => {
  const held = deferred();
  const accounts = {
    accounts: [],
    flow: { id: 'flow-1', platform: 'chatgpt', status: 'failed', error: '未允许账号或套餐授权，请重新登录并确认授权', accountId: '' },
    routing: {},
  };
  const answers = {
    getSubscriptionAccounts: () => accounts,
    beginSubscriptionSignIn: async () => {
      await held.promise;
      throw 'Claude Code 官方登录未完成，请重试';
    },
  };
  const page = await openPage(browser.context, core, origin, '/index.html', { storage: english, rewrite: inEnglish, answers });
  await ready(page);
  await openSubscriptions(page);
  const failure = page.locator('#configurationDialog .subscriptions .inline-error');
  assert.equal(
    await failure.textContent({ timeout: 15000 }),
    'Sign-in not completed: The account or its plan was not allowed; sign in again and confirm the authorization',
  );
  // A new attempt: the earlier failure goes, and the wait for the sign-in page shows.
  await page.locator('#configurationDialog .sign-in-row button', { hasText: 'Claude' }).click();
  await page.locator('#configurationDialog .callout.flow', { hasText: 'Preparing the sign-in…' }).waitFor({ timeout: 5000 });
  assert.equal(await failure.count(), 0);
  held.release();
  const notice = noticeWith(page, 'Could not sign in to the subscription account');
  await notice.waitFor({ timeout: 15000 });
  assert.doesNotMatch(await notice.textContent(), /[\u3400-\u9fff]/);
  await page.locator('#configurationDialog .callout.flow').waitFor({ state: 'detached', timeout: 5000 });
  await page.close();
});

// The setup waits a moment for the search for earlier configurations and then shows the
// step without it; the step's panel then looks again, and "Done" waits until it has.
for (const previewLate of [false, true]) {
  test(`"Done" in the setup takes the clients it shows ticked, as "Import selected" does${previewLate ? ', also when the search for configurations came after the step' : ''}`, async (t) => {
    // ChatGPT's and Claude's command-line clients are installed, neither is managed yet.
    const own = new Core();
    t.after(() => own.close());
    assert.ok((await own.call('getState')).ok);
    own.install('codex');
    own.install('claude');
    const preview = deferred();
    if (!previewLate) preview.release();
    // The setup from its first step, whatever progress an earlier page of this browser left.
    const storage = { 'tessary.onboardingSeen': 'false', 'tessary.onboardingProgress.v1': '' };
    const page = await openPage(browser.context, own, origin, '/index.html?tour=1', { storage, holds: { previewConfigurationImport: preview.promise } });
    await page.locator('#setupStart').waitFor({ timeout: 60000 });
    await page.locator('#setupStart').click();
    const ticked = page.locator('#setupDialog .import-group .check-row input:checked');
    await page.locator('#setupDone').waitFor({ timeout: 30000 });
    assert.equal(await ticked.count(), 2);
    if (previewLate) {
      assert.ok(await page.locator('#setupDone').isDisabled(), '"Done" while the panel still looks for configurations');
      preview.release();
    }
    await page.locator('#setupDone').click();
    await page.locator('.tour').waitFor({ timeout: 30000 });
    const managed = await own.call('getModelClients');
    assert.ok(managed.ok, managed.error);
    assert.deepEqual([...managed.value].sort(), ['claude', 'codex']);
    await page.close();
  });
}

test('the capture sources show nothing until the state and the managed clients are read, then only the managed ones', async (t) => {
  const own = await coreManaging(['codex']);
  t.after(() => own.close());
  const state = deferred();
  const clients = deferred();
  const page = await openPage(browser.context, own, origin, '/index.html', { holds: { getState: state.promise, getModelClients: clients.promise } });
  const sources = page.locator('#page-signal .sources');
  await sources.waitFor({ timeout: 60000 });
  const shown = () => sources.evaluate((s) => ({ empty: s.querySelector('p.muted') !== null, chips: [...s.querySelectorAll('.source')].map((c) => c.dataset.source) }));
  assert.deepEqual(await shown(), { empty: false, chips: [] });
  state.release();
  await page.locator('#captureBtn:not([disabled])').waitFor({ timeout: 60000 });
  assert.deepEqual(await shown(), { empty: false, chips: [] });
  clients.release();
  await sources.locator('.source').first().waitFor({ timeout: 15000 });
  assert.deepEqual(await shown(), { empty: false, chips: ['codex-cli'] });
  await page.close();
});

test('in English the version line names a failed update check in English', async () => {
  const failed = (method, value) =>
    method === 'getUpdateState' && value && typeof value === 'object' ? { ...value, status: 'error', error: '更新信息请求失败' } : inEnglish(method, value);
  const page = await openPage(browser.context, core, origin, '/index.html', { storage: english, rewrite: failed });
  await ready(page);
  await navigate(page, 'settings');
  const version = page.locator('.row', { has: page.locator('#versionButton') }).locator('.row-description');
  assert.equal(await version.textContent({ timeout: 15000 }), 'The update information request failed');
  await page.close();
});
