// Filters of a listing. A filter is the server's condition object
//   { column, compare, not, value, raw, prev }
// (compare: 1 equal, 2 less, 3 greater, 4 empty, 5 begins with, 6 contains, 7 bit test,
// 8 checked; `raw` is the operand in stored form and wins over `value`; `prev` "1" joins the
// condition to the ones before it with OR). The editor keeps the conditions in this very
// shape, so the list it edits is the list the table endpoint receives.
import { T, bitTitles, comboTitle } from './format.js';

export const F = { EQ: 1, LESS: 2, GREAT: 3, EMPTY: 4, BEGIN: 5, CONTAINS: 6, BITS: 7, CHECKED: 8 };

const op = (compare, not, label) => ({ compare, not, label });

// The comparisons offered for each kind of column, the negated forms included.
const TEXT_OPS = [
  op(F.CONTAINS, false, 'содержит'),
  op(F.CONTAINS, true, 'не содержит'),
  op(F.BEGIN, false, 'начинается с'),
  op(F.BEGIN, true, 'не начинается с'),
  op(F.EQ, false, 'равно'),
  op(F.EQ, true, 'не равно'),
  op(F.LESS, false, 'меньше'),
  op(F.GREAT, false, 'больше'),
  op(F.EMPTY, false, 'пусто'),
  op(F.EMPTY, true, 'не пусто'),
];
const NUMBER_OPS = [
  op(F.EQ, false, '='),
  op(F.EQ, true, '≠'),
  op(F.LESS, false, '<'),
  op(F.GREAT, false, '>'),
  op(F.GREAT, true, '≤'),
  op(F.LESS, true, '≥'),
  op(F.EMPTY, false, 'пусто'),
  op(F.EMPTY, true, 'не пусто'),
  op(F.CONTAINS, false, 'содержит цифры'),
];
// An empty amount is stored as 0, which the "empty" test of the server does not see.
const MONEY_OPS = NUMBER_OPS.slice(0, 6);
const DATE_OPS = [
  op(F.EQ, false, 'равно'),
  op(F.EQ, true, 'не равно'),
  op(F.LESS, false, 'раньше'),
  op(F.GREAT, false, 'позже'),
  op(F.LESS, true, 'не раньше'),
  op(F.GREAT, true, 'не позже'),
  op(F.EMPTY, false, 'не задана'),
  op(F.EMPTY, true, 'задана'),
];
const UTIME_OPS = [op(F.LESS, false, 'раньше'), op(F.GREAT, false, 'позже'), op(F.LESS, true, 'не раньше'), op(F.GREAT, true, 'не позже')];
const BOOL_OPS = [op(F.CHECKED, false, 'да'), op(F.CHECKED, true, 'нет')];
const COMBO_OPS = [op(F.EQ, false, 'равно'), op(F.EQ, true, 'не равно')];
const CHECK_OPS = [
  op(F.BITS, false, 'включает любое из'),
  op(F.BITS, true, 'не включает ни одного из'),
  op(F.EQ, false, 'равно'),
  op(F.EMPTY, false, 'пусто'),
  op(F.EMPTY, true, 'не пусто'),
];
const LINK_OPS = [op(F.EQ, false, 'равно'), op(F.EQ, true, 'не равно'), op(F.EMPTY, false, 'не задано'), op(F.EMPTY, true, 'задано')];
const FILE_OPS = [
  op(F.CONTAINS, false, 'есть файл, в имени которого'),
  op(F.CONTAINS, true, 'нет файла, в имени которого'),
  op(F.EMPTY, false, 'нет файлов'),
  op(F.EMPTY, true, 'есть файлы'),
];

