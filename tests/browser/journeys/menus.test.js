// Every page of every module's menu (and of the account menu) opens without a console error,
// an exception or a failed answer, in each run mode: the desktop mode (signed in as the admin by itself), the single
// workspace (the first start makes the admin) and the service (a sign-up makes a workspace).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, newPage, settle, shot, startServer } from '../lib/harness.js';
import { assertNoProblems, menuPages, openAccountPage, openApp, openPage, signIn, signUp } from '../lib/app.js';

const fleetPages = ['Контроль дат и ТО', 'АТС и ДСТ', 'Журнал ТО', 'Водители', 'Страхование', 'Штрафы', 'Техосмотр', 'Документы', 'Справочники'];

// How each mode is entered, the login shown, and whether it has accounts to manage and a
// profile (pages of the account menu).
const modes = [
  { mode: 2, name: 'desktop', login: 'admin', enter: (page, server) => openApp(page, server), accounts: false },
  { mode: 1, name: 'single', login: 'chief', enter: (page, server) => signIn(page, server, 'chief', 'chief-pass-1'), accounts: true },
  { mode: 0, name: 'service', login: 'owner', enter: (page, server) => signUp(page, server, 'owner', 'owner-pass-1'), accounts: true },
];

for (const m of modes) {
  test(`every menu page opens in the ${m.name} mode (${m.mode})`, async () => {
    const server = await startServer(m.mode);
    const browser = await launchBrowser();
    try {
      const page = await newPage(browser, server);
      try {
        await m.enter(page, server);
        const menu = await menuPages(page);
        const titles = menu.filter((x) => !x.account).map((x) => x.module);
        for (const want of ['Автотранспорт', 'Персонал', 'Организация', 'Администрирование']) {
          assert.ok(titles.includes(want), `module "${want}" missing from ${JSON.stringify(titles)}`);
        }
        assert.deepEqual(menu.find((x) => x.module === 'Автотранспорт').pages, fleetPages);
        const admin = menu.find((x) => x.module === 'Администрирование').pages;
        assert.equal(admin.includes('Пользователи'), m.accounts, `admin pages ${JSON.stringify(admin)}`);
        assert.ok(admin.includes('База данных'), `admin pages ${JSON.stringify(admin)}`);
        const profile = menu.find((x) => x.account && x.module === 'Профиль');
        assert.equal(!!profile, m.accounts, `the profile in the account menu: ${JSON.stringify(menu)}`);

        for (const mod of menu) {
          for (const title of mod.pages) {
            if (mod.account) await openAccountPage(page, m.login, mod.module, title);
            else await openPage(page, mod.module, title);
            await settle(page);
            // Every tab of the page (lists of several tables, the parts of a page) as well;
            // they draw the same in every mode, so the desktop mode walks them.
            const tabs = m.mode === 2 ? await page.getByRole('main').getByRole('tab').all() : [];
            for (const tab of tabs.slice(1)) {
              await tab.click();
              await settle(page);
            }
            if (m.mode === 2) await shot(page, `menus-${mod.module}-${title}`);
            assert.deepEqual(page.problems, [], `${mod.module} / ${title}:\n${page.problems.join('\n')}`);
          }
        }
        await shot(page, `menus-${m.name}-last`);
        assertNoProblems(page);
      } catch (err) {
        await shot(page, `menus-${m.name}-failed`).catch(() => {});
        throw err;
      }
    } finally {
      await browser.close();
      await server.stop();
    }
  });
}
