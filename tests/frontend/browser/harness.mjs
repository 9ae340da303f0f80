// The browser harness: the built front end served from a local server, Debian's Chromium
// driven by playwright-core, and the page's native host played by a relay to a real
// "tessary --rpc --pilot-root DIR" process.
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';

const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

export const config = {
  binary: required('TESSARY_BINARY'),
  site: required('TESSARY_FRONTEND_SITE'),
  nodeModules: required('TESSARY_FRONTEND_NODE_MODULES'),
  screenshots: required('TESSARY_SCREENSHOT_DIR'),
};

const { chromium } = createRequire(join(config.nodeModules, 'x.js'))('playwright-core');

// How long one wait for the page or the core may take: an upper bound for a loaded
// machine, far past what any step takes, never a pause; every wait ends as soon as what
// it waits for is there.
export const patience = 120000;

export const launchFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One "tessary --rpc" process over a fresh pilot root; requests carry ids so that they
// run concurrently, as the window's calls do.
export class Core {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'tessary-frontend-'));
    const home = join(this.dir, 'home');
    mkdirSync(home);
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_CACHE_HOME: join(home, 'cache'),
      ASAN_OPTIONS: 'detect_leaks=0',
      // The system language the core reports: the page's texts are the source language
      // unless a test chooses another.
      LC_ALL: 'zh_CN.UTF-8',
      LANG: 'zh_CN.UTF-8',
      TSY_SYSTEM_LANGUAGE_TEST: 'zh-CN',
    };
    delete env.LC_MESSAGES;
    // No session bus: secret items go to the private state folder, never to a real keyring.
    delete env.DBUS_SESSION_BUS_ADDRESS;
    this.child = spawn(config.binary, ['--rpc', '--pilot-root', join(this.dir, 'root')], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.pending = new Map();
    this.nextId = 1;
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let reply;
      try {
        reply = JSON.parse(line);
      } catch {
        return;
      }
      const waiter = this.pending.get(reply.requestId);
      if (!waiter) return;
      this.pending.delete(reply.requestId);
      waiter(reply);
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }

  // A client program found installed from now on: a stand-in script where an isolated
  // root's client search looks. The root exists once the core has answered a call.
  install(program) {
    const bin = join(this.dir, 'root', 'client-home', '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, program), '#!/bin/sh\nexit 0\n');
    chmodSync(join(bin, program), 0o755);
  }

  // {ok: true, value} or {ok: false, error: text}, as the window shell answers.
  call(method, args = []) {
    const requestId = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(requestId, (reply) =>
        resolve(reply.ok ? { ok: true, value: reply.result ?? null } : { ok: false, error: String(reply.error ?? '') }),
      );
      this.child.stdin.write(JSON.stringify({ method, args, requestId }) + '\n');
    });
  }

  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 30000);
    await this.exited;
    clearTimeout(timer);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2' };

// The built assets over HTTP. The stylesheet's font scheme becomes a path of this server,
// so that the screenshots show the embedded fonts.
export function serveSite() {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    if (path.includes('..')) {
      response.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = readFileSync(join(config.site, path === '/' ? 'index.html' : path));
    } catch {
      response.writeHead(404).end();
      return;
    }
    if (path === '/app.css') body = Buffer.from(body.toString('utf8').replaceAll('tsy-font://localhost/fonts/', '/fonts/'));
    response.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'tessary-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: launchFlags,
    ignoreDefaultArgs: ['--headless=new', '--headless=old'],
    viewport: { width: 1040, height: 640 },
    locale: 'zh-CN',
    timeout: patience,
  });
  context.setDefaultTimeout(patience);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The native host of the page, as the window shell installs it before the page's scripts;
// `fields` are further members of it (the window shell's own says nativeFrame: true).
const hostScript = (fields) => {
  const listeners = new Map();
  window.__TESSARY_IPC__ = {
    ...fields,
    invoke: (command, payload) =>
      window.__tessaryRelay(command, payload).then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error))),
    listen(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
    __emit(name, payload) {
      for (const callback of [...(listeners.get(name) ?? [])]) callback(payload);
    },
  };
};

// A page whose calls go to the core, except those the test answers itself: `faults`
// maps a method to the error text it fails with, `holds` to a promise the call waits for
// before it goes on to the core, `tray` answers the tray commands, `rewrite` may change
// a successful answer, `answers` answers a method in place of the core (a function of the
// arguments; a thrown text is the error), `host` adds members to the native host and
// `init` runs before the page's own scripts. The first-run setup is taken as seen unless `storage` says otherwise.
export async function openPage(context, core, origin, path, { faults = {}, holds = {}, answers = {}, tray, storage = {}, calls = [], rewrite, host = {}, init } = {}) {
  storage = { 'tessary.onboardingSeen': 'true', ...storage };
  const page = await context.newPage();
  await page.exposeBinding('__tessaryRelay', async (_source, command, payload) => {
    if (command === 'pilot_tray' && tray) return tray(payload);
    if (command !== 'pilot_rpc') return { ok: false, error: `未知命令 ${command}` };
    const { method, args } = payload;
    calls.push(method);
    if (holds[method]) await holds[method];
    if (faults[method] !== undefined) return { ok: false, error: faults[method] };
    if (answers[method]) {
      try {
        return { ok: true, value: (await answers[method](args)) ?? null };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    }
    const reply = await core.call(method, args);
    return reply.ok && rewrite ? { ok: true, value: rewrite(method, reply.value) } : reply;
  });
  await page.addInitScript(hostScript, host);
  if (init) await page.addInitScript(init);
  await page.addInitScript((entries) => {
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(storage));
  await page.goto(origin + path);
  return page;
}

export function deferred() {
  let release;
  const promise = new Promise((resolve) => (release = resolve));
  return { promise, release };
}
