// Unit tests of the listing helpers: cell formatting and the filters sent to the table
// endpoint (node --test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { T, THIN, bitTitles, formatCell, formatMoney, formatRows, moneyDecimals } from '../src/grid/format.js';
import {
  F,
  chipText,
  dateOperand,
  dispositionName,
  effectiveFilters,
  filterColumns,
  filterMember,
  fromServer,
  listRequest,
  moneyRaw,
  newFilter,
  opOf,
  operandKind,
  opsFor,
  toIso,
} from '../src/grid/filters.js';

const classes = [
  { id: 1, title: 'A' },
  { id: 4, title: 'B' },
  { id: 32, title: 'C' },
  { id: 32768, title: 'Tb' },
];
const col = (name, type, extra = {}) => ({ name, title: extra.title || name, type, ...extra });

test('amounts read as the listing sends them and show in Russian style', () => {
  const cases = [
    ['1 234 567.50', `1${THIN}234${THIN}567,50`],
    ['-1 234.05', `-1${THIN}234,05`],
    ['999.00', '999,00'],
    ['0.00', '0,00'],
    ['1000', `1${THIN}000`],
    ['', ''],
    ['не число', 'не число'],
  ];
  for (const [given, want] of cases) assert.equal(formatMoney(given), want, given);
});

test('cells show what each column type means', () => {
  const category = [
    { id: 1, title: 'A' },
    { id: 2, title: 'B' },
  ];
  const cases = [
    [col('cost', T.MONEY), '12.50', '12,50'],
    [col('renew', T.BOOL), '1', '1'],
    [col('renew', T.BOOL), '0', ''],
    [col('files', T.FILE), '0', ''],
    [col('files', T.FILE), '3', '3'],
    [col('photo', T.IMAGE), '0', ''],
    [col('category', T.COMBO, { list: category }), '2', 'B'],
    [col('category', T.COMBO, { list: category }), '0', ''],
    // An id the list lacks still shows rather than vanishing.
    [col('category', T.COMBO, { list: category }), '9', '9'],
    [col('class', T.CHECK, { list: classes }), String(1 + 32 + 32768), 'A, C, Tb'],
    [col('class', T.CHECK, { list: classes }), '0', ''],
    [col('last', T.UTIME), '0', ''],
    [col('last', T.UTIME), '02.01.06 15:04:05', '02.01.06 15:04:05'],
    [col('comment', T.TEXT), 'строка1\r\n  строка2\nстрока3', 'строка1 строка2 строка3'],
    [col('start', T.DATE), '31.01.2024', '31.01.2024'],
    [col('car', T.LINK), 'А123ВС77 / Лада Веста', 'А123ВС77 / Лада Веста'],
    [col('name', T.STR), undefined, ''],
  ];
  for (const [c, given, want] of cases) assert.equal(formatCell(c, given), want, `${c.name} ${given}`);
});

test('bit sets above 32 bits keep their items', () => {
  const big = [
    { id: 1, title: 'one' },
    { id: 2 ** 40, title: 'far' },
  ];
  assert.equal(bitTitles(String(2 ** 40 + 1), big), 'one, far');
  assert.equal(bitTitles('2', big), '');
});

test('a page of rows keeps its ids and formats every cell once', () => {
  const columns = [col('id', T.INT), col('cost', T.MONEY), col('renew', T.BOOL)];
  const rows = formatRows(columns, [
    ['7', '1 000.00', '1'],
    ['3', '', '0'],
  ]);
  assert.deepEqual(
    rows.map((r) => [r.id, r.cells]),
    [
      [7, [`7`, `1${THIN}000,00`, '1']],
      [3, ['3', '', '']],
    ],
  );
  assert.deepEqual(rows[0].raw, ['7', '1 000.00', '1']);
  // Without an id column rows still get distinct keys that never name a real row.
  const loose = formatRows([col('name', T.STR)], [['a'], ['b']]);
  assert.deepEqual(
    loose.map((r) => r.id),
    [-1, -2],
  );
});

test('the decimals of an amount column come from the listed texts', () => {
  assert.equal(moneyDecimals([['1', ''], ['2', '1 234.500']], 1), 3);
  assert.equal(moneyDecimals([['1', '15']], 1), 0);
  assert.equal(moneyDecimals([], 1), 2);
});

