// Helpers of the administration pages: access levels, generated passwords, sizes, task
// progress, the JSON import report and the chart's scale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LEVEL_FULL,
  LEVEL_NONE,
  LEVEL_READ,
  PASSWORD_ALPHABET,
  bytesText,
  flagsOf,
  generatePassword,
  importSummary,
  levelOf,
  niceMax,
  plural,
  ruError,
  sizeText,
  taskPercent,
  toggleLevel,
} from '../src/pages/admin/admin.js';

test('rights characters read as levels; anything but 1 and 3 is no access', () => {
  const cases = [
    ['3', LEVEL_FULL],
    ['1', LEVEL_READ],
    ['0', LEVEL_NONE],
    ['2', LEVEL_NONE],
    ['x', LEVEL_NONE],
    ['', LEVEL_NONE],
    [null, LEVEL_NONE],
    ['31', LEVEL_FULL],
    [3, LEVEL_FULL],
  ];
  for (const [ch, level] of cases) assert.equal(levelOf(ch), level, `levelOf(${JSON.stringify(ch)})`);
  assert.deepEqual(flagsOf(LEVEL_FULL), { read: true, change: true });
  assert.deepEqual(flagsOf(LEVEL_READ), { read: true, change: false });
  assert.deepEqual(flagsOf(LEVEL_NONE), { read: false, change: false });
});

test('changing comes with reading, and losing reading loses changing', () => {
  const cases = [
    // level, box, on -> level
    [LEVEL_NONE, 'read', true, LEVEL_READ],
    [LEVEL_NONE, 'change', true, LEVEL_FULL],
    [LEVEL_READ, 'change', true, LEVEL_FULL],
    [LEVEL_FULL, 'change', false, LEVEL_READ],
    [LEVEL_FULL, 'read', false, LEVEL_NONE],
    [LEVEL_READ, 'read', false, LEVEL_NONE],
    [LEVEL_READ, 'change', false, LEVEL_READ],
  ];
  for (const [level, box, on, want] of cases) {
    assert.equal(toggleLevel(level, box, on), want, `${level} ${box}=${on}`);
  }
});

test('generated passwords have the asked length, only unambiguous characters, no bias', () => {
  const p = generatePassword(10);
  assert.equal(p.length, 10);
  for (const ch of p) assert.ok(PASSWORD_ALPHABET.includes(ch), ch);
  assert.doesNotMatch(PASSWORD_ALPHABET, /[0O1lI]/);
  assert.notEqual(generatePassword(10), generatePassword(10));
  // Bytes at or above the largest multiple of the alphabet's size are drawn again: 255 is
  // dropped, so a source giving 255 then 0 yields the first letter.
  const bytes = [255, 0, 255, 1];
  let i = 0;
  const source = (n) => Uint8Array.from({ length: n }, () => bytes[i++ % bytes.length]);
  assert.equal(generatePassword(2, source), PASSWORD_ALPHABET.slice(0, 2));
});

test('sizes are written with Russian units', () => {
  const cases = [
    ['0 B', '0 Б'],
    ['950 KB', '950 КБ'],
    ['12.34 MB', '12,34 МБ'],
    ['1.00 GB', '1,00 ГБ'],
    ['strange', 'strange'],
    ['', ''],
  ];
  for (const [server, shown] of cases) assert.equal(sizeText(server), shown);
  assert.equal(bytesText(10068), '10 КБ');
  assert.equal(bytesText(999), '999 Б');
  assert.equal(bytesText(2_345_678), '2,3 МБ');
});

test('task progress is a share of the announced work, or unknown', () => {
  assert.equal(taskPercent({ progressall: 0, progress: 0 }), null);
  assert.equal(taskPercent({ progressall: 4, progress: 1 }), 25);
  assert.equal(taskPercent({ progressall: 3, progress: 7 }), 100);
  assert.equal(taskPercent({ progressall: 10, progress: -1 }), 0);
  assert.equal(taskPercent(null), null);
});

test('the import report is summed up per table, with skipped and unknown tables', () => {
  const s = importSummary({
    tables: [
      { name: 'cars', inserted: 2, updated: 1, emptylinks: 2, links: [{ row: 'c9', field: 'owner', value: 'o1' }] },
      { name: 'models', inserted: 3, updated: 0, emptylinks: 0 },
      { name: 'mystery', inserted: 1, updated: 0, emptylinks: 0 },
    ],
    skipped: ['users', 'importdb'],
    unknown: 'Неизвестная таблица fooНеизвестная таблица bar',
  });
  assert.deepEqual(s.totals, { inserted: 6, updated: 1, emptylinks: 2 });
  assert.deepEqual(
    s.rows.map((r) => [r.name, r.title, r.links.length]),
    [
      ['cars', 'Автотранспорт и ДСТ', 1],
      ['models', 'Модели ТС', 0],
      ['mystery', 'mystery', 0],
    ],
  );
  assert.deepEqual(s.skipped, ['users', 'importdb']);
  assert.deepEqual(s.unknown, ['foo', 'bar']);
  // The answer of a form without a file, and no report at all.
  assert.deepEqual(importSummary({ tables: [] }), { rows: [], totals: { inserted: 0, updated: 0, emptylinks: 0 }, skipped: [], unknown: [] });
  assert.deepEqual(importSummary(undefined).rows, []);
});

test('the chart scale ends on a round number at or above the largest figure', () => {
  const cases = [
    [0, 1],
    [1, 1],
    [3, 5],
    [7, 10],
    [10, 10],
    [11, 20],
    [180, 200],
    [250, 500],
    [100000, 100000],
  ];
  for (const [max, nice] of cases) assert.equal(niceMax(max), nice, `niceMax(${max})`);
});

test('Russian plurals and the English server errors in Russian', () => {
  const forms = ['час', 'часа', 'часов'];
  const cases = [
    [1, 'час'],
    [2, 'часа'],
    [5, 'часов'],
    [11, 'часов'],
    [14, 'часов'],
    [21, 'час'],
    [24, 'часа'],
    [111, 'часов'],
  ];
  for (const [n, word] of cases) assert.equal(plural(n, ...forms), word, `${n}`);
  assert.equal(ruError('cloud is disabled'), 'Копирование в хранилище не настроено: сохраните настройки хранилища.');
  assert.equal(ruError('Доступ запрещён'), 'Доступ запрещён');
});
