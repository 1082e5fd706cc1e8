// Display of listing cells. The table endpoint answers every value as text: dates already as
// dd.mm.yyyy, amounts as "1 234.50", links as the referenced row's name, combos as the item
// id, bit sets as their number, booleans as 0/1 and file fields as the number of files. These
// helpers turn such texts into what a cell shows; they are plain functions so that a page of
// rows is formatted in one pass, without a component per cell.

// Column types of the schema (the `type` number of a listed column).
export const T = {
  STR: 1,
  INT: 2,
  TEXT: 3,
  FILE: 4,
  UTIME: 5,
  LINK: 6,
  BOOL: 7,
  NUM: 8,
  MONEY: 9,
  DATE: 10,
  COMBO: 11,
  CHECK: 12,
  IMAGE: 13,
};

// Thin space between groups of thousands, as Russian texts write amounts.
export const THIN = '\u2009';

// How a column's cells are drawn: "text" (ellipsised text), "num" (right-aligned),
// "bool" (a check mark), "files" (a paperclip with the count).
export function cellKind(type) {
  switch (type) {
    case T.INT:
    case T.NUM:
    case T.MONEY:
      return 'num';
    case T.BOOL:
      return 'bool';
    case T.FILE:
    case T.IMAGE:
      return 'files';
    default:
      return 'text';
  }
}

// An amount as the listing sends it ("-1 234 567.50", any blanks as separators) in Russian
// style: thin spaces between thousands and a decimal comma ("-1 234 567,50").
export function formatMoney(text) {
  const s = String(text == null ? '' : text).replace(/[\s\u00a0\u2009\u202f]/g, '');
  const m = /^([-+]?)(\d+)(?:[.,](\d+))?$/.exec(s);
  if (!m) return String(text == null ? '' : text);
  const sign = m[1] === '-' ? '-' : '';
  const whole = m[2].replace(/\B(?=(\d{3})+(?!\d))/g, THIN);
  return sign + whole + (m[3] !== undefined ? `,${m[3]}` : '');
}

// Titles of the items of a bit set (a `check` value) in list order, joined by ", ".
export function bitTitles(value, list) {
  const n = Number(value);
  if (!n || !Array.isArray(list)) return '';
  const out = [];
  for (const item of list) {
    const id = Number(item.id);
    // Bit tests through division: ids may exceed the 32 bits of JavaScript's & operator.
    if (id > 0 && Math.floor(n / id) % 2 === 1) out.push(item.title);
  }
  return out.join(', ');
}

// The title of a combo item by its id, '' when none.
export function comboTitle(value, list) {
  if (value === '' || value == null || !Array.isArray(list)) return '';
  const s = String(value);
  for (const item of list) if (String(item.id) === s) return item.title;
  return s === '0' ? '' : s;
}

// The text a cell shows for the listed `text` of a column.
export function formatCell(col, text) {
  const v = text == null ? '' : String(text);
  switch (col.type) {
    case T.MONEY:
      return formatMoney(v);
    case T.BOOL:
      return v === '1' || v === 'true' ? '1' : '';
    case T.FILE:
    case T.IMAGE:
      return v === '0' ? '' : v;
    case T.COMBO:
      return comboTitle(v, col.list);
    case T.CHECK:
      return bitTitles(v, col.list);
    case T.UTIME:
      return v === '0' ? '' : v;
    case T.TEXT:
      return v.replace(/\s*[\r\n]+\s*/g, ' ');
    default:
      return v;
  }
}

// Formats a page of rows at once: for each row { id, cells } where cells holds the shown
// texts in column order. `idIndex` is the position of the id column (-1 when missing: rows
// are then numbered by position, negative so they never match a real id).
export function formatRows(columns, values) {
  const idIndex = columns.findIndex((c) => c.name === 'id');
  const rows = new Array(values.length);
  for (let r = 0; r < values.length; r++) {
    const src = values[r] || [];
    const cells = new Array(columns.length);
    for (let i = 0; i < columns.length; i++) cells[i] = formatCell(columns[i], src[i]);
    const id = idIndex >= 0 ? Number(src[idIndex]) || 0 : -(r + 1);
    rows[r] = { id, cells, raw: src };
  }
  return rows;
}

// Decimal digits of the amounts of column `index` as listed ("12.50" has 2); 2 when no row
// tells.
export function moneyDecimals(values, index) {
  for (const row of values || []) {
    const v = row && row[index];
    if (v == null || v === '') continue;
    const m = /[.,](\d+)\s*$/.exec(String(v));
    return m ? m[1].length : 0;
  }
  return 2;
}
