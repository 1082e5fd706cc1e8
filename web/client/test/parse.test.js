// Unit tests of the card's value rules: typed dates and amounts, and what a card sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileSize, formatMoney, isSet, parseDate, parseInteger, parseMoney, readDate, saveError } from '../src/card/parse.js';
import { KEEP, cardFields, fromServer, payload, shown, stamp, toServer, validate } from '../src/card/form.js';

test('typed dates become dd.mm.yyyy or an error', () => {
  const cases = [
    ['', ''],
    ['  ', ''],
    ['05.03.2025', '05.03.2025'],
    ['5.3.2025', '05.03.2025'],
    [' 5/3/2025 ', '05.03.2025'],
    ['5-3-2025', '05.03.2025'],
    ['5 3 2025', '05.03.2025'],
    ['05032025', '05.03.2025'],
    ['050325', '05.03.2025'],
    ['1.2.23', '01.02.2023'],
    ['1.2.69', '01.02.2069'],
    ['1.2.70', '01.02.1970'],
    ['2025-03-05', '05.03.2025'],
    ['29.02.2024', '29.02.2024'],
    ['31.12.9999', '31.12.9999'],
  ];
  for (const [typed, want] of cases) {
    const r = parseDate(typed);
    assert.equal(r.ok, true, typed);
    assert.equal(r.value, want, typed);
  }
  const bad = ['29.02.2025', '31.04.2025', '00.01.2025', '32.01.2025', '01.13.2025', '01.00.2025', '1.1.999', '1.1.0999', '12.2025', 'завтра', '2025-02-30', '01.02.2025x', '1..2.2025', '123.1.2025'];
  for (const typed of bad) {
    const r = parseDate(typed);
    assert.equal(r.ok, false, typed);
    assert.equal(r.value, typed.trim(), `${typed}: the typed text is kept`);
    assert.match(r.error, /дд\.мм\.гггг/);
  }
  assert.deepEqual(readDate('07.11.2024'), { d: 7, m: 11, y: 2024 });
});

test('typed amounts are read with a point or a comma and blanks between digits', () => {
  const cases = [
    // typed, decimals, sent
    ['', 2, ''],
    ['1234', 2, '1234.00'],
    ['1234,5', 2, '1234.50'],
    ['1234.56', 2, '1234.56'],
    ['1 234,56', 2, '1234.56'],
    ['1\u00a0234\u202f567,1', 2, '1234567.10'],
    [',5', 2, '0.50'],
    ['5.', 2, '5.00'],
    ['-12,5', 2, '-12.50'],
    ['+7', 2, '7.00'],
    ['-0,00', 2, '0.00'],
    ['007,10', 2, '7.10'],
    ['15', 0, '15'],
    ['1,5', 1, '1.5'],
    ['999999999999999,99', 2, '999999999999999.99'],
  ];
  for (const [typed, dec, want] of cases) {
    const r = parseMoney(typed, dec);
    assert.equal(r.ok, true, typed);
    assert.equal(r.value, want, typed);
  }
  const bad = [
    ['12,3,4', 2],
    ['1.234.567', 2],
    ['12,345', 2],
    ['1,5', 0],
    ['abc', 2],
    ['12р', 2],
    ['-', 2],
    [',', 2],
    ['1e5', 2],
    ['--5', 2],
    ['1000000000000000', 2],
  ];
  for (const [typed, dec] of bad) {
    const r = parseMoney(typed, dec);
    assert.equal(r.ok, false, typed);
    assert.equal(r.value, typed, `${typed}: the typed text is kept`);
    assert.ok(r.error, typed);
  }
});

test('amounts are shown with thousands apart and their decimals', () => {
  const cases = [
    ['1234.50', 2, '1 234.50'],
    ['1234567.5', 2, '1 234 567.50'],
    ['-1234.5', 2, '-1 234.50'],
    ['0.05', 2, '0.05'],
    ['999', 2, '999.00'],
    [12.5, 2, '12.50'],
    ['1 234,5', 2, '1 234.50'],
    ['1500', 0, '1 500'],
    [null, 2, ''],
    ['', 2, ''],
    ['не сумма', 2, 'не сумма'],
  ];
  for (const [value, dec, want] of cases) assert.equal(formatMoney(value, dec), want, String(value));
  // What is shown reads back to the same amount.
  for (const v of ['1234.50', '-98765432.10', '0.00']) assert.equal(parseMoney(formatMoney(v, 2), 2).value, v);
});

test('whole numbers, set values and file sizes', () => {
  assert.deepEqual(parseInteger(' 12 000 '), { ok: true, value: 12000 });
  assert.deepEqual(parseInteger(''), { ok: true, value: '' });
  for (const bad of ['12.5', 'x', '1 2a', '1234567890123456']) assert.equal(parseInteger(bad).ok, false, bad);

  const set = [1, '1', 'x', true, { text: 'a', id: null }, { text: '', id: 3 }];
  const unset = [0, '0', '', ' ', null, undefined, false, { text: '', id: null }];
  for (const v of set) assert.equal(isSet(v), true, JSON.stringify(v));
  for (const v of unset) assert.equal(isSet(v), false, JSON.stringify(v));

  assert.equal(fileSize(900), '900 Б');
  assert.equal(fileSize(1536), '1,5 КБ');
  assert.equal(fileSize(35 * 1024 * 1024), '35 МБ');
});

