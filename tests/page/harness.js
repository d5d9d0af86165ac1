// Page test harness: serves ui/ from 127.0.0.1, drives Debian's Chromium headless shell through playwright-core and
// injects a fake `kmShell` with the shell's contract that answers from fixtures and records every call.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const UI_DIR = path.join(ROOT, 'ui');
const OUTPUT_DIR = path.join(ROOT, 'test-output');
const START_TIME = new Date('2025-03-10T12:00:00Z');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
};

// Serves the page files and nothing else; every request is counted so tests can see what was loaded.
function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const type = CONTENT_TYPES[path.extname(name)];
    if (!/^[a-z_]+\.[a-z]+$/.test(name) || !type) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(path.join(UI_DIR, name), (error, body) => {
      if (error) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        requests,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile folder (the user data dir). Debian's
  // headless shell is Chromium's own renderer without the desktop browser around it: each page
  // opens in under half the time and CPU of the full browser in headless mode.
  return chromium.launch({
    executablePath: '/usr/bin/chromium-headless-shell',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Runs inside the page before any page script. A reply spec is {value}, {error} or {pending: true}; a list of
// specs is used one after the other, its last entry repeating. Pending calls wait for `__km.settle`.
function installFakeShell(setup) {
  const calls = [];
  const pending = [];
  const replies = setup.replies;
  let dropHandler = null;
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const take = (name) => {
    const spec = replies[name];
    if (Array.isArray(spec)) return spec.length > 1 ? spec.shift() : spec[0];
    return spec;
  };
  const answer = (name, spec, resolve, reject) => {
    if (spec === undefined) reject(`${name} is not available in this build`);
    else if (Object.prototype.hasOwnProperty.call(spec, 'error')) reject(spec.error);
    else resolve(copy(spec.value));
  };
  const km = {
    calls,
    replies,
    askAnswer: setup.askAnswer === undefined ? true : setup.askAnswer,
    folderPick: setup.folderPick === undefined ? null : setup.folderPick,
    filePick: setup.filePick === undefined ? null : setup.filePick,
    names: () => calls.map((c) => c.name),
    commands: () => calls.filter((c) => c.kind === 'call').map((c) => c.name),
    setReply: (name, spec) => { replies[name] = spec; },
    pendingCount: (name) => pending.filter((p) => p.name === name).length,
    settle: (name, spec) => {
      const index = pending.findIndex((p) => p.name === name);
      if (index < 0) throw new Error(`no pending ${name}`);
      const [p] = pending.splice(index, 1);
      answer(name, spec, p.resolve, p.reject);
    },
    drop: (paths) => dropHandler && dropHandler({ paths }),
  };
  const record = (kind, name, args) => calls.push({ kind, name, args: copy(args) });
  const bridge = {
    call(name, args) {
      record('call', name, args);
      const spec = take(name);
      return new Promise((resolve, reject) => {
        if (spec && spec.pending) pending.push({ name, resolve, reject });
        else answer(name, spec, resolve, reject);
      });
    },
    pickFolder(options) {
      record('shell', 'pickFolder', options);
      return Promise.resolve(km.folderPick);
    },
    pickFiles(options) {
      record('shell', 'pickFiles', options);
      return Promise.resolve(km.filePick);
    },
    ask(message, options) {
      record('shell', 'ask', { message, ...options });
      return Promise.resolve(km.askAnswer);
    },
    openUrl(url) {
      record('shell', 'openUrl', { url });
      return setup.openUrlError ? Promise.reject(setup.openUrlError) : Promise.resolve();
    },
    onFileDrop(handler) {
      record('shell', 'onFileDrop', {});
      dropHandler = handler;
    },
  };
  Object.defineProperty(window, '__km', { value: km });
  Object.defineProperty(window, 'kmShell', { value: Object.freeze(bridge), writable: false, configurable: false });
}

async function startEnv() {
  const server = await startServer();
  const browser = await launchBrowser();
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// One server and browser per test file, started before its first test and closed after its last.
// `withPage(options, fn)` opens a fresh page for fn and closes it whatever fn does; `env` is the running
// server and browser once the file's tests have begun.
function useFileEnv() {
  const shared = {
    env: null,
    async withPage(options, fn) {
      const page = await openPage(shared.env, options);
      try {
        await fn(page);
      } finally {
        await closePage(page);
      }
    },
  };
  before(async () => { shared.env = await startEnv(); });
  after(async () => { await shared.env.close(); });
  return shared;
}

// The style sheet as a player's text size setting draws it: every font size the sheet gives, in
// `font-size` and in the `font` shorthand, times `scale`, and nothing else changed (WebKitGTK scales
// the text alone, after the desktop's text scaling; boxes given in pixels keep their size).
function scaledStyles(scale) {
  const sheet = fs.readFileSync(path.join(UI_DIR, 'styles.css'), 'utf8');
  const times = (px) => `${Number(px) * scale}px`;
  return sheet
    .replace(/(font-size:\s*)(\d+(?:\.\d+)?)px/g, (all, head, px) => head + times(px))
    .replace(/(\bfont:[^;}]*?)(\d+(?:\.\d+)?)px/g, (all, head, px) => head + times(px));
}

// Draws an open page at another text size, keeping what it shows: its style sheet is swapped for the
// scaled one (see scaledStyles), and the promise resolves once that applies.
async function scaleText(page, scale) {
  const sheet = scaledStyles(scale);
  const query = `text=${scale}`;
  await page.route((url) => url.pathname.endsWith('/styles.css') && url.search === `?${query}`,
    (route) => route.fulfill({ status: 200, contentType: 'text/css', body: sheet }));
  await page.evaluate((q) => new Promise((resolve, reject) => {
    const link = document.querySelector('link[rel="stylesheet"]');
    link.addEventListener('load', resolve, { once: true });
    link.addEventListener('error', () => reject(new Error('the scaled style sheet did not load')), { once: true });
    link.href = `styles.css?${q}`;
  }), query);
}

// Opens the page with the fake bridge. With `clock` the page's timers run only when the test moves time.
// `textScale` draws the page at that text size (2 for 200 %). `query` follows the page's address, as
// the shell's own loads give it.
async function openPage(env, options = {}) {
  const context = await env.browser.newContext({
    viewport: options.viewport || { width: 980, height: 720 },
    colorScheme: options.colorScheme || 'dark',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') page.errors.push(message.text());
  });
  if (options.clock !== false) {
    // Installed a minute early: however slow a loaded machine is between the two calls, the pause
    // still lies ahead, and the page always starts at the same moment.
    await page.clock.install({ time: START_TIME.getTime() - 60_000 });
    await page.clock.pauseAt(START_TIME.getTime() + 1000);
  }
  await page.addInitScript(installFakeShell, {
    replies: options.replies || {},
    askAnswer: options.askAnswer,
    folderPick: options.folderPick,
    filePick: options.filePick,
    openUrlError: options.openUrlError,
  });
  // Every https request gets an answer from the test (images of icons), never from the network.
  const icon = fs.readFileSync(path.join(UI_DIR, 'logo.png'));
  page.httpsRequests = [];
  await page.route(/^https:/, (route) => {
    const url = route.request().url();
    page.httpsRequests.push(url);
    if (url.includes('missing')) route.fulfill({ status: 404, body: '' });
    else route.fulfill({ status: 200, contentType: 'image/png', body: icon });
  });
  if (options.textScale) {
    const sheet = scaledStyles(options.textScale);
    await page.route(/\/styles\.css$/, (route) => route.fulfill({ status: 200, contentType: 'text/css', body: sheet }));
  }
  await page.goto(env.server.origin + '/index.html' + (options.query || ''));
  await exposeModules(page);
  if (options.waitFor !== false) {
    await waitFor(page, (name) => window.__km.commands().includes(name), options.waitFor || 'load_catalog');
    await settle(page);
  }
  return page;
}

// The page script is ES modules, so its functions and state are no globals of the page; the tests
// call and read them as globals all the same: every export of every module becomes a read-only
// global that follows the module's own binding. Importing a module the page has loaded answers that
// module without running it again, so the globals are the running page's own.
const PAGE_FILES = fs.readdirSync(UI_DIR).filter((name) => !name.startsWith('.')).sort();
const PAGE_MODULES = PAGE_FILES.filter((name) => name.endsWith('.js'));

function exposeModules(page) {
  return page.evaluate(async (names) => {
    for (const name of names) {
      const exports = await import('./' + name);
      for (const key of Object.keys(exports)) {
        if (Object.prototype.hasOwnProperty.call(window, key)) {
          throw new Error(`${name} exports ${key}, which the window already has`);
        }
        Object.defineProperty(window, key, { get: () => exports[key] });
      }
    }
  }, PAGE_MODULES);
}

// Polls from Node (the page's own timers may be fake) until fn returns a truthy value inside the page.
async function waitFor(page, fn, arg, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`waitFor timed out: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Lets every promise chain that is already running finish (the fake bridge answers in microtasks).
async function settle(page) {
  for (let i = 0; i < 3; i += 1) {
    await page.evaluate(async () => {
      for (let j = 0; j < 20; j += 1) await Promise.resolve();
    });
  }
}

function commands(page) {
  return page.evaluate(() => window.__km.commands());
}

function callsOf(page, name) {
  return page.evaluate((n) => window.__km.calls.filter((c) => c.name === n).map((c) => c.args), name);
}

async function closePage(page) {
  await page.context().close();
}

function outputPath(name) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  return path.join(OUTPUT_DIR, name);
}

module.exports = {
  scaledStyles, scaleText, startEnv, useFileEnv, openPage, closePage, waitFor, settle, commands, callsOf, outputPath, START_TIME, ROOT,
  PAGE_FILES,
};
