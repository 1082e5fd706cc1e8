// Takes the screenshots shown in the README (docs/*.png) on the generated workspace of 100 000
// vehicles: the vehicles list, a vehicle's card and the deadline page, in the light theme.
//
//   node tests/browser/bench/screenshots.js      (AVTO_BENCH_DATA, AVTO_WEB_DIST as for the benchmark)
import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, newPage, startServer } from '../lib/harness.js';
import { dataRows, listing, openApp, openPage } from '../lib/app.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../..');
const docs = join(root, 'docs');
const data = resolve(process.env.AVTO_BENCH_DATA || join(root, 'build/bench-data'));

mkdirSync(docs, { recursive: true });
const server = await startServer(2, { generated: data });
const browser = await launchBrowser();
try {
  const page = await newPage(browser, server, { viewport: { width: 1366, height: 800 } });
  await page.addInitScript(() => localStorage.setItem('theme', 'light'));
  await openApp(page, server);
  await openPage(page, 'Автотранспорт', 'АТС и ДСТ');
  const table = listing(page);
  await dataRows(table).first().waitFor();
  await page.screenshot({ path: join(docs, 'vehicles.png') });

  await dataRows(table).nth(2).dblclick();
  const card = page.getByRole('dialog');
  await card.getByRole('button', { name: 'Сохранить' }).waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(docs, 'card.png') });
  await card.getByRole('button', { name: 'Отмена' }).click();

  await openPage(page, 'Автотранспорт', 'Контроль дат и ТО');
  await dataRows(listing(page)).first().waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(docs, 'deadlines.png') });
  if (page.problems.length) console.log('problems:', page.problems);
  console.log(`screenshots in ${docs}`);
} finally {
  await browser.close();
  await server.stop();
}
