// What every browser test needs: the application started in a fresh folder in a given run
// mode (the test tool avto_webserve), and a headless Chromium page on it that records console
// errors and failed answers.
//
// Environment:
//   AVTO_WEBSERVE   the avto_webserve executable (default: ../../build/bench/avto_webserve)
//   AVTO_WEB_DIST   a folder with a freshly built client (avto800.js, avto800.css): the page
//                   gets these instead of the ones built into the executable (client work
//                   without rebuilding the program)
//   AVTO_ARTIFACTS  where screenshots go (default: ../../build/browser-artifacts)
//   CHROMIUM        the browser (default: /usr/bin/chromium)
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../..');

export const artifacts = resolve(process.env.AVTO_ARTIFACTS || join(root, 'build/browser-artifacts'));
const webserve = process.env.AVTO_WEBSERVE || join(root, 'build/bench/avto_webserve');

// Starts the application in run mode `mode` in a new folder. options.generated: a folder of
// the generated 100 000-car workspace to serve as workspace 0. Resolves to
// { url, port, dir, stop() }.
export async function startServer(mode, options = {}) {
  const dir = mkdtempSync(join(tmpdir(), `avto-browser-${mode}-`));
  const args = [String(mode), dir];
  if (options.generated) args.push('--generated', options.generated);
  const proc = spawn(webserve, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`avto_webserve did not start:\n${out}`)), options.timeout || 600000);
    proc.stdout.on('data', (d) => {
      out += d.toString();
      const m = /^PORT (\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    proc.stderr.on('data', (d) => {
      out += d.toString();
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`avto_webserve ended (${code}):\n${out}`));
    });
  });
  proc.removeAllListeners('exit');
  const url = `http://localhost:${port}`;
  return {
    url,
    port,
    dir,
    output: () => out,
    async stop() {
      if (proc.exitCode === null) {
        const ended = new Promise((r) => proc.once('exit', r));
        proc.stdin.end();
        proc.kill('SIGTERM');
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
}

// A new page (own context: own cookies) that records problems in `problems`: console
// errors, uncaught exceptions, answers of status 500 and above, and any request that leaves
// the application's own address.
export async function newPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1366, height: 860 },
    locale: 'ru-RU',
    acceptDownloads: true,
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => page.problems.push(`exception: ${err.message}`));
  page.on('response', (resp) => {
    if (resp.status() >= 500) page.problems.push(`${resp.status()} ${resp.url()}`);
  });
  // Requests under way, so a step can wait until the page has finished talking to the server.
  page.pending = new Set();
  page.on('request', (req) => page.pending.add(req));
  page.on('requestfinished', (req) => page.pending.delete(req));
  page.on('requestfailed', (req) => page.pending.delete(req));
  // A new document in the main frame ends every request of the one before it, but a request
  // that navigation cut off does not always report its end (seen with a reload followed at
  // once by another navigation): forget them all when the new document arrives.
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) page.pending.clear();
  });
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (!u.startsWith(server.url) && !u.startsWith('data:') && !u.startsWith('blob:')) {
      page.problems.push(`outside request: ${u}`);
      return route.abort();
    }
    const dist = process.env.AVTO_WEB_DIST;
    if (dist) {
      const m = /\/assets\/(js|css)\/(avto\d+)\.(js|css)(\?|$)/.exec(u);
      if (m && existsSync(join(dist, `${m[2]}.${m[3]}`))) {
        return route.fulfill({
          status: 200,
          contentType: m[3] === 'js' ? 'application/javascript' : 'text/css',
          body: readFileSync(join(dist, `${m[2]}.${m[3]}`)),
        });
      }
    }
    return route.continue();
  });
  return page;
}

// Saves a screenshot of the page as artifacts/<name>.png.
export async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// Waits until the page has had no request under way for `quiet` milliseconds: the answers a
// step started have arrived and been drawn. Fails when requests are still under way after
// `timeout` milliseconds, naming them.
export async function settle(page, quiet = 300, timeout = 30000) {
  const end = Date.now() + timeout;
  let calmSince = Date.now();
  for (;;) {
    if (page.pending.size) calmSince = Date.now();
    else if (Date.now() - calmSince >= quiet) return;
    if (Date.now() > end) {
      const urls = [...page.pending].map((r) => `${r.method()} ${r.url()}`);
      throw new Error(`requests still under way after ${timeout} ms:\n${urls.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}