// The comparisons of a column type, in menu order.
export function opsFor(type) {
  switch (type) {
    case T.INT:
    case T.NUM:
      return NUMBER_OPS;
    case T.MONEY:
      return MONEY_OPS;
    case T.DATE:
      return DATE_OPS;
    case T.UTIME:
      return UTIME_OPS;
    case T.BOOL:
      return BOOL_OPS;
    case T.COMBO:
      return COMBO_OPS;
    case T.CHECK:
      return CHECK_OPS;
    case T.LINK:
      return LINK_OPS;
    case T.FILE:
    case T.IMAGE:
      return FILE_OPS;
    default:
      return TEXT_OPS;
  }
}

// The comparison entry of a filter; a combination the menu lacks gets a generic label.
export function opOf(type, f) {
  const not = !!f.not;
  const found = opsFor(type).find((o) => o.compare === Number(f.compare) && o.not === not);
  if (found) return found;
  const names = { 1: 'равно', 2: 'меньше', 3: 'больше', 4: 'пусто', 5: 'начинается с', 6: 'содержит', 7: 'включает', 8: 'отмечено' };
  return op(Number(f.compare), not, `${not ? 'не ' : ''}${names[f.compare] || '?'}`);
}

// What editor the operand of a comparison needs: "none", "text", "number", "money", "date",
// "combo" (one item), "bits" (a set of items) or "link" (a row of another table).
export function operandKind(type, compare) {
  const c = Number(compare);
  if (c === F.EMPTY || c === F.CHECKED) return 'none';
  switch (type) {
    case T.INT:
    case T.NUM:
      return 'number';
    case T.MONEY:
      return 'money';
    case T.DATE:
    case T.UTIME:
      return 'date';
    case T.COMBO:
      return 'combo';
    case T.CHECK:
      return c === F.BITS || c === F.EQ ? 'bits' : 'text';
    case T.LINK:
      return 'link';
    default:
      return 'text';
  }
}

// A new condition on a column: its first comparison, no operand.
export function newFilter(col, prev = '') {
  const first = opsFor(col ? col.type : T.STR)[0];
  return { column: col ? col.name : '', compare: first.compare, not: first.not, value: '', raw: '', prev };
}

// True when the server applies the condition: a comparison without operand, or an operand.
export function isEffective(f) {
  if (!f || !f.column) return false;
  const c = Number(f.compare);
  if (c === F.EMPTY || c === F.CHECKED) return true;
  return String(f.value || '') !== '' || String(f.raw || '') !== '';
}

// The conditions of `list` that take effect, in the server's form (members left out when
// empty). The first one never joins with OR: there is nothing before it.
export function effectiveFilters(list) {
  const out = [];
  for (const f of list || []) {
    if (!isEffective(f)) continue;
    const e = { column: f.column, compare: Number(f.compare) };
    if (f.not) e.not = true;
    if (f.value !== undefined && f.value !== null && String(f.value) !== '') e.value = String(f.value);
    if (f.raw !== undefined && f.raw !== null && String(f.raw) !== '') e.raw = String(f.raw);
    if (out.length && f.prev && f.prev !== '0') e.prev = '1';
    out.push(e);
  }
  return out;
}

// The `filter` member of a listing request: the list, or the marker that clears the stored
// filters when the list is empty (an empty list would bring the stored ones back).
export function filterMember(list) {
  const eff = effectiveFilters(list);
  return eff.length ? eff : [{ column: 'clearfilter' }];
}

// Conditions as the server echoed them, made editable (defaults for missing members).
export function fromServer(list) {
  return (Array.isArray(list) ? list : []).map((f) => ({
    column: f.column || '',
    compare: Number(f.compare) || F.EQ,
    not: !!f.not,
    value: f.value == null ? '' : String(f.value),
    raw: f.raw == null ? '' : String(f.raw),
    prev: f.prev && f.prev !== '0' ? '1' : '',
  }));
}

// --- dates ---

// "2024-01-31" (a date input) to "31.01.2024"; '' when it does not read.
export function isoToRu(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso || '');
  return m ? `${m[3]}.${m[2]}.${m[1]}` : '';
}

