// Unit tests of the client's plain helpers: node --test (npm test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { firstModule, moduleTitle, pages, visibleItems } from '../src/menu.js';
import { failureCode, httpUrl, isBlocked, isRefusedRight, isSessionLost, localTarget } from '../src/api.js';
import { makeCtx } from '../src/ctx.js';
import { fontSheet } from '../src/fonts.js';

const item = (title, name, module, extra = {}) => ({ title, name, module, ...extra });
const avto = {
  name: 'avto',
  icon: 'hammer-wrench',
  visible: true,
  menu: [
    item('Автотранспорт', 'avto', '', {
      expanded: true,
      children: [item('Контроль сроков', 'ctrldate', 'avto'), item('Скрытая', 'secret', 'avto', { hidden: true })],
    }),
  ],
};
const profile = { name: 'profile', icon: 'account-cog', visible: false, menu: [item('Профиль', 'profile', '', { hidden: true })] };
const admin = { name: 'admin', icon: 'hammer-wrench', visible: true, menu: [] };

test('hidden menu items give way to their children', () => {
  const menu = [item('Группа', 'g', '', { hidden: true, children: [item('Страница', 'p', 'm')] }), item('Вторая', 'q', 'm')];
  assert.deepEqual(
    visibleItems(menu).map((i) => i.name),
    ['p', 'q'],
  );
  assert.deepEqual(visibleItems(undefined), []);
});

test('pages are the leaves that open something', () => {
  assert.deepEqual(
    pages(avto.menu).map((p) => p.name),
    ['ctrldate'],
  );
  assert.deepEqual(pages(profile.menu), []);
});

test('a module is named by its top item, else by the client text of its name', () => {
  assert.equal(moduleTitle(avto, {}), 'Автотранспорт');
  assert.equal(moduleTitle(admin, { admin: 'Администрирование' }), 'Администрирование');
  assert.equal(moduleTitle(admin, {}), 'admin');
});

test('the first module: address, then last shown, then first visible', () => {
  const all = [profile, avto, admin];
  assert.equal(firstModule(all, 'admin', 'avto'), 'admin');
  assert.equal(firstModule(all, 'nope', 'admin'), 'admin');
  assert.equal(firstModule(all, '', ''), 'avto');
  assert.equal(firstModule([profile], '', ''), 'profile');
  assert.equal(firstModule([], '', ''), '');
});

test('only addresses on this site are followed after sign-in', () => {
  const cases = [
    ['/ws24', '', '/ws24'],
    ['/fleet/?module=avto', '/fleet', '/fleet/?module=avto'],
    ['', '/fleet', '/fleet/'],
    [undefined, '', '/'],
    ['//evil.example/x', '', '/'],
    ['/\\evil.example', '', '/'],
    ['https://evil.example/', '', '/'],
    ['javascript:alert(1)', '/fleet', '/fleet/'],
  ];
  for (const [redirect, path, want] of cases) assert.equal(localTarget(redirect, path), want, String(redirect));
});

test('site links accept http and https only', () => {
  assert.equal(httpUrl('https://avto.example.org'), 'https://avto.example.org/');
  assert.equal(httpUrl('javascript:alert(1)'), '');
  assert.equal(httpUrl('not a url'), '');
  assert.equal(httpUrl(''), '');
});

test('a font choice names the built-in sheet the server serves, the default for others', () => {
  const cases = [
    ['Open Sans', 'open-sans.css'],
    ['PT Sans', 'pt-sans.css'],
    ['Noto Sans', 'noto-sans.css'],
    ['Roboto', 'roboto.css'],
    ['Comic Sans', 'open-sans.css'],
    ['../x', 'open-sans.css'],
  ];
  for (const [name, sheet] of cases) assert.equal(fontSheet(name), sheet, name);
});

// The server names the kind of a failure in `code`; the wording is for the user only. The
// blocked text below is the catalogue's own, which no longer tells anything by itself.
test('failures are told by their code, not by their words', () => {
  const blockedText = 'Происходит техническое обслуживание или резервное копирование БД.';
  const cases = [
    [{ error: blockedText, code: 'blocked' }, 'blocked', [true, false, false]],
    [{ error: 'Что угодно', code: 'blocked' }, 'blocked', [true, false, false]],
    [{ error: blockedText }, '', [false, false, false]],
    [{ error: blockedText, code: 'failed' }, 'failed', [false, false, false]],
    [{ error: 'Ошибка авторизации. Попробуйте обновить страницу.', code: 'session' }, 'session', [false, true, false]],
    [{ error: 'Доступ запрещён', code: 'access' }, 'access', [false, false, true]],
    // A refused host is no refused right.
    [{ error: 'Доступ запрещён [evil / 10.0.0.1]', code: 'refused' }, 'refused', [false, false, false]],
    // A success never fails, whatever it holds.
    [{ code: 'blocked', rows: [] }, '', [false, false, false]],
    [{ error: 'Нет связи с сервером.' }, '', [false, false, false]],
    [null, '', [false, false, false]],
    ['text', '', [false, false, false]],
  ];
  for (const [answer, code, [blocked, session, refused]] of cases) {
    const name = JSON.stringify(answer);
    assert.equal(failureCode(answer), code, name);
    assert.equal(isBlocked(answer), blocked, name);
    assert.equal(isSessionLost(answer), session, name);
    assert.equal(isRefusedRight(answer), refused, name);
  }
});

test('an answer that the session has ended sends the page to sign in; others do not', async () => {
  const answers = {
    '/api/app': { error: 'Ошибка авторизации. Попробуйте обновить страницу.', code: 'session' },
    '/api/dbtable': { error: 'Доступ запрещён', code: 'access' },
    '/api/dbrow': { values: {} },
  };
  const lost = [];
  const sent = [];
  const ctx = makeCtx(
    { path: '/fleet', lng: {} },
    {
      onSessionLost: (answer) => lost.push(answer),
      send: async (path, url, data) => {
        sent.push([path, url, data]);
        return answers[url];
      },
    },
  );
  for (const url of Object.keys(answers)) assert.deepEqual(await ctx.call(url, { a: 1 }), answers[url], url);
  assert.deepEqual(lost, [answers['/api/app']]);
  assert.deepEqual(sent[0], ['/fleet', '/api/app', { a: 1 }]);
});
