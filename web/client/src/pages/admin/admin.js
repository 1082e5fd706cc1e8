// Plain helpers of the administration pages: access levels, passwords, sizes, task progress
// and the report of the JSON import. No Vue here, so that they can be tested under Node.

// ---- access levels ----
// A group's rights text holds one character per group of tables: "0" no access, "1" read,
// "3" read and change. The editor shows each level as two check boxes, whose bits are those
// of the level: reading is bit 1, changing bit 2 (changing always comes with reading).

export const LEVEL_NONE = 0;
export const LEVEL_READ = 1;
export const LEVEL_FULL = 3;

export const LEVEL_TEXT = {
  [LEVEL_NONE]: 'Нет доступа',
  [LEVEL_READ]: 'Только чтение',
  [LEVEL_FULL]: 'Полный доступ',
};

// The level held by a rights character (any text; only its first character counts). Any
// character other than "1" and "3" means no access.
export function levelOf(ch) {
  const c = String(ch == null ? '' : ch).charAt(0);
  if (c === '3') return LEVEL_FULL;
  if (c === '1') return LEVEL_READ;
  return LEVEL_NONE;
}

// The check boxes of a level.
export function flagsOf(level) {
  return { read: (level & 1) === 1, change: (level & 2) === 2 };
}

// The level after one check box changed: changing needs reading, so ticking "change" ticks
// "read" too, and clearing "read" clears "change".
export function toggleLevel(level, box, on) {
  const f = flagsOf(level);
  if (box === 'change') {
    f.change = on;
    if (on) f.read = true;
  } else {
    f.read = on;
    if (!on) f.change = false;
  }
  return f.change ? LEVEL_FULL : f.read ? LEVEL_READ : LEVEL_NONE;
}

// What the groups of tables cover, shown under their titles in the group editor.
export const GROUP_HINTS = {
  Администрирование: 'пользователи, группы, перенос и резервные копии базы данных',
  АТС: 'транспорт, водители, страхование, техосмотры, журнал ТО, план ТО, штрафы, справочники ТС',
  Персонал: 'работники, их документы, подразделения, бригады',
  Организация: 'контрагенты, филиалы, документы контрагентов',
};

// ---- passwords ----

// Letters and digits that cannot be mistaken for one another when read aloud or retyped
// (no 0/O, 1/l/I).
export const PASSWORD_ALPHABET = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';

// A random password of `length` characters. `random(n)` fills a Uint8Array of n bytes (the
// browser's crypto.getRandomValues by default). Bytes that would favour the first letters
// of the alphabet are drawn again.
export function generatePassword(length = 10, random = defaultRandom) {
  const n = PASSWORD_ALPHABET.length;
  const limit = 256 - (256 % n);
  let out = '';
  while (out.length < length) {
    const bytes = random(length * 2);
    for (let i = 0; i < bytes.length && out.length < length; i++) {
      if (bytes[i] < limit) out += PASSWORD_ALPHABET[bytes[i] % n];
    }
  }
  return out;
}

function defaultRandom(n) {
  const bytes = new Uint8Array(n);
  globalThis.crypto.getRandomValues(bytes);
  return bytes;
}

// ---- sizes ----

const UNITS = { B: 'Б', KB: 'КБ', MB: 'МБ', GB: 'ГБ', TB: 'ТБ', PB: 'ПБ', EB: 'ЭБ' };

// The server's size text ("12.34 MB") with Russian units and a decimal comma.
export function sizeText(text) {
  const m = /^\s*([\d.]+)\s*([A-Z]+)\s*$/.exec(String(text || ''));
  if (!m || !UNITS[m[2]]) return String(text || '');
  return `${m[1].replace('.', ',')} ${UNITS[m[2]]}`;
}

// A byte count written with the decimal units the server uses.
export function bytesText(n) {
  const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const digits = u < 2 ? 0 : 1;
  return `${v.toFixed(digits).replace('.', ',')} ${units[u]}`;
}

// ---- background tasks ----

// The share of a task's work done, 0..100, or null while the task does not tell.
export function taskPercent(task) {
  const all = Number(task && task.progressall) || 0;
  if (all <= 0) return null;
  const done = Math.min(Math.max(Number(task.progress) || 0, 0), all);
  return Math.round((done * 100) / all);
}

