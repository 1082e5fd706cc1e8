// Reading and writing the typed values of a card: dates, amounts and whole numbers as the
// user types them, and as the server sends and takes them.
//
// The server sends a date as "dd.mm.yyyy" (or "") and takes the same form back; an amount
// comes as "1234.50" and goes back as a plain decimal text with a point. Every reader here
// returns { ok, value, error }: `value` is what goes to the server ('' for an empty entry),
// `error` a Russian text for the field when the entry cannot be read.

const SPACES = /[\s\u00a0\u2007\u202f']/g;

export const MONTHS = [
  'январь', 'февраль', 'март', 'апрель', 'май', 'июнь',
  'июль', 'август', 'сентябрь', 'октябрь', 'ноябрь', 'декабрь',
];
export const MONTHS_OF = [
  'января', 'февраля', 'марта', 'апреля', 'мая', 'июня',
  'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря',
];

const pad = (n, w = 2) => String(n).padStart(w, '0');

export function daysInMonth(year, month) {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

// A two-digit year: 00..69 are this century, 70..99 the last one.
function fullYear(yy) {
  return yy < 70 ? 2000 + yy : 1900 + yy;
}

function checked(d, m, y) {
  if (y < 1000 || y > 9999) return null;
  if (m < 1 || m > 12) return null;
  if (d < 1 || d > daysInMonth(y, m)) return null;
  return { d, m, y };
}

// The day, month and year of a typed date, or null. Accepted: d.m.yyyy with ".", "/", "-"
// or blanks between the parts, a two-digit year, the digits alone (ddmmyyyy, ddmmyy) and
// the ISO form yyyy-mm-dd.
export function readDate(text) {
  const s = String(text == null ? '' : text).trim();
  let m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(s);
  if (m) return checked(+m[3], +m[2], +m[1]);
  m = /^(\d{1,2})\s*[./\-\s]\s*(\d{1,2})\s*[./\-\s]\s*(\d{2}|\d{4})$/.exec(s);
  if (m) return checked(+m[1], +m[2], m[3].length === 2 ? fullYear(+m[3]) : +m[3]);
  m = /^(\d{2})(\d{2})(\d{4}|\d{2})$/.exec(s);
  if (m) return checked(+m[1], +m[2], m[3].length === 2 ? fullYear(+m[3]) : +m[3]);
  return null;
}

export const DATE_ERROR = 'Неверная дата: введите дд.мм.гггг';

// A typed date as the server takes it: "dd.mm.yyyy", or '' when nothing is typed.
export function parseDate(text) {
  const s = String(text == null ? '' : text).trim();
  if (!s) return { ok: true, value: '' };
  const d = readDate(s);
  if (!d) return { ok: false, value: s, error: DATE_ERROR };
  return { ok: true, value: `${pad(d.d)}.${pad(d.m)}.${pad(d.y, 4)}` };
}

export function formatDate(d, m, y) {
  return `${pad(d)}.${pad(m)}.${pad(y, 4)}`;
}

// The words of a date for a screen reader: "5 марта 2025".
export function dateWords(d, m, y) {
  return `${d} ${MONTHS_OF[m - 1]} ${y}`;
}

// Whole part of an amount: at most 15 digits, so that its smallest units fit the server's
// 64-bit integer.
const MAX_DIGITS = 15;

// A typed amount as the server takes it: digits, a point and exactly `decimals` digits after
// it ("1234.50"), or '' when nothing is typed. Blanks between digits are allowed, the decimal
// separator is a point or a comma.
export function parseMoney(text, decimals = 2) {
  const raw = String(text == null ? '' : text).trim();
  if (!raw) return { ok: true, value: '' };
  const s = raw.replace(SPACES, '');
  const m = /^([+-]?)(\d*)(?:[.,](\d*))?$/.exec(s);
  if (!m || (!m[2] && !m[3])) return { ok: false, value: raw, error: 'Неверная сумма: введите число, например 1 250,50' };
  const whole = (m[2] || '0').replace(/^0+(?=\d)/, '');
  const frac = m[3] || '';
  if (frac.length > decimals) {
    return {
      ok: false,
      value: raw,
      error: decimals > 0 ? `Не больше ${decimals} ${decimals === 1 ? 'знака' : 'знаков'} после запятой` : 'Введите сумму без копеек',
    };
  }
  if (whole.length > MAX_DIGITS) return { ok: false, value: raw, error: 'Слишком большая сумма' };
  const zero = /^0*$/.test(whole + frac);
  const sign = m[1] === '-' && !zero ? '-' : '';
  const value = decimals > 0 ? `${sign}${whole}.${frac.padEnd(decimals, '0')}` : `${sign}${whole}`;
  return { ok: true, value };
}

// Digits of a whole number in groups of three from the right: "1 234 567".
function group(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
}

// An amount for the screen: thousands apart, `decimals` digits after the point
// ("1 234.50"). A text that is no amount comes back as it is; nothing (null, '') gives ''.
export function formatMoney(value, decimals = 2) {
  if (value == null || value === '') return '';
  const read = parseMoney(typeof value === 'number' ? value.toFixed(Math.max(decimals, 0)) : String(value), Math.max(decimals, 0));
  if (!read.ok) return String(value);
  const neg = read.value.startsWith('-');
  const [whole, frac] = (neg ? read.value.slice(1) : read.value).split('.');
  return `${neg ? '-' : ''}${group(whole)}${frac ? `.${frac}` : ''}`;
}

// A typed whole number: its value, or '' when nothing is typed. Blanks between digits are
// allowed.
export function parseInteger(text) {
  const raw = String(text == null ? '' : text).trim();
  if (!raw) return { ok: true, value: '' };
  const s = raw.replace(SPACES, '');
  if (!/^[+-]?\d{1,15}$/.test(s)) return { ok: false, value: raw, error: 'Введите целое число' };
  return { ok: true, value: Number(s) };
}

// A typed number with an optional fraction (a point or a comma).
export function parseNumber(text) {
  const raw = String(text == null ? '' : text).trim();
  if (!raw) return { ok: true, value: '' };
  const s = raw.replace(SPACES, '').replace(',', '.');
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(s)) return { ok: false, value: raw, error: 'Введите число' };
  return { ok: true, value: Number(s) };
}

// Whether a value counts as set for the conditions of a control ("if"/"ifnot"): not empty,
// not zero, not false.
export function isSet(v) {
  if (v == null || v === false) return false;
  if (typeof v === 'number') return v !== 0;
  if (typeof v === 'object') return 'text' in v ? isSet(v.id) || isSet(v.text) : true;
  const s = String(v).trim();
  return s !== '' && s !== '0';
}

// "1.5 МБ" for a file size in bytes.
export function fileSize(n) {
  const b = Number(n) || 0;
  if (b < 1024) return `${b} Б`;
  const units = ['КБ', 'МБ', 'ГБ'];
  let v = b / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v < 10 ? v.toFixed(1).replace('.', ',') : Math.round(v)} ${units[i]}`;
}

// What a failed save means for the card: the field it concerns (or '') and the text to show.
// `fields` lists the card's fields as { field, title }. The server names a field in a few of
// its answers; everything else is shown in the card's alert as it came, the English texts of
// the storage engine in Russian.
export function saveError(message, fields) {
  const text = String(message || '');
  const byTitle = (title) => fields.find((f) => f.title === title);
  const byField = (name) => fields.find((f) => f.field === name);
  let m = /^(.+) is empty$/.exec(text);
  if (m) {
    const f = byTitle(m[1]);
    return f ? { field: f.field, text: 'Заполните поле' } : { field: '', text: `Не заполнено поле «${m[1]}»` };
  }
  m = /^parsing time "([^"]*)"/.exec(text);
  if (m) return { field: '', text: `Неверная дата «${m[1]}»: введите дд.мм.гггг` };
  if (/^no values for insert\/update/.test(text)) return { field: '', text: 'Нет данных для сохранения' };
  const rules = [
    [/логин/i, 'login'],
    [/парол/i, 'password'],
    [/^Не указано АТС/, 'car'],
    [/^Не указана регламентная работа/, 'reglament'],
  ];
  for (const [re, name] of rules) {
    if (re.test(text) && byField(name)) return { field: name, text };
  }
  return { field: '', text: text || 'Ошибка сохранения' };
}
