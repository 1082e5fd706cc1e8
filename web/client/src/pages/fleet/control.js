// Plain helpers of the deadline and maintenance lists (Control.vue): the kinds of deadline with
// their codes, the days left until a date, the urgency of an entry and the row order.

// The kinds of deadline: the server's type codes, the table whose row each entry names, and
// the action codes of each type (the date that runs out).
export const DEADLINE_TYPES = [
  {
    id: 1,
    title: 'Автотранспорт',
    table: 'cars',
    icon: 'car',
    actions: [
      { id: 1, title: 'Временная регистрация' },
      { id: 2, title: 'Лицензионная карточка' },
    ],
  },
  {
    id: 2,
    title: 'Работники',
    table: 'workers',
    icon: 'account-circle',
    actions: [
      { id: 3, title: 'Водительское удостоверение' },
      { id: 4, title: 'Удостоверение тракториста' },
      { id: 5, title: 'Медосвидетельствование' },
      { id: 6, title: 'Психиатрическое освидетельствование' },
      { id: 7, title: 'Обучение по 20-часовой программе' },
    ],
  },
  {
    id: 3,
    title: 'Страхование',
    table: 'insurance',
    icon: 'car-burst',
    actions: [
      { id: 8, title: 'ОСАГО', long: 'Полис ОСАГО' },
      { id: 9, title: 'КАСКО', long: 'Полис КАСКО' },
      { id: 10, title: 'Страховка ОПО' },
      { id: 11, title: 'Зелёная карта' },
    ],
  },
  {
    id: 4,
    title: 'Техосмотр',
    table: 'techinsp',
    icon: 'truck-check-outline',
    actions: [
      { id: 12, title: 'ГТО (государственный)', long: 'Техосмотр ГТО' },
      { id: 13, title: 'МТО (международный)', long: 'Техосмотр МТО' },
      { id: 14, title: 'ЧТО', long: 'Техосмотр ЧТО' },
      { id: 15, title: 'ПТО', long: 'Техосмотр ПТО' },
    ],
  },
];

// The kind of a type code, or null.
export function deadlineType(type) {
  return DEADLINE_TYPES.find((k) => k.id === Number(type)) || null;
}

// What runs out, as shown in a row: the action's long title, else its title, else the code.
export function actionTitle(action) {
  for (const k of DEADLINE_TYPES) {
    const a = k.actions.find((x) => x.id === Number(action));
    if (a) return a.long || a.title;
  }
  return String(action);
}

// The actions a filter of `type` offers (all of every type for type 0).
export function actionsOf(type) {
  const k = deadlineType(type);
  return k ? k.actions : DEADLINE_TYPES.flatMap((x) => x.actions);
}

// Milliseconds of the calendar day of a DD.MM.YYYY text at midnight UTC, or null.
export function dayValue(text) {
  const m = /^(\d{2})\.(\d{2})\.(\d{4})$/.exec(String(text || '').trim());
  if (!m) return null;
  const d = Number(m[1]);
  const mo = Number(m[2]);
  const y = Number(m[3]);
  const ms = Date.UTC(y, mo - 1, d);
  const back = new Date(ms);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d) return null;
  return ms;
}

// Whole days from the local calendar date of `now` to a DD.MM.YYYY date: 0 today, negative
// when it has passed; null for a text that is no date.
export function daysUntil(text, now = new Date()) {
  const ms = dayValue(text);
  if (ms === null) return null;
  const today = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((ms - today) / 86400000);
}

// The urgency of a deadline by its days left: "red" up to 7 days (overdue included), "yellow"
// from 8 to 14, "ok" later.
export function deadlineLevel(day) {
  if (day === null || day === undefined || Number.isNaN(Number(day))) return 'ok';
  if (day <= 7) return 'red';
  if (day <= 14) return 'yellow';
  return 'ok';
}

// The server's colour codes of the maintenance list: 2 red, 1 yellow, 0 none.
export function colorLevel(code) {
  return code === 2 ? 'red' : code === 1 ? 'yellow' : 'ok';
}

// The stronger of two levels.
export function worstLevel(a, b) {
  const rank = { ok: 0, yellow: 1, red: 2 };
  return (rank[a] || 0) >= (rank[b] || 0) ? a || 'ok' : b;
}

// A short word for a deadline's days left, so the state does not rest on colour alone.
export function deadlineState(day) {
  if (day === null || day === undefined) return '';
  if (day < 0) return 'Просрочено';
  if (day === 0) return 'Сегодня';
  if (day <= 7) return 'Срочно';
  if (day <= 14) return 'Скоро';
  return 'В срок';
}

// Rows whose text members contain the search text (case and ё/е not minded).
export function searchRows(rows, text, fields) {
  const norm = (s) => String(s || '').toLowerCase().replace(/ё/g, 'е');
  const q = norm(text).trim();
  if (!q) return rows;
  return rows.filter((r) => fields.some((f) => norm(typeof f === 'function' ? f(r) : r[f]).includes(q)));
}

// A sorted copy of rows by the value `key(row)`: numbers and nulls (always last) compared as
// such, texts by the Russian collation. Equal rows keep their order.
export function sortRows(rows, key, desc) {
  const collator = new Intl.Collator('ru', { numeric: true, sensitivity: 'base' });
  const indexed = rows.map((row, i) => ({ row, i, v: key(row) }));
  indexed.sort((a, b) => {
    const an = a.v === null || a.v === undefined || a.v === '';
    const bn = b.v === null || b.v === undefined || b.v === '';
    if (an || bn) return an === bn ? a.i - b.i : an ? 1 : -1;
    let c = typeof a.v === 'number' && typeof b.v === 'number' ? a.v - b.v : collator.compare(String(a.v), String(b.v));
    if (desc) c = -c;
    return c || a.i - b.i;
  });
  return indexed.map((x) => x.row);
}
