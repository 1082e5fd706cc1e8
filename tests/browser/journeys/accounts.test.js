// Accounts where people sign in. The single workspace (mode 1): the first start makes the
// administrator from what is typed, the administrator adds a user whose generated password is
// shown once, and that user signs in with it in another browser. The service (mode 0): a
// sign-up makes a workspace and lands in it, logout returns to the sign-in page, and a wrong
// password is refused in Russian.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, newPage, settle, shot, startServer } from '../lib/harness.js';
import {
  WAIT,
  appPath,
  assertNoProblems,
  card,
  listing,
  openPage,
  pageUrl,
  rowWith,
  signIn,
  signUp,
  submitSignIn,
  visible,
  waitForApp,
} from '../lib/app.js';

// Starts a server in `mode` and a browser for one test; `fn` gets both and may open pages.
async function withServer(mode, name, fn) {
  const server = await startServer(mode);
  const browser = await launchBrowser();
  const pages = [];
  const open = async () => {
    const page = await newPage(browser, server);
    pages.push(page);
    return page;
  };
  try {
    await fn({ server, open });
  } catch (err) {
    for (const [i, page] of pages.entries()) await shot(page, `${name}-failed-${i + 1}`).catch(() => {});
    throw err;
  } finally {
    await browser.close();
    await server.stop();
  }
}

// The account menu (the button showing the signed-in login) and its "Выйти".
async function logout(page, login) {
  await visible(page.getByRole('button', { name: login })).click();
  await page.getByRole('menuitem', { name: 'Выйти' }).click();
}

test('single workspace: the first start makes the admin, who adds a user that signs in', async () => {
  await withServer(1, 'accounts-single', async ({ server, open }) => {
    const admin = await open();
    await admin.goto(`${server.url}/`);
    await admin.getByRole('heading', { name: 'Первый запуск' }).waitFor({ timeout: WAIT });
    await shot(admin, 'accounts-first-start');
    // A password shorter than six characters is refused before anything is made.
    await submitSignIn(admin, 'chief', '12345');
    await admin.getByRole('alert').filter({ hasText: '6 символов' }).waitFor({ timeout: WAIT });
    await submitSignIn(admin, 'chief', 'chief-pass-1');
    await waitForApp(admin);
    await visible(admin.getByRole('button', { name: 'chief' })).waitFor({ timeout: WAIT });

    await openPage(admin, 'Администрирование', 'Пользователи');
    await visible(admin.getByRole('button', { name: 'Добавить', exact: true })).click();
    const dlg = card(admin);
    // By accessible name: the mark of a required field is hidden from it.
    await dlg.getByRole('textbox', { name: 'Логин', exact: true }).fill('driver.petrov');
    await dlg.getByRole('textbox', { name: 'ФИО', exact: true }).fill('Петров Иван Сергеевич');
    const group = dlg.getByRole('combobox', { name: 'Группа', exact: true });
    const groups = await group.locator('option').allInnerTexts();
    assert.ok(groups.length > 1, `groups offered: ${JSON.stringify(groups)}`);
    await group.selectOption({ index: 1 });
    await dlg.getByRole('button', { name: 'Сохранить', exact: true }).click();

    const shown = admin.getByRole('dialog', { name: 'Пользователь создан' });
    const secret = shown.getByLabel('Сгенерированный пароль');
    await secret.waitFor({ timeout: WAIT });
    const password = (await secret.inputValue()).trim();
    assert.ok(password.length >= 6, `generated password "${password}"`);
    await shot(admin, 'accounts-password-shown');
    await shown.getByRole('button', { name: 'Готово', exact: true }).click();
    await shown.waitFor({ state: 'detached', timeout: WAIT });
    await rowWith(listing(admin), 'driver.petrov').waitFor({ timeout: WAIT });
    await settle(admin);
    await shot(admin, 'accounts-user-listed');

    // Another browser context (no cookies of the admin) signs in as the new user.
    const user = await open();
    await signIn(user, server, 'driver.petrov', password);
    await visible(user.getByRole('button', { name: 'driver.petrov' })).waitFor({ timeout: WAIT });
    await openPage(user, 'Автотранспорт', 'АТС и ДСТ');
    await listing(user).waitFor({ timeout: WAIT });
    await settle(user);
    await shot(user, 'accounts-user-signed-in');

    assertNoProblems(admin);
    assertNoProblems(user);
  });
});

test('service: sign-up makes a workspace, logout leaves it, a wrong password is refused', async () => {
  await withServer(0, 'accounts-service', async ({ server, open }) => {
    const page = await open();
    const path = await signUp(page, server, 'fleet.owner', 'owner-pass-1');
    assert.match(path, /^\/ws[0-9a-z]+$/, `the workspace address ${page.url()}`);
    await visible(page.getByRole('button', { name: 'fleet.owner' })).waitFor({ timeout: WAIT });
    await settle(page);
    await shot(page, 'accounts-signed-up');

    await logout(page, 'fleet.owner');
    await page.getByRole('button', { name: 'Войти', exact: true }).waitFor({ timeout: WAIT });
    await page.getByLabel('Логин', { exact: true }).waitFor({ timeout: WAIT });
    await shot(page, 'accounts-logged-out');

    // The workspace's own sign-in page: a wrong password is refused with a Russian message
    // and the page stays; the right one enters.
    await page.goto(pageUrl(server, path));
    await submitSignIn(page, 'fleet.owner', 'not-the-password');
    const refusal = page.getByRole('alert');
    await refusal.waitFor({ timeout: WAIT });
    assert.match(await refusal.innerText(), /неверный логин или пароль/i);
    await shot(page, 'accounts-wrong-password');
    await submitSignIn(page, 'fleet.owner', 'owner-pass-1');
    await waitForApp(page);
    assert.equal(await appPath(page), path);

    // The login is taken now: a second sign-up with it is refused and makes nothing.
    const other = await open();
    await other.goto(`${server.url}/`);
    await other.getByRole('button', { name: 'Регистрация', exact: true }).click();
    await other.getByLabel('Логин', { exact: true }).fill('fleet.owner');
    await other.getByLabel('Пароль', { exact: true }).fill('owner-pass-2');
    await other.getByLabel('Повторите пароль', { exact: true }).fill('owner-pass-2');
    await other.getByRole('button', { name: 'Зарегистрироваться', exact: true }).click();
    const taken = other.getByRole('alert');
    await taken.waitFor({ timeout: WAIT });
    assert.match(await taken.innerText(), /fleet\.owner.*уже существует/);
    assert.equal(new URL(other.url()).pathname, '/');

    assertNoProblems(page);
    assertNoProblems(other);
  });
});