test('server errors point at the field they name, in Russian', () => {
  const fields = [
    { field: 'model', title: 'Марка / модель' },
    { field: 'login', title: 'Логин' },
    { field: 'password', title: 'Пароль' },
    { field: 'car', title: 'АТС' },
  ];
  const cases = [
    ['Марка / модель is empty', 'model', 'Заполните поле'],
    ['Неизвестное поле is empty', '', 'Не заполнено поле «Неизвестное поле»'],
    ['Логин ivan уже существует', 'login', 'Логин ivan уже существует'],
    ['Пользователь с логином ivan уже существует', 'login', 'Пользователь с логином ivan уже существует'],
    ['Укажите начальный пароль для пользователя', 'password', 'Укажите начальный пароль для пользователя'],
    ['Не указано АТС', 'car', 'Не указано АТС'],
    ['no values for insert/update', '', 'Нет данных для сохранения'],
    ['parsing time "1.1.2025" as "02.01.2006": cannot parse', '', 'Неверная дата «1.1.2025»: введите дд.мм.гггг'],
    ['Доступ запрещён', '', 'Доступ запрещён'],
    ['', '', 'Ошибка сохранения'],
  ];
  for (const [message, field, text] of cases) assert.deepEqual(saveError(message, fields), { field, text }, message);
  // A rule whose field is not on the card leaves the message in the alert.
  assert.deepEqual(saveError('Не указана регламентная работа', fields), { field: '', text: 'Не указана регламентная работа' });
});

// A small card: a required link that may add rows, a link that may not, a drop-down over a
// linked table, a list drop-down, an amount, a date, a number, a check box, bits and files.
const ctrls = [
  { type: 'link', field: 'model', title: 'Модель', req: true, linkedit: true, link: 'models' },
  { type: 'link', field: 'driver', title: 'Водитель', link: 'workers' },
  { type: 'combo', field: 'cartype', title: 'Тип', list: [{ id: 4, title: 'Автобус' }, { id: 9, title: 'Легковой' }] },
  { type: 'combo', field: 'kind', title: 'Вид', req: true, list: [{ id: 1, title: 'ОСАГО' }, { id: 2, title: 'КАСКО' }] },
  { type: 'money', field: 'cost', title: 'Сумма', size: 2 },
  { type: 'date', field: 'end', title: 'До' },
  { type: 'input', field: 'year', title: 'Год' },
  { type: 'check', field: 'dst', title: 'ДСТ' },
  { type: 'tabs', title: 'Вкладки', field: '', ctrls: [{ type: 'tab', title: 'Машина', field: '', ctrls: [{ type: 'input', field: 'speed', title: 'Скорость', req: true, if: 'dst' }] }] },
  { type: 'checks', field: 'class', title: 'Категории', list: [{ id: 1, title: 'A' }, { id: 4, title: 'B' }] },
  { type: 'image', field: 'photo', title: 'Фото' },
  { type: 'input', field: 'password', title: 'Пароль', virtual: true },
];
const types = { model: { type: 6 }, driver: { type: 6 }, cartype: { type: 6 }, kind: { type: 11 }, cost: { type: 9, size: 2 }, end: { type: 10 }, year: { type: 2 }, dst: { type: 7 }, speed: { type: 2 }, class: { type: 12 }, photo: { type: 13 } };

function load(sent) {
  const fields = cardFields(ctrls, types);
  const values = {};
  for (const [name, f] of Object.entries(fields)) values[name] = fromServer(f, sent[name]);
  const baseline = {};
  for (const [name, f] of Object.entries(fields)) baseline[name] = stamp(f, values[name]);
  return { fields, values, baseline };
}

const saved = {
  model: 'ГАЗель', driver: 'Петров', cartype: 'Легковой', kind: 2, cost: '1234.50', end: '01.02.2025', year: 0,
  dst: 0, speed: 0, class: 5, photo: [{ id: 7, name: 'a.jpg', size: 10, mime: 'image/jpeg', preview: 3, open: true }],
};

test('a saved row is shown as the controls edit it and sends only what changed', () => {
  const { fields, values, baseline } = load(saved);
  assert.deepEqual(values.model, { text: 'ГАЗель', id: null });
  assert.equal(values.cartype, '9', 'a linked drop-down finds its item by name');
  assert.equal(values.kind, '2');
  assert.equal(values.cost, '1 234.50');
  assert.equal(values.year, '', 'zero is shown empty');
  assert.equal(values.dst, false);
  assert.equal(values.class, 5);
  assert.equal(values.photo.length, 1);
  assert.deepEqual(payload(fields, values, { isNew: false, baseline }), {}, 'nothing changed, nothing sent');

  values.model = { text: 'КАМАЗ', id: 12 };
  values.driver = { text: '', id: null };
  values.cartype = '4';
  values.cost = '99,9';
  values.end = '3.4.2026';
  values.year = '2 015';
  values.dst = true;
  values.class = 4;
  values.password = 'secret';
  assert.deepEqual(payload(fields, values, { isNew: false, baseline }), {
    model: 12, driver: 0, cartype: 4, cost: '99.90', end: '03.04.2026', year: 2015, dst: 1, class: 4, password: 'secret',
  });
  // A cleared amount goes as null (the server stores 0); a number typed and cleared again is
  // back as loaded and not sent.
  values.cost = '';
  values.year = '';
  const p = payload(fields, values, { isNew: false, baseline });
  assert.equal(p.cost, null);
  assert.equal('year' in p, false);
});

