// Steps of the journeys that many files share: a server and browser per test file, a page per
// test that is closed (with a screenshot when the test failed), moving through the menus,
// signing in and up, the listing and card of the screens, confirming, and calls of the API
// from inside the page. Selectors go by role and label text, the way a person finds things.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { launchBrowser, newPage, shot, startServer } from './harness.js';

// Generous: the machine is shared and a page may be slow to come up under load.
export const WAIT = 30000;

// Starts a server in `mode` and a browser before the file's tests and stops both after them.
// The returned object gets `server` and `browser` once they are up.
export function useApp(mode, options = {}) {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer(mode, options);
    env.browser = await launchBrowser();
  });
  after(async () => {
    try {
      if (env.browser) await env.browser.close();
    } finally {
      if (env.server) await env.server.stop();
    }
  });
  return env;
}

// Runs `fn` with a new page (own cookies) and closes it afterwards. A failing step leaves a
// screenshot NAME-failed beside the others, so the state the page was in can be seen.
export async function withPage(env, name, fn, options = {}) {
  const page = await newPage(env.browser, env.server, options);
  try {
    return await fn(page);
  } catch (err) {
    await shot(page, `${name}-failed`).catch(() => {});
    // What the page met on the way often explains a step that failed.
    if (page.problems.length && err instanceof Error) err.message += `\nthe page had problems:\n${page.problems.join('\n')}`;
    throw err;
  } finally {
    await page.context().close();
  }
}

// Asserts that the page met nothing wrong: no console error, no exception, no 5xx answer and
// nothing fetched from outside the program.
export function assertNoProblems(page) {
  assert.deepEqual(page.problems, [], `the page had problems:\n${page.problems.join('\n')}`);
}

// The first visible element of a locator: the same button may exist twice (the side menu and
// the tiles of a module's start page, or a menu hidden at a narrow width).
export function visible(locator) {
  return locator.locator('visible=true').first();
}

// Opens the application page at `path` ("" or a workspace prefix "/wsN") and waits until the
// modules are drawn.
export async function openApp(page, server, path = '') {
  await page.goto(pageUrl(server, path));
  await waitForApp(page);
}

// The address of the page at `path`, as the program itself links it: "/" or "/wsN".
export function pageUrl(server, path = '') {
  return `${server.url}${path || '/'}`;
}

// Waits until the application page has drawn its module bar.
export async function waitForApp(page) {
  await page.getByRole('button', { name: 'Автотранспорт', exact: true }).first().waitFor({ state: 'attached', timeout: WAIT });
}

// The first element of `locator` that a person can reach: visible and not pushed off the
// screen sideways (a side menu slid out of view at a narrow width), or null.
export async function reachable(locator) {
  const page = locator.page();
  const width = page.viewportSize().width;
  for (const el of await locator.locator('visible=true').all()) {
    const box = await el.boundingBox();
    if (box && box.x + box.width > 1 && box.x < width - 1) return el;
  }
  return null;
}

// Clicks the first reachable element of `locator`, waiting for one to come.
export async function clickReachable(locator, what = String(locator), timeout = WAIT) {
  const el = await eventually(() => reachable(locator), (x) => x !== null, `a reachable ${what}`, timeout);
  await el.click();
}

// Opens module `moduleTitle` and its page `pageTitle` through the menus and waits for the page
// heading. At a narrow width the side menu sits behind the menu button, which is pressed first
// when the entry cannot be reached.
export async function openPage(page, moduleTitle, pageTitle) {
  await clickReachable(page.getByRole('button', { name: moduleTitle, exact: true }), `module "${moduleTitle}"`);
  const entry = page.getByRole('button', { name: pageTitle, exact: true }).or(page.getByRole('link', { name: pageTitle, exact: true }));
  await entry.first().waitFor({ state: 'attached', timeout: WAIT });
  if (!(await reachable(entry))) {
    await clickReachable(page.getByRole('button', { name: 'Меню', exact: true }), 'menu button');
  }
  await clickReachable(entry, `menu entry "${pageTitle}"`);
  await pageHeading(page, pageTitle).waitFor({ timeout: WAIT });
}

// The heading of the page titled `title`.
export function pageHeading(page, title) {
  return visible(page.getByRole('heading', { name: title, exact: true }));
}

// The listing of the current page: a table or grid.
export function listing(page) {
  return visible(page.getByRole('table').or(page.getByRole('grid')));
}

// The rows of data of a listing (not its header row).
export function dataRows(table) {
  return table.getByRole('row').filter({ has: table.page().getByRole('cell').or(table.page().getByRole('gridcell')) });
}

// The row of a listing that shows `text` in one of its cells.
export function rowWith(table, text) {
  return dataRows(table).filter({ hasText: text });
}

// The texts of the cells in the column titled `title`, from top to bottom, read at one moment
// (the listing may be redrawn between two reads of the page).
export async function columnTexts(table, title) {
  const got = await table.evaluate((el, want) => {
    const text = (e) => e.innerText.trim();
    const headers = [...el.querySelectorAll('[role="columnheader"], th')].map(text);
    const index = headers.indexOf(want);
    if (index < 0) return { headers };
    const rows = [...el.querySelectorAll('tr, [role="row"]')]
      .map((r) => [...r.querySelectorAll('td, [role="cell"], [role="gridcell"]')])
      .filter((cells) => cells.length);
    return { values: rows.map((cells) => (cells[index] ? text(cells[index]) : '')) };
  }, title);
  assert.ok(got.values, `no column "${title}" among ${JSON.stringify(got.headers)}`);
  return got.values;
}