test('typed amounts become the stored integer of the smallest unit', () => {
  const cases = [
    ['1 234,5', 2, '123450'],
    ['1234.56', 2, '123456'],
    ['12,345', 2, '1234'],
    ['-0,5', 2, '-50'],
    ['0', 2, '0'],
    ['0,00', 2, '0'],
    [',75', 2, '75'],
    ['007', 2, '700'],
    ['10', 0, '10'],
    [`1${THIN}000`, 2, '100000'],
    ['abc', 2, ''],
    ['', 2, ''],
    ['1.2.3', 2, ''],
  ];
  for (const [text, decimals, want] of cases) assert.equal(moneyRaw(text, decimals), want, text);
});

test('dates travel between the date input, the shown and the stored forms', () => {
  assert.deepEqual(dateOperand(T.DATE, '2024-01-31'), { value: '31.01.2024', raw: '20240131' });
  assert.deepEqual(dateOperand(T.DATE, ''), { value: '', raw: '' });
  const u = dateOperand(T.UTIME, '2024-03-01');
  assert.equal(u.value, '01.03.2024');
  assert.equal(Number(u.raw), new Date(2024, 2, 1).getTime() / 1000);
  for (const [given, want] of [
    ['31.01.2024', '2024-01-31'],
    ['1.2.2024', '2024-02-01'],
    ['20240131', '2024-01-31'],
    ['2024-01-31', '2024-01-31'],
    ['31/01/2024', ''],
    [undefined, ''],
  ]) {
    assert.equal(toIso(given), want, String(given));
  }
});

test('every column type offers comparisons the server knows, with operands that fit', () => {
  const all = Object.values(T);
  for (const type of all) {
    const ops = opsFor(type);
    assert.ok(ops.length > 0, `type ${type}`);
    const seen = new Set();
    for (const o of ops) {
      assert.ok(o.compare >= 1 && o.compare <= 8, `type ${type} compare ${o.compare}`);
      const key = `${o.compare}/${o.not}`;
      assert.ok(!seen.has(key), `type ${type} repeats ${key}`);
      seen.add(key);
      assert.equal(opOf(type, { compare: o.compare, not: o.not }), o);
    }
  }
  // The server's "empty" test does not see an amount stored as 0, so it is not offered.
  assert.ok(!opsFor(T.MONEY).some((o) => o.compare === F.EMPTY));
  assert.deepEqual(
    opsFor(T.BOOL).map((o) => [o.compare, o.not]),
    [
      [F.CHECKED, false],
      [F.CHECKED, true],
    ],
  );
  assert.ok(opsFor(T.CHECK).some((o) => o.compare === F.BITS));
  const kinds = [
    [T.STR, F.CONTAINS, 'text'],
    [T.INT, F.LESS, 'number'],
    [T.MONEY, F.EQ, 'money'],
    [T.DATE, F.GREAT, 'date'],
    [T.UTIME, F.LESS, 'date'],
    [T.COMBO, F.EQ, 'combo'],
    [T.CHECK, F.BITS, 'bits'],
    [T.LINK, F.EQ, 'link'],
    [T.LINK, F.EMPTY, 'none'],
    [T.BOOL, F.CHECKED, 'none'],
    [T.FILE, F.CONTAINS, 'text'],
  ];
  for (const [type, compare, want] of kinds) assert.equal(operandKind(type, compare), want, `${type}/${compare}`);
  // A combination the menu lacks still reads.
  assert.equal(opOf(T.BOOL, { compare: F.EQ, not: true }).label, 'не равно');
});

test('only conditions that take effect are sent, in the server form', () => {
  const list = [
    { column: 'regsign', compare: F.CONTAINS, not: false, value: 'А1', raw: '', prev: '1' },
    { column: 'vin', compare: F.CONTAINS, not: false, value: '', raw: '', prev: '' },
    { column: 'passdate', compare: F.LESS, not: true, value: '31.01.2024', raw: '20240131', prev: '1' },
    { column: 'passdigital', compare: F.CHECKED, not: true, value: '', raw: '', prev: '' },
    { column: 'regend', compare: F.EMPTY, not: false, value: '', raw: '', prev: '0' },
    { column: '', compare: F.EMPTY },
  ];
  assert.deepEqual(effectiveFilters(list), [
    // The first condition has nothing before it to join with OR.
    { column: 'regsign', compare: 6, value: 'А1' },
    { column: 'passdate', compare: 2, not: true, value: '31.01.2024', raw: '20240131', prev: '1' },
    { column: 'passdigital', compare: 8, not: true },
    { column: 'regend', compare: 4 },
  ]);
  // An empty list must clear the stored filters, not bring them back.
  assert.deepEqual(filterMember([]), [{ column: 'clearfilter' }]);
  assert.deepEqual(filterMember([list[1]]), [{ column: 'clearfilter' }]);
});

