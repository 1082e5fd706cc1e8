// The page "База данных" in the desktop mode: the whole workspace is exported as a ZIP archive
// and downloaded; after rows are added and removed, importing that archive puts the data back
// as it was when exported.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { settle, shot } from '../lib/harness.js';
import {
  WAIT,
  addRow,
  api,
  assertNoProblems,
  confirm,
  listing,
  openApp,
  openPage,
  rowWith,
  useApp,
  visible,
  withPage,
} from '../lib/app.js';
import { unzip } from '../lib/files.js';

const env = useApp(2);

async function storedSigns(page) {
  const answer = await api(page, '/api/dbtable', { table: 'cars', perpage: 500 });
  const col = answer.columns.findIndex((c) => c.name === 'regsign');
  return answer.values.map((v) => v[col]).sort();
}

// The downloaded archive is kept under its offered name, as a person would save it.
let folder;
before(() => {
  folder = mkdtempSync(join(tmpdir(), 'avto-archive-'));
});
after(() => rmSync(folder, { recursive: true, force: true }));

test('an exported archive imported back restores the data of its time', async () => {
  await withPage(env, 'database-archive', async (page) => {
    await openApp(page, env.server);
    const kept = await addRow(page, 'cars', { regsign: 'Б001ББ01', model: 'ПАЗ 3205' });
    await addRow(page, 'cars', { regsign: 'Б003ББ03', model: 'КамАЗ 65115' });
    const before = await storedSigns(page);
    assert.deepEqual(before, ['Б001ББ01', 'Б003ББ03']);

    // Export: the archive is made in the background, then offered for download.
    await openPage(page, 'Администрирование', 'База данных');
    await visible(page.getByRole('button', { name: 'Создать архив' })).click();
    const get = visible(page.getByRole('link', { name: 'Скачать архив' }).or(page.getByRole('button', { name: 'Скачать архив' })));
    await get.waitFor({ timeout: 60000 });
    await shot(page, 'database-exported');
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: WAIT }), get.click()]);
    const archivePath = join(folder, download.suggestedFilename());
    await download.saveAs(archivePath);
    const archive = readFileSync(archivePath);
    assert.equal(archive.subarray(0, 2).toString('latin1'), 'PK');
    assert.match(download.suggestedFilename(), /^export-\d{6}\.zip$/);
    const names = [...unzip(archive).keys()];
    assert.ok(names.includes('app.db'), `the archive holds the database: ${JSON.stringify(names)}`);

    // Changes after the export: a row added, a row deleted.
    await addRow(page, 'cars', { regsign: 'Б002ББ02', model: 'ЛиАЗ 5292' });
    await api(page, '/api/dbdelete', { table: 'cars', id: String(kept) });
    assert.deepEqual(await storedSigns(page), ['Б002ББ02', 'Б003ББ03']);

    // Import the archive: asked first, then the data are replaced.
    await visible(page.getByLabel('Файл архива (.zip)')).setInputFiles(archivePath);
    await visible(page.getByRole('button', { name: 'Загрузить архив' })).click();
    await confirm(page, 'Заменить данные');
    const done = visible(page.getByRole('status').filter({ hasText: 'Данные заменены' }));
    await done.waitFor({ timeout: 60000 });
    assert.match(await done.innerText(), new RegExp(download.suggestedFilename().replace('.', '\\.')));
    await shot(page, 'database-imported');
    assert.deepEqual(await storedSigns(page), before);

    // The listing shows the data of the archive.
    await page.reload();
    await openPage(page, 'Автотранспорт', 'АТС и ДСТ');
    const table = listing(page);
    await rowWith(table, 'Б001ББ01').waitFor({ timeout: WAIT });
    await settle(page);
    assert.equal(await rowWith(table, 'Б002ББ02').count(), 0);
    assert.equal(await rowWith(table, 'Б003ББ03').count(), 1);
    await shot(page, 'database-restored-listing');
    assertNoProblems(page);
  });
});
