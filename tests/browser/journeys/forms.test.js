// Pages that edit one record, in the service mode (mode 0): the owner's profile and the
// organisation card are saved, kept over a reload, and "Отмена" puts back what is stored.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { shot } from '../lib/harness.js';
import {
  assertNoProblems,
  eventually,
  openAccountPage,
  openPage,
  signUp,
  useApp,
  withPage,
} from '../lib/app.js';

const env = useApp(0);

test('the profile and the organisation card are saved and kept', async () => {
  await withPage(env, 'forms', async (page) => {
    await signUp(page, env.server, 'keeper', 'secret12');

    await openAccountPage(page, 'keeper', 'Профиль', 'Настройки профиля');
    const name = page.getByLabel('ФИО', { exact: true });
    await name.fill('Иванов Иван');
    await page.getByLabel('Телефон', { exact: true }).fill('+7 900 000-00-00');
    await page.getByRole('button', { name: 'Сохранить', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Сохранено' }).waitFor();
    // A change undone by "Отмена" goes back to what was saved.
    await name.fill('Другое имя');
    await page.getByRole('button', { name: 'Отмена', exact: true }).click();
    assert.equal(await name.inputValue(), 'Иванов Иван');
    await page.reload();
    await openAccountPage(page, 'keeper', 'Профиль', 'Настройки профиля');
    // The field is read again each time: the page may draw it anew when the profile comes.
    const kept = page.getByLabel('ФИО', { exact: true });
    await eventually(() => kept.inputValue(), (v) => v === 'Иванов Иван', 'ФИО after a reload');
    await shot(page, 'forms-profile');

    await openPage(page, 'Организация', 'Карточка предприятия');
    await page.getByLabel('Наименование', { exact: true }).fill('ООО «Автобаза»');
    await page.getByLabel('ИНН', { exact: true }).fill('7707083893');
    await page.getByRole('button', { name: 'Сохранить', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Сохранено' }).waitFor();
    await page.reload();
    await openPage(page, 'Организация', 'Карточка предприятия');
    const org = page.getByLabel('Наименование', { exact: true });
    await eventually(
      () => org.inputValue(),
      (v) => v === 'ООО «Автобаза»',
      'Наименование after a reload',
    );
    assert.equal(await page.getByLabel('ИНН', { exact: true }).inputValue(), '7707083893');
    await shot(page, 'forms-organisation');
    assertNoProblems(page);
  });
});
