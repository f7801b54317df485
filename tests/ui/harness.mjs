// Runs the studio page in the real headless browser against the real
// bridge: `lumotrek ui --browser` on a fresh support folder, Chromium's
// headless shell driven by puppeteer-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '..', '..');
export const HEADLESS_SHELL = process.env.LT_HEADLESS_SHELL || '/usr/lib/chromium/chromium-headless-shell';

async function loadPuppeteer() {
  const entry = path.join(SOURCE_DIR, 'node_modules', 'puppeteer-core', 'lib', 'esm', 'puppeteer', 'puppeteer-core.js');
  if (!fs.existsSync(entry)) throw new Error(`puppeteer-core is not installed (${entry}); run scripts/setup`);
  return (await import(entry)).default;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `fn` (in node) until it answers truthy; throws `what` after `ms`.
export async function until(fn, what, ms = 30000, every = 200) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(every);
  }
}

function startServer(lumotrek, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(lumotrek, ['ui', '--browser', '--no-open'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('lumotrek ui did not print its address:\n' + err)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\//);
      if (m) { clearTimeout(timer); resolve({ child, url: m[0], stderr: () => err }); }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`lumotrek ui ended (${code}):\n${err}`)); });
  });
}

// withStudio({settings, viewport}, async (s) => ...): s = {page, url, root,
// support, errors, call(method, ...args)}.
export async function withStudio(opts, fn) {
  const lumotrek = process.env.LT_LUMOTREK;
  if (!lumotrek || !fs.existsSync(lumotrek)) throw new Error('LT_LUMOTREK must name the built lumotrek program');
  const puppeteer = await loadPuppeteer();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lt-ui-'));
  const support = path.join(root, 'data', 'Lumotrek Studio');
  fs.mkdirSync(support, { recursive: true });
  fs.mkdirSync(path.join(root, 'home'), { recursive: true });
  // No network in tests: the release check stays off.
  const settings = Object.assign({ update_check_enabled: false }, opts.settings || {});
  fs.writeFileSync(path.join(support, 'settings.json'), JSON.stringify(settings, null, 2));
  const env = {
    ...process.env, HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'), XDG_CONFIG_HOME: path.join(root, 'config'),
    // No network in tests: the free map sources at a closed port.
    LT_MAP_SOURCES_URL: 'http://127.0.0.1:9',
  };
  delete env.PLAYWRIGHT_BROWSERS_PATH;
  const server = await startServer(lumotrek, env);
  const vp = opts.viewport || { width: 1100, height: 720 };
  const browser = await puppeteer.launch({
    executablePath: HEADLESS_SHELL, headless: 'shell',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run', `--window-size=${vp.width},${vp.height}`],
    defaultViewport: vp,
  });
  const errors = [];
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error' && !/WebGL|GL Driver|favicon/.test(m.text())) errors.push(m.text()); });
    await page.goto(server.url, { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('is-booting'), { timeout: 20000 });
    const s = {
      page, url: server.url, root, support, errors,
      call: (method, ...args) => page.evaluate((m, a) => window.lumotrek.api[m](...a), method, args),
    };
    await fn(s);
    if (errors.length) throw new Error('errors in the page:\n' + errors.join('\n'));
  } finally {
    await browser.close().catch(() => {});
    server.child.kill('SIGINT');
    await new Promise((r) => { server.child.once('exit', r); setTimeout(r, 10000); });
    if (!process.env.LT_UI_KEEP) fs.rmSync(root, { recursive: true, force: true });
  }
}

// Loads the bundled sample through the empty state's button and waits for
// the route preview to show a frame.
export async function loadSample(page) {
  await page.click('#btn-sample');
  await page.waitForSelector('#track-name', { timeout: 30000 });
  await waitForPreview(page, 'animator');
}

export async function waitForPreview(page, module) {
  await page.waitForFunction((m) => {
    const f = document.querySelector(`#module-${m} iframe.preview-frame:not(.loading)`);
    return !!(f && f.contentWindow && f.contentWindow.isReady && f.contentWindow.isReady());
  }, { timeout: 60000 }, module);
}

// Sets a numeric control of the settings panel by its key, as a user
// types it.
export async function setNumber(page, module, key, value) {
  const sel = `#module-${module} .ctl-row[data-key="${key}"] input[type=number]`;
  await page.$eval(sel, (el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

export async function openGroup(page, module, group) {
  await page.$eval(`#module-${module} .group[data-group="${group}"]`, (g) => {
    if (!g.classList.contains('open')) g.querySelector('.group-head').click();
  });
}
