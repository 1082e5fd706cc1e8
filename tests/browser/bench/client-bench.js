// Client benchmark (prints figures; not a test):
//   a) the size of the client bundle as the browser receives it: gzip of the built script and
//      style sheet, beside the 200 KB budget;
//   b) on the generated workspace of 100 000 vehicles, in headless Chromium: the time from
//      opening the vehicles page ("АТС и ДСТ") to its first rows drawn, and the redraw time of
//      the next page and of a sort by a column header. Each is measured several times; the
//      median and the worst are printed beside their targets.
//
// Times are taken inside the page with performance.now(): from the click to the first frame
// painted after the listing shows what was asked for (a MutationObserver on the listing sees
// the change, then one animation frame and one task let the browser paint it).
//
// Environment:
//   AVTO_BENCH_DATA  the generated workspace (default: build/bench-data; generated on the
//                    first start when missing, which takes minutes)
//   AVTO_WEB_DIST    a built client to measure and serve; without it the client is built with
//                    Vite into a temporary folder first
//   AVTO_BENCH_RUNS  repetitions of each browser measurement (default 7)
//   AVTO_WEBSERVE, CHROMIUM as for the browser tests (lib/harness.js)
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../..');
const runs = Math.max(1, Number(process.env.AVTO_BENCH_RUNS) || 7);
const wait = 60000;

const BUDGET_KB = 200;
const TARGET_OPEN_MS = 300;
const TARGET_REDRAW_MS = 150;

// ---- the bundle ----