test('a new row sends its filled values; a link typed by name goes as the name', () => {
  const { fields, values, baseline } = load({ model: '', driver: '', cartype: '', kind: 0, cost: 0, end: '', year: 0, dst: 0, speed: 0, class: 0 });
  assert.deepEqual(payload(fields, values, { isNew: true, baseline }), {}, 'an untouched new row sends nothing');
  values.model = { text: ' Новая модель ', id: null };
  values.kind = '1';
  values.cost = '10';
  values.password = '';
  assert.deepEqual(payload(fields, values, { isNew: true, baseline }), { model: 'Новая модель', kind: 1, cost: '10.00' });
  // A link given by id (as a page's defaults do).
  assert.deepEqual(fromServer(fields.driver, 42), { text: '', id: 42 });
  assert.deepEqual(toServer(fields.driver, { text: 'Петров', id: 42 }), { ok: true, value: 42 });
});

test('a drop-down value beyond the list is kept and not sent', () => {
  const { fields, values, baseline } = load({ ...saved, cartype: 'Тягач специальный' });
  assert.equal(values.cartype, KEEP);
  values.cost = '1';
  assert.deepEqual(payload(fields, values, { isNew: false, baseline }), { cost: '1.00' });
  assert.deepEqual(payload(fields, values, { isNew: true, baseline }).cartype, undefined);
  // A list holding an item 0 (the rights of a group) shows it; elsewhere 0 is no choice.
  const rights = cardFields([{ type: 'combo', field: 'f0', virtual: true, list: [{ id: 0, title: 'Нет доступа' }, { id: 3, title: 'Полный доступ' }] }], {});
  assert.equal(fromServer(rights.f0, '0'), '0');
  assert.equal(fromServer(rights.f0, '3'), '3');
  assert.equal(fromServer(rights.f0, undefined), '0');
  assert.equal(fromServer(fields.kind, 0), '');
});

test('checks before saving: required, unreadable and unresolved values; hidden controls are skipped', () => {
  const { fields, values, baseline } = load({ model: '', driver: '', cartype: '', kind: 0, cost: 0, end: '', year: 0, dst: 0, speed: 0, class: 0 });
  let errors = validate(ctrls, fields, values, 0, { baseline });
  assert.deepEqual(Object.keys(errors).sort(), ['kind', 'model']);
  assert.equal(errors.model, 'Заполните поле');

  values.model = { text: 'Новая', id: null };
  values.kind = '1';
  values.driver = { text: 'Сидоров', id: null };
  values.cost = '1,2,3';
  values.end = '31.02.2025';
  values.year = '19x';
  values.dst = true;
  errors = validate(ctrls, fields, values, 0, { baseline });
  assert.deepEqual(Object.keys(errors).sort(), ['cost', 'driver', 'end', 'speed', 'year']);
  assert.equal(errors.driver, 'Выберите значение из списка', 'a typed name on a field that cannot add rows');
  assert.equal(errors.speed, 'Заполните поле', 'shown by its condition, so required');

  values.dst = false;
  values.driver = { text: 'Сидоров', id: 5 };
  values.cost = '';
  values.end = '';
  values.year = '';
  assert.deepEqual(validate(ctrls, fields, values, 0, { baseline }), {});
  // A required file field counts the files waiting to be sent.
  const req = [{ type: 'file', field: 'files', title: 'Файлы', req: true }];
  const ff = cardFields(req, {});
  assert.deepEqual(Object.keys(validate(req, ff, { files: [] }, 0)), ['files']);
  assert.deepEqual(validate(req, ff, { files: [] }, 0, { files: { files: [{}] } }), {});
});

test('conditions follow the values, the row id and the layout above the control', () => {
  const c = { field: 'start', if: 'id' };
  assert.equal(shown(c, [], {}, 0), false, 'a new plan has no date');
  assert.equal(shown(c, [], {}, 12), true);
  const block = { type: 'div', ifnot: 'dst' };
  const inner = { field: 'bodyl', title: 'Длина' };
  assert.equal(shown(inner, [block], { dst: false }, 1), true);
  assert.equal(shown(inner, [block], { dst: true }, 1), false);
  assert.equal(shown({ field: 'trailer', if: 'istrailer' }, [], { istrailer: 1 }, 1), true);
  assert.equal(shown({ field: 'trailer', ifnot: 'istrailer' }, [], { istrailer: '0' }, 1), true);
});
