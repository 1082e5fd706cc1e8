// Warnings of the organisation card: the codes' lengths and the e-mail form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { orgWarnings } from '../src/pages/company/orgcheck.js';

test('codes of a wrong length or with letters are warned about, empty ones never', () => {
  const cases = [
    [{ inn: '7701234567' }, []],
    [{ inn: '770123456789' }, []],
    [{ inn: '77012345' }, ['inn']],
    [{ inn: '77012345678' }, ['inn']],
    [{ inn: '77O1234567' }, ['inn']],
    [{ kpp: '770101001' }, []],
    [{ kpp: '7701AB001' }, []],
    [{ kpp: '77010100' }, ['kpp']],
    [{ ogrn: '1027700132195' }, []],
    [{ ogrn: '304500116000157' }, []],
    [{ ogrn: '10277001321' }, ['ogrn']],
    [{ okpo: '12345678' }, []],
    [{ okpo: '1234567890' }, []],
    [{ okpo: '123456789' }, ['okpo']],
    [{ email: 'office@avtobaza.ru' }, []],
    [{ email: 'office@avtobaza' }, ['email']],
    [{ email: 'office avtobaza.ru' }, ['email']],
    [{ inn: ' 7701234567 ', email: '  ' }, []],
    [{ inn: '', kpp: '', ogrn: '', okpo: '', email: '' }, []],
    [{ inn: '1', kpp: '2', ogrn: '3', okpo: '4', email: '5' }, ['inn', 'kpp', 'ogrn', 'okpo', 'email']],
  ];
  for (const [card, want] of cases) {
    const got = orgWarnings(card);
    assert.deepEqual(Object.keys(got).sort(), [...want].sort(), JSON.stringify(card));
    for (const k of want) assert.match(got[k], /\S/);
  }
});