// The folder of a built client: AVTO_WEB_DIST, or a fresh Vite build in a temporary folder
// (removed at the end).
function builtClient() {
  if (process.env.AVTO_WEB_DIST) return { dir: resolve(process.env.AVTO_WEB_DIST), temp: false };
  const dir = mkdtempSync(join(tmpdir(), 'avto-bench-web-'));
  const client = join(root, 'web/client');
  const r = spawnSync('npx', ['vite', 'build', '--logLevel', 'warn'], {
    cwd: client,
    env: { ...process.env, AVTO_WEB_OUT: dir },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  if (r.status !== 0) throw new Error(`the client build failed (vite exit ${r.status})`);
  return { dir, temp: true };
}

function bundleSizes(dir) {
  const files = readdirSync(dir).filter((f) => /^avto\d+\.(js|css)$/.test(f));
  if (!files.some((f) => f.endsWith('.js')) || !files.some((f) => f.endsWith('.css'))) {
    throw new Error(`no avtoNNN.js and avtoNNN.css in ${dir}`);
  }
  return files.sort().map((f) => {
    const bytes = readFileSync(join(dir, f));
    return { file: f, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  });
}

// ---- timing inside the page ----

// Installs window.__bench in the page: measure(action, done) runs `action` (a function that
// starts the change, e.g. a click), waits until done() holds (checked on every DOM change of
// the document), then for the next painted frame, and answers the milliseconds taken.
async function installTimer(page) {
  await page.evaluate(() => {
    const rows = () => {
      const table = [...document.querySelectorAll('table, [role="table"], [role="grid"]')].find((t) => t.offsetParent !== null);
      if (!table) return [];
      return [...table.querySelectorAll('tr, [role="row"]')].filter((r) => r.querySelector('td, [role="cell"], [role="gridcell"]'));
    };
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    window.__bench = {
      rows,
      firstRowText: () => {
        const r = rows()[0];
        return r ? r.innerText.trim() : '';
      },
      measure(action, done, timeout) {
        return new Promise((resolveTime, reject) => {
          let finished = false;
          const t0 = performance.now();
          const check = async () => {
            if (finished || !done()) return;
            finished = true;
            observer.disconnect();
            clearTimeout(timer);
            await painted();
            resolveTime(performance.now() - t0);
          };
          const observer = new MutationObserver(check);
          observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
          const timer = setTimeout(() => {
            finished = true;
            observer.disconnect();
            reject(new Error('the listing did not change in time'));
          }, timeout);
          action();
          check();
        });
      },
    };
  });
}

// Clicks the first visible menu entry whose text is `text` and times until the page headed
// by that text shows rows of data (the page left may have had a table with rows too).
function timeOpen(page, text) {
  return page.evaluate(
    ([title, timeout]) => {
      const entry = [...document.querySelectorAll('button, a, [role="menuitem"], [role="treeitem"]')].find(
        (e) => e.offsetParent !== null && e.textContent.trim() === title,
      );
      if (!entry) throw new Error(`no menu entry "${title}"`);
      const headed = () => [...document.querySelectorAll('h1, [role="heading"]')].some((h) => h.textContent.trim() === title);
      return window.__bench.measure(() => entry.click(), () => headed() && window.__bench.rows().length > 0, timeout);
    },
    [text, wait],
  );
}

// Clicks the element `selector` (in the page) and times until the first row of the listing
// shows something else. The page forbids evaluating strings, so the action is a selector.
function timeRedraw(page, selector) {
  return page.evaluate(
    ([sel, timeout]) => {
      const target = [...document.querySelectorAll(sel)].find((e) => e.offsetParent !== null);
      if (!target) throw new Error(`nothing to click: ${sel}`);
      const before = window.__bench.firstRowText();
      return window.__bench.measure(
        () => target.click(),
        () => {
          const now = window.__bench.firstRowText();
          return now !== '' && now !== before;
        },
        timeout,
      );
    },
    [selector, wait],
  );
}

// Waits until the first row of the listing reads `text`.
async function untilFirstRow(page, text) {
  const end = Date.now() + wait;
  while ((await page.evaluate(() => window.__bench.firstRowText())) !== text) {
    if (Date.now() > end) throw new Error('the listing did not return to its first page');
    await new Promise((r) => setTimeout(r, 50));
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// ---- main ----

async function main() {
  const { launchBrowser, newPage, settle, startServer } = await import('../lib/harness.js');
  const client = builtClient();
  process.env.AVTO_WEB_DIST = client.dir; // the page gets the bundle that is measured
  const results = [];
  let server = null;
  let browser = null;
  try {
    const sizes = bundleSizes(client.dir);
    const gz = sizes.reduce((a, s) => a + s.gzip, 0) / 1024;
    console.log('Client bundle');
    for (const s of sizes) {
      console.log(`  ${s.file.padEnd(14)} ${(s.raw / 1024).toFixed(1).padStart(7)} KB raw  ${(s.gzip / 1024).toFixed(1).padStart(6)} KB gzip`);
    }
    console.log(`  total gzip     ${gz.toFixed(1)} KB (budget ${BUDGET_KB} KB): ${gz <= BUDGET_KB ? 'OK' : 'OVER'}`);
    console.log('');

    const data = resolve(process.env.AVTO_BENCH_DATA || join(root, 'build/bench-data'));
    if (!existsSync(join(data, 'app.db'))) console.log(`Generating the workspace in ${data} (takes minutes)...`);
    server = await startServer(2, { generated: data });
    browser = await launchBrowser();
    const page = await newPage(browser, server);
    await page.goto(`${server.url}/`);
    await page.getByRole('button', { name: 'Автотранспорт', exact: true }).first().waitFor({ timeout: wait });
    await installTimer(page);

    // Opening: from the deadline page to the vehicles page, again and again. The first opening
    // (the workspace's first listing after start) is reported on its own.
    const open = [];
    for (let i = 0; i <= runs; i++) {
      await page.getByRole('button', { name: 'Контроль дат и ТО', exact: true }).locator('visible=true').first().click();
      await page.getByRole('heading', { name: 'Контроль дат и ТО', exact: true }).first().waitFor({ timeout: wait });
      await settle(page);
      open.push(await timeOpen(page, 'АТС и ДСТ'));
    }
    const firstOpen = open.shift();

    // Paging: "Следующая страница" from page 1 each time ("Первая страница" between the
    // measurements, untimed, until page 1 is drawn again).
    await settle(page);
    const firstPage = await page.evaluate(() => window.__bench.firstRowText());
    const paging = [];
    for (let i = 0; i < runs; i++) {
      paging.push(await timeRedraw(page, '[aria-label="Следующая страница"]'));
      await settle(page);
      await page.getByRole('button', { name: 'Первая страница', exact: true }).first().click();
      await untilFirstRow(page, firstPage);
      await settle(page);
    }

    // Sorting: a click on the "Гос. номер" header, which alternates the order.
    const header = await page.evaluate(() => {
      const cells = [...document.querySelectorAll('[role="columnheader"], th')].filter((e) => e.offsetParent !== null);
      const i = cells.findIndex((e) => e.textContent.trim().startsWith('Гос. номер'));
      return i < 0 ? null : `:is([role="columnheader"], th):nth-of-type(${i + 1})`;
    });
    if (!header) throw new Error('no column "Гос. номер"');
    const sorting = [];
    for (let i = 0; i < runs; i++) {
      sorting.push(await timeRedraw(page, header));
      await settle(page);
    }

    if (page.problems.length) console.log(`Problems met on the page:\n  ${page.problems.join('\n  ')}\n`);

    results.push(['Open "АТС и ДСТ" (first)', [firstOpen], TARGET_OPEN_MS]);
    results.push(['Open "АТС и ДСТ"', open, TARGET_OPEN_MS]);
    results.push(['Next page', paging, TARGET_REDRAW_MS]);
    results.push(['Sort by header', sorting, TARGET_REDRAW_MS]);
  } finally {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (client.temp) rmSync(client.dir, { recursive: true, force: true });
  }

  console.log(`Vehicles page, 100 000 cars, headless Chromium (${runs} runs each)`);
  console.log(`  ${'Measurement'.padEnd(28)} ${'median'.padStart(8)} ${'worst'.padStart(8)} ${'target'.padStart(8)}  verdict`);
  for (const [name, xs, target] of results) {
    const med = median(xs);
    const worst = Math.max(...xs);
    console.log(
      `  ${name.padEnd(28)} ${med.toFixed(0).padStart(5)} ms ${worst.toFixed(0).padStart(5)} ms ${String(target).padStart(5)} ms  ${med <= target ? 'OK' : 'SLOW'}`,
    );
  }
}

main().catch((err) => {
  console.error(`client-bench: ${err.stack || err}`);
  process.exit(1);
});