// ---- the JSON import ----

// Titles of the tables an import document may name.
export const TABLE_TITLES = {
  cars: 'Автотранспорт и ДСТ',
  drivers: 'Закрепление водителей',
  insurance: 'Страхование',
  techinsp: 'Техосмотр',
  journal: 'Журнал ТО и ремонтов',
  planto: 'План ТО',
  fines: 'Штрафы',
  violations: 'Нарушения ПДД',
  doccars: 'Документы АТС',
  reglament: 'Регламентные работы',
  models: 'Модели ТС',
  producers: 'Производители',
  cartypes: 'Типы ТС',
  engmarks: 'Модели двигателей',
  kindmov: 'Виды движителя',
  avtocolors: 'Цвета ТС',
  body: 'Типы кузова',
  fuel: 'Виды топлива',
  towns: 'Населённые пункты',
  doctypes: 'Типы документов',
  paymethods: 'Способы оплаты',
  workers: 'Работники',
  docworkers: 'Документы работников',
  subdivs: 'Подразделения',
  brigades: 'Бригады',
  countries: 'Страны',
  companies: 'Контрагенты',
  branches: 'Филиалы',
  doccompanies: 'Документы контрагентов',
  users: 'Пользователи',
  roles: 'Группы',
  settings: 'Настройки',
  storage: 'Файлы',
  delstorage: 'Удалённые файлы',
  importdb: 'Импортированные записи',
};

export function tableTitle(name) {
  return TABLE_TITLES[name] || name;
}

// The report of "/avto/importjson" in the form the page shows:
//   { rows: [{ name, title, inserted, updated, emptylinks, links }], totals: { inserted,
//     updated, emptylinks }, skipped: [names], unknown: [names] }
// The server names unknown tables as one text, each name after "Неизвестная таблица ".
export function importSummary(report) {
  const r = report && typeof report === 'object' ? report : {};
  const rows = (Array.isArray(r.tables) ? r.tables : []).map((t) => ({
    name: String(t.name || ''),
    title: tableTitle(String(t.name || '')),
    inserted: Number(t.inserted) || 0,
    updated: Number(t.updated) || 0,
    emptylinks: Number(t.emptylinks) || 0,
    links: Array.isArray(t.links) ? t.links : [],
  }));
  const totals = rows.reduce(
    (s, t) => ({
      inserted: s.inserted + t.inserted,
      updated: s.updated + t.updated,
      emptylinks: s.emptylinks + t.emptylinks,
    }),
    { inserted: 0, updated: 0, emptylinks: 0 },
  );
  const unknown = String(r.unknown || '')
    .split('Неизвестная таблица ')
    .map((s) => s.trim())
    .filter(Boolean);
  const skipped = Array.isArray(r.skipped) ? r.skipped.map(String) : [];
  return { rows, totals, skipped, unknown };
}

// ---- the bar chart ----

// A "nice" upper bound of a scale holding `max`: 1, 2 or 5 times a power of ten.
export function niceMax(max) {
  const m = Number(max) || 0;
  if (m <= 0) return 1;
  const p = 10 ** Math.floor(Math.log10(m));
  for (const k of [1, 2, 5, 10]) {
    if (k * p >= m) return k * p;
  }
  return 10 * p;
}

// Russian plural of a count: words for 1, 2..4 and 5+ ("запись", "записи", "записей").
export function plural(n, one, few, many) {
  const a = Math.abs(Number(n) || 0) % 100;
  const b = a % 10;
  if (a > 10 && a < 20) return many;
  if (b === 1) return one;
  if (b >= 2 && b <= 4) return few;
  return many;
}

// The run mode in words.
export function modeText(mode) {
  return (
    {
      0: 'Онлайн-сервис (несколько рабочих областей)',
      1: 'Сервер одной рабочей области',
      2: 'Настольное приложение',
    }[mode] || `Режим ${mode}`
  );
}

// Server errors that come in English, in the user's words.
const ERRORS_RU = {
  'cloud is disabled': 'Копирование в хранилище не настроено: сохраните настройки хранилища.',
  'undefined backet name': 'Укажите имя бакета.',
  'online import is not available': 'В онлайн-сервисе загрузка архива недоступна.',
};

export function ruError(text) {
  return ERRORS_RU[String(text || '').trim()] || String(text || '');
}
