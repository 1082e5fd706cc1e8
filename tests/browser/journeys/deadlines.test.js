// The page "Контроль дат и ТО" in the desktop mode: registrations, policies and inspections
// that ran out or run out within 30 days are listed, each naming its vehicle with the date and
// the days left in cells of their own; later dates and renewed policies are not; planned
// maintenance due soon is listed on the second tab.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { settle, shot } from '../lib/harness.js';
import {
  WAIT,
  addRow,
  api,
  assertNoProblems,
  dataRows,
  dayText,
  listing,
  openApp,
  openPage,
  rowWith,
  useApp,
  withPage,
} from '../lib/app.js';

const env = useApp(2);

// The cells of `row` by the titles of the listing's column headers.
async function cellsByTitle(table, row) {
  const titles = (await table.getByRole('columnheader').allInnerTexts()).map((t) => t.trim());
  const cells = (await row.getByRole('cell').or(row.getByRole('gridcell')).allInnerTexts()).map((t) => t.trim());
  return Object.fromEntries(titles.map((t, i) => [t, cells[i]]));
}

// Reads a days-left cell: "-5", "−5" (a typographic minus) or "5".
const days = (text) => Number(String(text).replace('−', '-').replace(/[^\d-]/g, ''));

test('overdue and near deadlines are listed with their dates and days left', async () => {
  await withPage(env, 'deadlines-date', async (page) => {
    await openApp(page, env.server);
    const car = (regsign, model, extra = {}) => addRow(page, 'cars', { regsign, model, ...extra });
    await car('Д100РР77', 'ПАЗ 3205', { regend: dayText(-5) }); // registration ran out
    await car('Д200РР77', 'КамАЗ 65115', { licend: dayText(10) }); // licence runs out soon
    const insured = await car('Д300РР77', 'ЛиАЗ 5292');
    await addRow(page, 'insurance', { car: insured, insuretype: 1, number: 'ХХХ0001', start: dayText(-362), end: dayText(3) });
    const inspected = await car('Д400РР77', 'ГАЗ 3307');
    await addRow(page, 'techinsp', { car: inspected, techinsptype: 1, number: 'ДК-0001', start: dayText(-366), end: dayText(-1) });
    // Not due: a registration far ahead, and a renewed policy.
    const later = await car('Д500РР77', 'УАЗ 3909', { regend: dayText(45) });
    await addRow(page, 'insurance', { car: later, insuretype: 2, number: 'ХХХ0002', start: dayText(-363), end: dayText(2), renew: true });

    // What the server says is due; the page must show each of these.
    const due = (await api(page, '/avto/controldate', { type: 0, action: 0 })).list;
    const want = {
      Д100РР77: -5,
      Д200РР77: 10,
      Д300РР77: 3,
      Д400РР77: -1,
    };
    for (const [sign, offset] of Object.entries(want)) {
      const entry = due.find((e) => e.name.startsWith(sign));
      assert.ok(entry, `${sign} is due: ${JSON.stringify(due)}`);
      assert.equal(entry.date, dayText(offset));
      assert.ok(Math.abs(entry.day - offset) <= 1, `${sign}: ${entry.day} days left, ${offset} expected`);
    }

    await openPage(page, 'Автотранспорт', 'Контроль дат и ТО');
    const table = listing(page);
    await rowWith(table, 'Д100РР77').waitFor({ timeout: WAIT });
    await settle(page);
    for (const sign of Object.keys(want)) {
      const entry = due.find((e) => e.name.startsWith(sign));
      const row = rowWith(table, sign);
      assert.equal(await row.count(), 1, `one row for ${sign}`);
      const cells = Object.values(await cellsByTitle(table, row));
      assert.ok(cells.some((c) => c.includes(sign)), `${sign} named in a cell: ${JSON.stringify(cells)}`);
      assert.ok(cells.includes(entry.date), `${sign}: the date ${entry.date} in a cell of its own: ${JSON.stringify(cells)}`);
      assert.ok(
        cells.some((c) => c !== entry.date && /^[-−]?\d+$/.test(c) && days(c) === entry.day),
        `${sign}: ${entry.day} days left in a cell of its own: ${JSON.stringify(cells)}`,
      );
    }
    assert.equal(await rowWith(table, 'Д500РР77').count(), 0, 'nothing of the vehicle whose dates are far or renewed');
    assert.equal(await dataRows(table).count(), due.length);

    // Listed by date: the overdue registration first.
    const first = await dataRows(table).first().innerText();
    assert.match(first, /Д100РР77/);
    await shot(page, 'deadlines-date');
    assertNoProblems(page);
  });
});

test('maintenance planned within the month is listed on its tab', async () => {
  await withPage(env, 'deadlines-maintenance', async (page) => {
    await openApp(page, env.server);
    const car = await addRow(page, 'cars', { regsign: 'Т700ОО77', model: 'МАЗ 5440', odometer: '120000' });
    const work = await addRow(page, 'reglament', { name: 'ТО-2 двигателя', period: 12, odometer: 30000 });
    await addRow(page, 'planto', { car, reglament: work, start: dayText(5), odometer: 121000 });
    const far = await addRow(page, 'cars', { regsign: 'Т800ОО77', model: 'МАЗ 5440' });
    await addRow(page, 'planto', { car: far, reglament: work, start: dayText(90) });

    await openPage(page, 'Автотранспорт', 'Контроль дат и ТО');
    await page.getByRole('tab', { name: /Техобслуживание/ }).click();
    const table = listing(page);
    const row = rowWith(table, 'Т700ОО77');
    await row.waitFor({ timeout: WAIT });
    await settle(page);
    const cells = await cellsByTitle(table, row);
    const values = Object.values(cells);
    assert.ok(values.some((c) => c.includes('ТО-2 двигателя')), `the work named: ${JSON.stringify(cells)}`);
    assert.ok(values.includes(dayText(5)), `the planned date in a cell: ${JSON.stringify(cells)}`);
    assert.ok(values.some((c) => /^\d+$/.test(c) && Math.abs(days(c) - 5) <= 1), `5 days left in a cell: ${JSON.stringify(cells)}`);
    assert.equal(await rowWith(table, 'Т800ОО77').count(), 0, 'a plan three months ahead without mileage is not due');
    await shot(page, 'deadlines-maintenance');
    assertNoProblems(page);
  });
});