test('listing requests leave out what the server is to take from the stored choices', () => {
  assert.deepEqual(listRequest({ table: 'cars' }), { table: 'cars' });
  assert.deepEqual(listRequest({ table: 'cars', page: 2, perpage: 50, filters: [] }), {
    table: 'cars',
    page: 2,
    perpage: 50,
    filter: [{ column: 'clearfilter' }],
  });
  // The direction is always sent with a column, since a column equal to the stored one alone
  // would turn the order round.
  assert.deepEqual(listRequest({ table: 'cars', sort: 'regsign', desc: false }), { table: 'cars', sort: 'regsign', sortdesc: 'asc' });
  assert.deepEqual(listRequest({ table: 'cars', sort: 'regsign', desc: true }).sortdesc, 'desc');
});

test('echoed filters become editable conditions', () => {
  assert.deepEqual(fromServer([{ column: 'car', compare: 1, value: 'А1 / Лада', raw: '12', prev: '0' }, { column: 'renew', compare: 8, not: true, prev: '1' }]), [
    { column: 'car', compare: 1, not: false, value: 'А1 / Лада', raw: '12', prev: '' },
    { column: 'renew', compare: 8, not: true, value: '', raw: '', prev: '1' },
  ]);
  assert.deepEqual(fromServer(undefined), []);
});

test('chips describe conditions in words', () => {
  const category = col('category', T.COMBO, { title: 'Категория', list: [{ id: 2, title: 'B' }] });
  const cls = col('class', T.CHECK, { title: 'Категории ВУ', list: classes });
  const cases = [
    [col('regsign', T.STR, { title: 'Гос. номер' }), { column: 'regsign', compare: 6, value: 'А12' }, 'Гос. номер содержит «А12»'],
    [category, { column: 'category', compare: 1, not: true, value: '2' }, 'Категория не равно «B»'],
    [cls, { column: 'class', compare: 7, value: '5' }, 'Категории ВУ включает любое из «A, B»'],
    [col('renew', T.BOOL, { title: 'Продлён' }), { column: 'renew', compare: 8 }, 'Продлён: да'],
    [col('car', T.LINK, { title: 'АТС' }), { column: 'car', compare: 1, value: 'А1 / Лада', raw: '12' }, 'АТС равно «А1 / Лада»'],
    [col('end', T.DATE, { title: 'До' }), { column: 'end', compare: 2, value: '31.12.2024', raw: '20241231' }, 'До раньше «31.12.2024»'],
    [undefined, { column: 'gone', compare: 4 }, 'gone: пусто'],
  ];
  for (const [c, f, want] of cases) assert.equal(chipText(c, f), want);
});

test('new conditions start with the first comparison of their column', () => {
  assert.deepEqual(newFilter(col('renew', T.BOOL)), { column: 'renew', compare: 8, not: false, value: '', raw: '', prev: '' });
  assert.deepEqual(newFilter(col('name', T.STR), '1').prev, '1');
});

test('filtering is offered on flagged columns, else on all but the key', () => {
  const flagged = [col('id', T.INT), col('vin', T.STR, { filter: true }), col('year', T.INT)];
  assert.deepEqual(
    filterColumns(flagged).map((c) => c.name),
    ['vin'],
  );
  assert.deepEqual(
    filterColumns([col('id', T.INT), col('name', T.STR)]).map((c) => c.name),
    ['name'],
  );
  assert.deepEqual(filterColumns(null), []);
});

test('download names come from the Content-Disposition header', () => {
  const cases = [
    ['attachment; filename=list250309-140309.xlsx', 'list250309-140309.xlsx'],
    ['attachment; filename="error.txt"', 'error.txt'],
    ["attachment; filename*=UTF-8''%D1%81%D0%BF%D0%B8%D1%81%D0%BE%D0%BA.xlsx", 'список.xlsx'],
    ['', 'list.xlsx'],
    [null, 'list.xlsx'],
  ];
  for (const [header, want] of cases) assert.equal(dispositionName(header), want, String(header));
});
