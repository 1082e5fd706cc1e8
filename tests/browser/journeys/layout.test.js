// Layout in the desktop mode: the vehicles page and a card on a phone-sized screen (390 px)
// keep within the width of the screen, and the light and dark themes switch and are kept
// over a reload.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { settle, shot } from '../lib/harness.js';
import {
  WAIT,
  addRow,
  assertNoProblems,
  card,
  clickReachable,
  eventually,
  field,
  listing,
  openApp,
  openPage,
  rowWith,
  useApp,
  visible,
  withPage,
} from '../lib/app.js';

const env = useApp(2);
const phone = { width: 390, height: 844 };

// How far the page reaches past the right edge of the screen, in CSS pixels.
const overflow = (page) =>
  page.evaluate(() => Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - window.innerWidth);

test('the vehicles page and a card fit a 390 px wide screen', async () => {
  await withPage(
    env,
    'layout-phone',
    async (page) => {
      await openApp(page, env.server);
      await addRow(page, 'cars', {
        regsign: 'О555ОО777',
        model: 'Mercedes-Benz Actros 1845 LS',
        vin: 'WDB96340310123456',
        passorg: 'МОТОТРЭР ГИБДД ГУ МВД России по г. Москве',
      });
      assert.ok((await overflow(page)) <= 2, `the start page is ${await overflow(page)} px too wide`);

      await openPage(page, 'Автотранспорт', 'АТС и ДСТ');
      const table = listing(page);
      const row = rowWith(table, 'О555ОО777');
      await row.waitFor({ timeout: WAIT });
      await settle(page);
      await shot(page, 'layout-phone-vehicles');
      assert.ok((await overflow(page)) <= 2, `the vehicles page is ${await overflow(page)} px too wide`);
      // The toolbar's first action can be reached without scrolling sideways.
      const add = visible(page.getByRole('button', { name: 'Добавить', exact: true }));
      const box = await add.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= phone.width, `"Добавить" at ${JSON.stringify(box)}`);

      await row.dblclick();
      const dlg = card(page);
      await field(dlg, 'Гос. номер').waitFor({ timeout: WAIT });
      await settle(page);
      await shot(page, 'layout-phone-card');
      assert.ok((await overflow(page)) <= 2, `the page with the card is ${await overflow(page)} px too wide`);
      const dialogBox = await dlg.boundingBox();
      assert.ok(dialogBox.x >= -1 && dialogBox.x + dialogBox.width <= phone.width + 1, `the card at ${JSON.stringify(dialogBox)}`);
      // Every control of the card shown (the fields of the open tab, the tabs, the buttons)
      // lies within the screen: nothing is cut off at the side or needs a sideways scroll.
      const outside = await dlg.evaluate((el) =>
        [...el.querySelectorAll('input, select, textarea, button, label, [role="tab"]')]
          .filter((e) => e.checkVisibility({ opacityProperty: true, visibilityProperty: true }))
          .map((e) => ({ e, r: e.getBoundingClientRect() }))
          .filter(({ r }) => r.width > 0 && (r.left < -1 || r.right > window.innerWidth + 1))
          .map(({ e, r }) => `${e.tagName.toLowerCase()} "${(e.labels && e.labels[0] ? e.labels[0].innerText : e.innerText || e.getAttribute('aria-label') || '').trim()}" ${Math.round(r.left)}..${Math.round(r.right)}`),
      );
      assert.deepEqual(outside, [], `controls of the card outside the ${phone.width} px screen`);
      const tabs = await dlg.getByRole('tab').allInnerTexts();
      assert.ok(tabs.map((t) => t.trim()).includes('Фото'), `the card's tabs: ${JSON.stringify(tabs)}`);
      const save = dlg.getByRole('button', { name: 'Сохранить', exact: true });
      await save.scrollIntoViewIfNeeded();
      const saveBox = await save.boundingBox();
      assert.ok(saveBox.x >= 0 && saveBox.x + saveBox.width <= phone.width, `"Сохранить" at ${JSON.stringify(saveBox)}`);
      assertNoProblems(page);
    },
    { viewport: phone },
  );
});

test('the theme switches between light and dark and is kept', async () => {
  await withPage(env, 'layout-theme', async (page) => {
    await openApp(page, env.server);
    await openPage(page, 'Автотранспорт', 'АТС и ДСТ');
    await listing(page).waitFor({ timeout: WAIT });
    await settle(page);
    const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const titles = { light: 'Светлая', dark: 'Тёмная' };
    // Picks a theme in the "Оформление" dialog of the top bar and closes it.
    const choose = async (name) => {
      await clickReachable(page.getByRole('button', { name: 'Оформление', exact: true }), 'the appearance button');
      const look = page.getByRole('dialog', { name: 'Оформление' });
      await look.getByRole('radio', { name: titles[name] }).check();
      await eventually(theme, (t) => t === name, `data-theme after choosing "${titles[name]}"`);
      await look.getByRole('button', { name: 'Закрыть', exact: true }).last().click();
      await look.waitFor({ state: 'detached', timeout: WAIT });
    };

    const start = await theme();
    assert.ok(['light', 'dark'].includes(start), `data-theme "${start}"`);
    const other = start === 'light' ? 'dark' : 'light';
    const startBackground = await background();
    await shot(page, `layout-theme-${start}`);

    await choose(other);
    await settle(page);
    assert.notEqual(await background(), startBackground, 'the colours change with the theme');
    await shot(page, `layout-theme-${other}`);

    await page.reload();
    await listing(page).waitFor({ timeout: WAIT }).catch(() => {});
    assert.equal(await theme(), other, 'the theme is kept over a reload');

    await choose(start);
    await settle(page);
    assertNoProblems(page);
  });
});