// Waits until `fn` (async, answering a value) gives something `ok` accepts; answers the value.
export async function eventually(fn, ok, what, timeout = WAIT) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (ok(last)) return last;
    if (Date.now() > end) assert.fail(`${what}: still ${JSON.stringify(last)} after ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The open card: a dialog with a heading. With a confirmation open above it, the first one.
export function card(page) {
  return page.getByRole('dialog').first();
}

// Answers the confirmation on top with its button `answer` (by default "Удалить" or "Да")
// and waits until it has gone.
export async function confirm(page, answer = /^(Удалить|Да)$/) {
  const box = page.getByRole('alertdialog').or(page.getByRole('dialog')).last();
  await box.waitFor({ timeout: WAIT });
  const name = typeof answer === 'string' ? { name: answer, exact: true } : { name: answer };
  const count = await page.getByRole('alertdialog').or(page.getByRole('dialog')).count();
  await box.getByRole('button', name).first().click();
  await eventually(() => page.getByRole('alertdialog').or(page.getByRole('dialog')).count(), (n) => n < count, 'the confirmation to close');
}

// The input of a card captioned `caption` (by its label or aria-label).
export function field(scope, caption) {
  return visible(scope.getByLabel(caption, { exact: true }));
}

// The address prefix of the application page: "/wsN" in the service mode, else "".
export async function appPath(page) {
  return page.evaluate(() => {
    const m = /^\/ws[0-9a-z]+/i.exec(window.location.pathname);
    return m ? m[0] : '';
  });
}

// Posts `body` to the API route `url` with the page's own axios and cookies (the API has no
// workspace prefix: the server takes the workspace from the signed-in user). Fails the test
// when the answer carries an error.
export async function api(page, url, body = {}) {
  const answer = await page.evaluate(async ([u, b]) => (await window.axios.post(u, b)).data, [url, body]);
  assert.ok(!answer || !answer.error, `${url}: ${answer && answer.error}`);
  return answer;
}

// Inserts a row through the update endpoint; answers its id.
export async function addRow(page, table, values) {
  const answer = await api(page, '/api/dbupdate', { table, id: '', values });
  return Number(answer.id);
}

// A date `days` from today as the client shows it: DD.MM.YYYY.
export function dayText(days) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`;
}

// The sign-in form: fills "Логин" and "Пароль" and presses "Войти". Does not wait for the
// outcome.
export async function submitSignIn(page, login, password) {
  await page.getByLabel('Логин', { exact: true }).fill(login);
  await page.getByLabel('Пароль', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Войти', exact: true }).click();
}

// Signs in on the page at `path` of the server and waits for the application.
export async function signIn(page, server, login, password, path = '') {
  await page.goto(pageUrl(server, path));
  await submitSignIn(page, login, password);
  await waitForApp(page);
}

// Registers a new workspace on the service's front page (mode 0) and waits for the
// application in it; answers the workspace's address prefix.
export async function signUp(page, server, login, password) {
  await page.goto(`${server.url}/`);
  await page.getByRole('button', { name: 'Регистрация', exact: true }).click();
  await page.getByLabel('Логин', { exact: true }).fill(login);
  await page.getByLabel('Пароль', { exact: true }).fill(password);
  await page.getByLabel('Повторите пароль', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Зарегистрироваться', exact: true }).click();
  await waitForApp(page);
  return appPath(page);
}

// The pages of every module as the server lists them for the signed-in user:
// [{ module: title, pages: [title, ...], account }], in menu order, hidden entries left out.
// `account` marks a module that is not in the module bar but opened from the account menu.
export async function menuPages(page) {
  const answer = await api(page, '/api/app', {});
  const out = [];
  const walk = (items, into) => {
    for (const item of items || []) {
      if (item.children && item.children.length) walk(item.children, into);
      else if (!item.hidden && item.module) into.push(item.title);
    }
  };
  for (const mod of answer.modules || []) {
    const top = (mod.menu || [])[0];
    const pages = [];
    walk(mod.menu, pages);
    if (!mod.visible && !pages.length) continue;
    out.push({ module: top && !top.module ? top.title : mod.name, pages, account: !mod.visible });
  }
  return out;
}

// Opens page `pageTitle` of a module reached from the account menu (the button showing the
// signed-in `login`), and waits for its heading.
export async function openAccountPage(page, login, moduleTitle, pageTitle) {
  await clickReachable(page.getByRole('button', { name: login, exact: true }), 'the account button');
  await page.getByRole('menuitem', { name: moduleTitle, exact: true }).click();
  await clickReachable(
    page.getByRole('button', { name: pageTitle, exact: true }).or(page.getByRole('link', { name: pageTitle, exact: true })),
    `entry "${pageTitle}"`,
  );
  await pageHeading(page, pageTitle).waitFor({ timeout: WAIT });
}
