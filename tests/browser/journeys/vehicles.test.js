// The vehicles page ("АТС и ДСТ") in the desktop mode: a clerk adds, edits and deletes a
// vehicle through its card, attaches a photo, filters and sorts the listing, chooses another
// column set that outlives a reload, and downloads the listing as a workbook.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { settle, shot } from '../lib/harness.js';
import {
  WAIT,
  addRow,
  api,
  assertNoProblems,
  card,
  columnTexts,
  confirm,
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
import { makePng, unzip } from '../lib/files.js';

const env = useApp(2);

// Opens the vehicles page on its first page of 25 rows, newest first, without filters (what a
// journey before may have left in the user's stored choices).
async function openVehicles(page) {
  await openApp(page, env.server);
  await api(page, '/api/dbtable', { table: 'cars', page: 1, perpage: 25, filter: [{ column: 'clearfilter' }], sort: 'id', sortdesc: 'desc' });
  await openPage(page, 'Автотранспорт', 'АТС и ДСТ');
  const table = listing(page);
  await table.waitFor({ timeout: WAIT });
  await settle(page);
  return table;
}

function toolbarButton(page, name) {
  return visible(page.getByRole('button', { name, exact: true }));
}

// Types a name into a field that refers to another table and takes the offered row (an
// existing one, or the new row to be made with that name).
async function pickLink(page, input, name) {
  await input.fill(name);
  const option = page.getByRole('option', { name: new RegExp(name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')) });
  await option.first().click({ timeout: WAIT });
}

// The registration signs of the stored vehicles, as the server lists them.
async function storedSigns(page) {
  const answer = await api(page, '/api/dbtable', { table: 'cars', perpage: 500 });
  const col = answer.columns.findIndex((c) => c.name === 'regsign');
  return answer.values.map((v) => v[col]);
}

test('a vehicle is added, edited and deleted through its card', async () => {
  await withPage(env, 'vehicles-card', async (page) => {
    const table = await openVehicles(page);

    // Add: the card of a new row, the plate typed and the model made from a typed name.
    await toolbarButton(page, 'Добавить').click();
    const dlg = card(page);
    await field(dlg, 'Гос. номер').waitFor({ timeout: WAIT });
    await field(dlg, 'Гос. номер').fill('Е101КХ77');
    await pickLink(page, field(dlg, 'Марка / модель'), 'ГАЗель Next');
    await field(dlg, 'VIN').fill('XTH27050000000001');
    await shot(page, 'vehicles-new-card');
    await dlg.getByRole('button', { name: 'Сохранить', exact: true }).click();
    await dlg.waitFor({ state: 'detached', timeout: WAIT });
    const added = rowWith(table, 'Е101КХ77');
    await added.waitFor({ timeout: WAIT });
    assert.match(await added.innerText(), /ГАЗель Next/);
    assert.match(await added.innerText(), /XTH27050000000001/);
    await shot(page, 'vehicles-added');

    // Edit: a double-click opens the card with the stored values; the change is listed.
    await added.dblclick();
    await eventually(() => field(dlg, 'Гос. номер').inputValue(), (v) => v === 'Е101КХ77', 'the plate in the card');
    assert.equal(await field(dlg, 'Марка / модель').inputValue(), 'ГАЗель Next');
    await field(dlg, 'Гос. номер').fill('Е102КХ77');
    await dlg.getByRole('button', { name: 'Сохранить', exact: true }).click();
    await dlg.waitFor({ state: 'detached', timeout: WAIT });
    await rowWith(table, 'Е102КХ77').waitFor({ timeout: WAIT });
    assert.equal(await rowWith(table, 'Е101КХ77').count(), 0);
    await shot(page, 'vehicles-edited');

    // Enter opens the selected row too; leaving with "Отмена" keeps the stored values.
    await rowWith(table, 'Е102КХ77').click();
    await page.keyboard.press('Enter');
    await eventually(() => field(dlg, 'Гос. номер').inputValue(), (v) => v === 'Е102КХ77', 'the plate in the card');
    await field(dlg, 'Гос. номер').fill('Е999КХ77');
    await dlg.getByRole('button', { name: 'Отмена', exact: true }).click();
    await confirm(page, /^(Закрыть без сохранения|Да)$/);
    await dlg.waitFor({ state: 'detached', timeout: WAIT });
    assert.equal(await rowWith(table, 'Е999КХ77').count(), 0);
    assert.deepEqual(await storedSigns(page), ['Е102КХ77']);

    // Delete: the key asks first; "Отмена" keeps the row, agreeing removes it.
    await rowWith(table, 'Е102КХ77').click();
    await page.keyboard.press('Delete');
    const ask = page.getByRole('alertdialog').or(page.getByRole('dialog')).last();
    await ask.waitFor({ timeout: WAIT });
    await shot(page, 'vehicles-delete-confirm');
    await ask.getByRole('button', { name: 'Отмена', exact: true }).click();
    await ask.waitFor({ state: 'detached', timeout: WAIT });
    assert.equal(await rowWith(table, 'Е102КХ77').count(), 1);
    await rowWith(table, 'Е102КХ77').click();
    await page.keyboard.press('Delete');
    await confirm(page);
    await rowWith(table, 'Е102КХ77').waitFor({ state: 'detached', timeout: WAIT });
    assert.deepEqual(await storedSigns(page), []);
    await shot(page, 'vehicles-deleted');
    assertNoProblems(page);
  });
});

test('a photo attached in the card is shown as a picture', async () => {
  await withPage(env, 'vehicles-photo', async (page) => {
    await openApp(page, env.server);
    await addRow(page, 'cars', { regsign: 'Ф001ТО77', model: 'Лада Ларгус' });
    const table = await openVehicles(page);

    await rowWith(table, 'Ф001ТО77').dblclick();
    const dlg = card(page);
    await dlg.getByRole('tab', { name: 'Фото', exact: true }).click();
    await dlg.locator('input[type="file"]').first().setInputFiles({ name: 'car.png', mimeType: 'image/png', buffer: makePng(320, 200) });
    const picture = async () =>
      dlg.locator('img').evaluateAll((imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length);
    await eventually(picture, (n) => n > 0, 'a drawn preview of the chosen picture');
    await dlg.getByRole('button', { name: 'Сохранить', exact: true }).click();
    await dlg.waitFor({ state: 'detached', timeout: WAIT });

    // Opened again, the picture comes from the server.
    await rowWith(table, 'Ф001ТО77').dblclick();
    await dlg.getByRole('tab', { name: 'Фото', exact: true }).click();
    await eventually(picture, (n) => n > 0, 'the stored picture drawn in the card');
    const sources = await dlg.locator('img').evaluateAll((imgs) => imgs.map((i) => i.currentSrc));
    assert.ok(
      sources.some((s) => s.startsWith(env.server.url)),
      `the picture is served by the program: ${JSON.stringify(sources)}`,
    );
    await shot(page, 'vehicles-photo');
    await dlg.getByRole('button', { name: 'Отмена', exact: true }).click();
    await dlg.waitFor({ state: 'detached', timeout: WAIT });
    assertNoProblems(page);
  });
});

test('the listing filters by a text column and sorts by a header, both ways', async () => {
  await withPage(env, 'vehicles-filter', async (page) => {
    await openApp(page, env.server);
    for (const [regsign, model] of [
      ['К300МН50', 'ПАЗ 3205'],
      ['А100МН50', 'КамАЗ 65115'],
      ['В200ОР77', 'ЛиАЗ 5292'],
      ['М400МН50', 'ГАЗ 3307'],
    ]) {
      await addRow(page, 'cars', { regsign, model });
    }
    const table = await openVehicles(page);

    // Filter "Гос. номер" by the part "МН50": only the three vehicles of that series stay.
    await toolbarButton(page, 'Фильтр').click();
    const panel = page.getByRole('region', { name: 'Фильтр' });
    await visible(page.getByRole('button', { name: 'Новое условие' })).click();
    await visible(panel.getByLabel('Колонка', { exact: true })).selectOption({ label: 'Гос. номер' });
    const ops = await visible(panel.getByLabel('Сравнение', { exact: true })).locator('option').allInnerTexts();
    const contains = ops.find((o) => /содерж/i.test(o));
    assert.ok(contains, `a "contains" comparison among ${JSON.stringify(ops)}`);
    await visible(panel.getByLabel('Сравнение', { exact: true })).selectOption({ label: contains });
    await visible(panel.getByLabel('Значение', { exact: true })).fill('мн50');
    await visible(panel.getByLabel('Значение', { exact: true })).press('Enter');
    const signs = () => columnTexts(table, 'Гос. номер');
    await eventually(signs, (s) => s.length === 3 && s.every((x) => x.endsWith('МН50')), 'the filtered plates');
    await shot(page, 'vehicles-filtered');

    // Sort by the plate: ascending, then descending.
    const header = table.getByRole('columnheader', { name: 'Гос. номер', exact: true });
    await header.click();
    await eventually(() => header.getAttribute('aria-sort'), (v) => v === 'ascending', 'the ascending mark');
    await eventually(signs, (s) => s.join() === 'А100МН50,К300МН50,М400МН50', 'the ascending order');
    await header.click();
    await eventually(() => header.getAttribute('aria-sort'), (v) => v === 'descending', 'the descending mark');
    await eventually(signs, (s) => s.join() === 'М400МН50,К300МН50,А100МН50', 'the descending order');
    await shot(page, 'vehicles-sorted');

    // Without the filter the fourth vehicle is back.
    await visible(page.getByRole('button', { name: 'Сбросить фильтры' })).click();
    await eventually(signs, (s) => ['А100МН50', 'В200ОР77', 'К300МН50', 'М400МН50'].every((x) => s.includes(x)), 'all plates');
    assertNoProblems(page);
  });
});

test('the chosen column set is kept over a reload', async () => {
  await withPage(env, 'vehicles-sets', async (page) => {
    let table = await openVehicles(page);
    const sets = visible(page.getByLabel('Набор колонок', { exact: true }));
    const titles = () => table.getByRole('columnheader').allInnerTexts();
    assert.ok((await titles()).map((t) => t.trim()).includes('Год выпуска'));

    await sets.selectOption({ label: 'Регистрация' });
    await eventually(titles, (t) => t.map((x) => x.trim()).includes('Собственник') && !t.map((x) => x.trim()).includes('Год выпуска'), 'the columns of "Регистрация"');
    await settle(page);
    await shot(page, 'vehicles-set-chosen');

    await page.reload();
    table = await openVehicles(page);
    await eventually(titles, (t) => t.map((x) => x.trim()).includes('Собственник'), 'the columns of "Регистрация" after a reload');
    // The chooser shows the set once the page's sets have come (beside the listing, which may
    // answer first).
    const chosen = () => sets.evaluate((s) => (s.selectedIndex >= 0 ? s.options[s.selectedIndex].textContent.trim() : ''));
    assert.equal(await eventually(chosen, (c) => c === 'Регистрация', 'the chooser showing "Регистрация"'), 'Регистрация');
    await shot(page, 'vehicles-set-kept');

    // Back to the first set, as the other journeys expect.
    await sets.selectOption({ label: 'Пасп. данные' });
    await eventually(titles, (t) => t.map((x) => x.trim()).includes('Год выпуска'), 'the columns of "Пасп. данные"');
    await settle(page);
    assertNoProblems(page);
  });
});

test('the listing downloads as an Excel workbook with its rows', async () => {
  await withPage(env, 'vehicles-export', async (page) => {
    await openApp(page, env.server);
    await addRow(page, 'cars', { regsign: 'Х777ХХ99', model: 'УАЗ Патриот' });
    const table = await openVehicles(page);
    await rowWith(table, 'Х777ХХ99').waitFor({ timeout: WAIT });

    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: WAIT }),
      toolbarButton(page, 'Выгрузить в Excel').click(),
    ]);
    const file = readFileSync(await download.path());
    assert.equal(file.subarray(0, 2).toString('latin1'), 'PK', `a ZIP file, not "${file.subarray(0, 40).toString()}"`);
    assert.ok(file.length > 2000 && file.length < 5e6, `size ${file.length}`);
    assert.match(download.suggestedFilename(), /\.xlsx$/);
    const parts = unzip(file);
    const text = [...parts].filter(([name]) => name.startsWith('xl/')).map(([, b]) => b.toString('utf8')).join('\n');
    assert.ok(text.includes('Х777ХХ99'), 'the workbook holds the listed plate');
    assert.ok(text.includes('Гос. номер'), 'the workbook holds the column titles');
    await shot(page, 'vehicles-exported');
    assertNoProblems(page);
  });
});