// "31.01.2024" or the stored "20240131" to "2024-01-31"; '' when it does not read.
export function toIso(text) {
  const s = String(text || '').trim();
  let m = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(s);
  if (m) return `${m[3]}-${m[2].padStart(2, '0')}-${m[1].padStart(2, '0')}`;
  m = /^(\d{4})(\d{2})(\d{2})$/.exec(s);
  if (m) return `${m[1]}-${m[2]}-${m[3]}`;
  m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  return m ? s : '';
}

// The operand of a date condition chosen in a date input: the shown and the stored form.
// A `date` column stores YYYYMMDD; a `utime` column seconds since 1970 (local midnight).
export function dateOperand(type, iso) {
  const ru = isoToRu(iso);
  if (!ru) return { value: '', raw: '' };
  if (type === T.UTIME) {
    const [y, m, d] = iso.split('-').map(Number);
    return { value: ru, raw: String(Math.floor(new Date(y, m - 1, d).getTime() / 1000)) };
  }
  return { value: ru, raw: iso.replace(/-/g, '') };
}

// --- amounts ---

// An amount typed by the user ("1 234,5", "-12.30") as the stored integer count of the
// smallest unit with `decimals` digits ("123450"); '' when it does not read. Digits beyond
// `decimals` are cut off.
export function moneyRaw(text, decimals = 2) {
  const s = String(text || '').replace(/[\s\u00a0\u2009\u202f]/g, '').replace(',', '.');
  const m = /^([-+]?)(\d*)(?:\.(\d*))?$/.exec(s);
  if (!m || (m[2] === '' && !m[3])) return '';
  const frac = (m[3] || '').slice(0, decimals).padEnd(decimals, '0');
  const digits = `${m[2]}${frac}`.replace(/^0+(?=\d)/, '');
  return digits === '0' || digits === '' ? '0' : `${m[1] === '-' ? '-' : ''}${digits}`;
}

// --- chips ---

// The operand of a condition as the user reads it.
export function operandText(col, f) {
  const type = col ? col.type : T.STR;
  switch (operandKind(type, f.compare)) {
    case 'none':
      return '';
    case 'combo':
      return comboTitle(f.value, col && col.list) || String(f.value || '');
    case 'bits':
      return bitTitles(f.value, col && col.list) || String(f.value || '');
    default:
      return String(f.value || f.raw || '');
  }
}

// One line describing a condition: "Гос. номер содержит «А12»".
export function chipText(col, f) {
  const type = col ? col.type : T.STR;
  const title = (col && col.title) || (f.column === 'id' ? '№' : f.column);
  const operand = operandText(col, f);
  const o = opOf(type, f).label;
  return operand ? `${title} ${o} «${operand}»` : `${title}: ${o}`;
}

// The columns a listing offers for filtering: those flagged by the server, else (a table
// without such flags, like the lookup lists) every column but the key.
export function filterColumns(columns) {
  const list = Array.isArray(columns) ? columns : [];
  const flagged = list.filter((c) => c.filter);
  return flagged.length ? flagged : list.filter((c) => c.name !== 'id');
}

// --- requests ---

// The body of a listing request. Members that are not given are left out, so the server
// uses the stored choices: `filters` undefined keeps the stored filters; `sort` with `desc`
// orders by that column in that direction.
export function listRequest({ table, page, perpage, filters, sort, desc }) {
  const body = { table };
  if (page) body.page = page;
  if (perpage) body.perpage = perpage;
  if (filters !== undefined) body.filter = filterMember(filters);
  if (sort) {
    body.sort = sort;
    body.sortdesc = desc ? 'desc' : 'asc';
  }
  return body;
}

// The file name of a download from its Content-Disposition header.
export function dispositionName(header, fallback = 'list.xlsx') {
  const h = String(header || '');
  let m = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(h);
  if (m) {
    try {
      return decodeURIComponent(m[1].trim());
    } catch (e) {
      // fall through to the plain name
    }
  }
  m = /filename\s*=\s*"?([^";]+)"?/i.exec(h);
  return m ? m[1].trim() : fallback;
}
