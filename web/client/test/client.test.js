// Unit tests of the client's plain helpers: node --test (npm test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { firstModule, moduleTitle, pages, visibleItems } from '../src/menu.js';
import { httpUrl, localTarget } from '../src/api.js';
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
