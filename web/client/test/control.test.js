// Helpers of the deadline and maintenance lists: days left, urgency, search and row order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  actionTitle,
  actionsOf,
  daysUntil,
  deadlineLevel,
  deadlineState,
  searchRows,
  sortRows,
  worstLevel,
} from '../src/pages/fleet/control.js';

test('days until a date count calendar days from the local date', () => {
  // Late evening and early morning give the same count: only the calendar date matters.
  for (const now of [new Date(2025, 2, 15, 0, 5), new Date(2025, 2, 15, 23, 55)]) {
    const cases = [
      ['15.03.2025', 0],
      ['16.03.2025', 1],
      ['14.03.2025', -1],
      ['13.04.2025', 29],
      ['05.03.2025', -10],
      ['15.03.2026', 365],
      ['01.04.2025', 17], // across the change to summer time in many zones
    ];
    for (const [text, want] of cases) assert.equal(daysUntil(text, now), want, `${text} at ${now}`);
  }
  for (const bad of ['', '31.02.2025', '2025-03-15', '15.3.2025', '00.01.2025', null]) {
    assert.equal(daysUntil(bad, new Date(2025, 2, 15)), null, String(bad));
  }
});

test('urgency of a deadline follows its days left', () => {
  const cases = [
    [-30, 'red', 'Просрочено'],
    [-1, 'red', 'Просрочено'],
    [0, 'red', 'Сегодня'],
    [7, 'red', 'Срочно'],
    [8, 'yellow', 'Скоро'],
    [14, 'yellow', 'Скоро'],
    [15, 'ok', 'В срок'],
    [29, 'ok', 'В срок'],
  ];
  for (const [day, level, state] of cases) {
    assert.equal(deadlineLevel(day), level, `level of ${day}`);
    assert.equal(deadlineState(day), state, `state of ${day}`);
  }
  assert.equal(deadlineLevel(null), 'ok');
  assert.equal(worstLevel('yellow', 'red'), 'red');
  assert.equal(worstLevel('ok', 'yellow'), 'yellow');
  assert.equal(worstLevel('red', 'ok'), 'red');
});

test('action codes name what runs out, and a type offers only its own actions', () => {
  assert.equal(actionTitle(9), 'Полис КАСКО');
  assert.equal(actionTitle(7), 'Обучение по 20-часовой программе');
  assert.equal(actionTitle(99), '99');
  assert.deepEqual(actionsOf(3).map((a) => a.id), [8, 9, 10, 11]);
  assert.equal(actionsOf(0).length, 15);
});

test('search ignores case and the letter ё', () => {
  const rows = [{ name: 'А123ВС / ПАЗ' }, { name: 'Семёнов Пётр' }, { name: 'Иванов' }];
  assert.deepEqual(searchRows(rows, 'семенов', ['name']), [rows[1]]);
  assert.deepEqual(searchRows(rows, 'а123', ['name']), [rows[0]]);
  assert.equal(searchRows(rows, '  ', ['name']), rows);
});

test('rows sort by numbers or texts with empty values last in either direction', () => {
  const rows = [
    { n: 'b', d: 5 },
    { n: 'а', d: null },
    { n: 'B', d: -2 },
    { n: '', d: 5 },
    { n: 'в', d: 10 },
  ];
  const names = (list) => list.map((r) => r.n);
  assert.deepEqual(sortRows(rows, (r) => r.d, false).map((r) => r.d), [-2, 5, 5, 10, null]);
  assert.deepEqual(sortRows(rows, (r) => r.d, true).map((r) => r.d), [10, 5, 5, -2, null]);
  // Equal keys keep the server's order.
  assert.deepEqual(names(sortRows(rows, (r) => r.d, false)).slice(1, 3), ['b', '']);
  // Russian collation: Cyrillic before Latin, case not minded.
  assert.deepEqual(names(sortRows(rows, (r) => r.n, false)), ['а', 'в', 'b', 'B', '']);
  assert.deepEqual(names(sortRows(rows, (r) => r.n, true)), ['b', 'B', 'в', 'а', '']);
});
