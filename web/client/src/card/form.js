// The values of a card between the server and the controls: what each control edits, what
// counts as a change, what is sent on saving and what must be filled first. Plain functions
// over the form description, so the rules can be tested without a browser.
import { formatMoney, isSet, parseDate, parseInteger, parseMoney, parseNumber } from './parse.js';

// Column kinds of the table description ("/api/dbcard").
export const COL = { str: 1, int: 2, text: 3, file: 4, utime: 5, link: 6, bool: 7, num: 8, money: 9, date: 10, combo: 11, check: 12, image: 13 };

const LAYOUT = new Set(['head', 'columns', 'div', 'tabs', 'tab']);

export function isLayout(ctrl) {
  return LAYOUT.has(ctrl.type) || !ctrl.field;
}

// Every data control of a tree, in order, with the chain of its layout ancestors.
export function dataCtrls(ctrls, parents = [], out = []) {
  for (const c of ctrls || []) {
    if (c.ctrls && c.ctrls.length) dataCtrls(c.ctrls, [...parents, c], out);
    if (!isLayout(c)) out.push({ ctrl: c, parents });
  }
  return out;
}

// What a field's value is edited as: text, int, num, money, date, check, checks, combo,
// link or files. `col` is the field's column kind, when the table description gives it.
export function kindOf(ctrl, col) {
  switch (ctrl.type) {
    case 'money':
      return 'money';
    case 'date':
      return 'date';
    case 'check':
      return 'check';
    case 'checks':
      return 'checks';
    case 'combo':
      return 'combo';
    case 'link':
      return 'link';
    case 'file':
    case 'image':
      return 'files';
    default:
      if (col === COL.int || col === COL.utime) return 'int';
      if (col === COL.num) return 'num';
      return 'text';
  }
}

// The fields of a card: name -> { kind, ctrl (the first control of the field), col, size,
// title }. `types` maps field names to the table description's entries.
export function cardFields(ctrls, types = {}) {
  const fields = {};
  for (const { ctrl } of dataCtrls(ctrls)) {
    if (fields[ctrl.field]) continue;
    const t = types[ctrl.field] || {};
    fields[ctrl.field] = {
      kind: kindOf(ctrl, t.type),
      ctrl,
      col: t.type || 0,
      size: t.size,
      title: ctrl.title,
      virtual: !!ctrl.virtual,
    };
  }
  return fields;
}

// Decimal places of an amount field: the field's own, else the control's, else 2.
export function decimalsOf(f) {
  if (f.col === COL.money && Number.isInteger(f.size)) return f.size;
  return Number.isInteger(f.ctrl.size) ? f.ctrl.size : 2;
}

const isZero = (v) => v == null || v === '' || (typeof v === 'number' && v === 0) || (typeof v === 'string' && /^-?0*(\.0*)?$/.test(v.trim()));

// The combo item a value stands for: a link shown as a drop-down sends the referenced row's
// name, a list field its item id.
function comboKey(f, v) {
  const list = f.ctrl.list || [];
  // A list with an item 0 has no empty choice: that item stands for nothing chosen.
  if (v == null || v === '') return list.some((i) => i.id === 0) ? '0' : '';
  if (f.col === COL.link && typeof v === 'string') {
    const byTitle = list.find((i) => i.title === v);
    if (byTitle) return String(byTitle.id);
  }
  const n = Number(v);
  if (Number.isFinite(n) && String(v).trim() !== '') {
    if (list.some((i) => i.id === n)) return String(n);
    if (n === 0) return '';
  }
  const byTitle = list.find((i) => i.title === String(v));
  if (byTitle) return String(byTitle.id);
  return KEEP;
}

// A drop-down value the list does not hold (beyond its first hundred rows): kept unsent.
export const KEEP = '__keep';

// The value a control edits, from the value the server sent.
export function fromServer(f, v) {
  switch (f.kind) {
    case 'text':
      return v == null ? '' : String(v);
    case 'int':
    case 'num':
      return isZero(v) ? '' : String(v);
    case 'money':
      return isZero(v) ? '' : formatMoney(v, decimalsOf(f));
    case 'date':
      return v == null ? '' : String(v);
    case 'check':
      return isSet(v);
    case 'checks':
      return Number(v) || 0;
    case 'combo':
      return comboKey(f, v);
    case 'link':
      if (v && typeof v === 'object') return { text: String(v.name || v.text || ''), id: v.id == null ? null : Number(v.id) };
      if (typeof v === 'number') return { text: '', id: v || null };
      return { text: v == null ? '' : String(v), id: null };
    case 'files':
      return Array.isArray(v) ? v.slice() : [];
    default:
      return v;
  }
}

// Reads an edited value for the server: { ok, value, error, skip }. `skip` marks a value
// that must not be sent (a drop-down entry the list does not hold).
export function toServer(f, v) {
  switch (f.kind) {
    case 'text':
      return { ok: true, value: v == null ? '' : String(v) };
    case 'int': {
      const r = parseInteger(v);
      return r.ok ? { ok: true, value: r.value === '' ? null : r.value } : r;
    }
    case 'num': {
      const r = parseNumber(v);
      return r.ok ? { ok: true, value: r.value === '' ? null : r.value } : r;
    }
    case 'money': {
      const r = parseMoney(v, decimalsOf(f));
      return r.ok ? { ok: true, value: r.value === '' ? null : r.value } : r;
    }
    case 'date':
      return parseDate(v);
    case 'check':
      return { ok: true, value: v ? 1 : 0 };
    case 'checks':
      return { ok: true, value: Number(v) || 0 };
    case 'combo':
      if (v === KEEP) return { ok: true, value: null, skip: true };
      return { ok: true, value: v === '' || v == null ? 0 : Number(v) };
    case 'link': {
      const text = String((v && v.text) || '').trim();
      if (v && v.id != null) return { ok: true, value: v.id };
      if (!text) return { ok: true, value: 0 };
      return { ok: true, value: text };
    }
    default:
      return { ok: true, value: v, skip: true };
  }
}

// A value in one comparable text, for telling whether it changed.
export function stamp(f, v) {
  if (f.kind === 'link') return JSON.stringify([String((v && v.text) || '').trim(), v && v.id != null ? v.id : null]);
  if (f.kind === 'files') return '';
  return JSON.stringify(v);
}

// Whether a value counts as filled for a required field.
export function filled(f, v, files) {
  switch (f.kind) {
    case 'check':
      return true;
    case 'checks':
      return Number(v) > 0;
    case 'combo':
      return v !== '' && v != null;
    case 'link':
      return !!(v && (v.id != null || String(v.text || '').trim()));
    case 'files':
      return (v && v.length > 0) || (files && files.length > 0);
    default:
      return String(v == null ? '' : v).trim() !== '';
  }
}

// Whether a control is shown for the values: its own conditions and those of its layout
// ancestors. `rowId` stands for the field "id" (set once the row is saved).
export function shown(ctrl, parents, values, rowId) {
  const value = (name) => (name === 'id' ? rowId : values[name]);
  for (const c of [...parents, ctrl]) {
    if (c.if && !isSet(value(c.if))) return false;
    if (c.ifnot && isSet(value(c.ifnot))) return false;
  }
  return true;
}

// Checks the values before saving: field -> error text. Hidden controls are not checked;
// a link typed by name must name an existing row unless the field may add one.
export function validate(ctrls, fields, values, rowId, { files = {}, baseline = {} } = {}) {
  const errors = {};
  for (const { ctrl, parents } of dataCtrls(ctrls)) {
    const name = ctrl.field;
    const f = fields[name];
    if (!f || errors[name] || !shown(ctrl, parents, values, rowId)) continue;
    const v = values[name];
    if (ctrl.req && !filled(f, v, files[name])) {
      errors[name] = 'Заполните поле';
      continue;
    }
    if (f.kind === 'files') continue;
    const r = toServer(f, v);
    if (!r.ok) {
      errors[name] = r.error;
      continue;
    }
    if (f.kind === 'link' && v && v.id == null && String(v.text || '').trim() && !ctrl.linkedit && stamp(f, v) !== baseline[name]) {
      errors[name] = 'Выберите значение из списка';
    }
  }
  return errors;
}

// The values to send: for a new row every filled value, for a saved one the changed ones.
// `baseline` holds the stamps of the values as loaded.
export function payload(fields, values, { isNew, baseline = {} }) {
  const out = {};
  for (const [name, f] of Object.entries(fields)) {
    if (f.kind === 'files') continue;
    const v = values[name];
    if (!isNew && stamp(f, v) === baseline[name]) continue;
    const r = toServer(f, v);
    if (!r.ok || r.skip) continue;
    if (f.virtual && (r.value === '' || r.value == null)) continue;
    if (isNew && (r.value === '' || r.value == null || r.value === 0) && !f.virtual) continue;
    out[name] = r.value;
  }
  return out;
}

// The address that saves a table, and the one that reads its form: the vehicles, plans,
// users and groups have endpoints of their own that add their rules to the plain save.
const SAVE = {
  cars: '/avto/atsupdate',
  planto: '/avto/planupdate',
  users: '/admin/usersupdate',
  roles: '/admin/groupsupdate',
};
const FORM = { roles: '/admin/groupsform' };

export function saveUrl(table) {
  return SAVE[table] || '/api/dbupdate';
}
export function formUrl(table) {
  return FORM[table] || '/api/dbform';
}

// Titles of the cards whose description has none.
const TITLES = {
  techinsp: 'Техосмотр',
  journal: 'Запись журнала ТО',
  doccars: 'Документ АТС',
  docworkers: 'Документ работника',
  doccompanies: 'Документ контрагента',
  roles: 'Карточка группы',
  models: 'Модель ТС',
  producers: 'Производители',
  doctypes: 'Тип документа',
  avtocolors: 'Цвет ТС',
  engmarks: 'Модель двигателя',
  cartypes: 'Тип ТС',
  towns: 'Нас. пункты',
  fuel: 'Вид топлива',
  body: 'Тип кузова',
  kindmov: 'Вид движителя',
  subdivs: 'Подразделение',
  brigades: 'Бригада',
  countries: 'Страна',
  reglament: 'Виды регламентных работ',
  cars: 'Карточка АТС',
  drivers: 'Привязка водителя',
  insurance: 'Страхование',
  fines: 'Штрафы',
  violations: 'Виды нарушений',
  planto: 'План техобслуживания',
  users: 'Карточка пользователя',
  companies: 'Карточка организации',
  branches: 'Карточка филиала',
  workers: 'Карточка работника',
  paymethods: 'Способ оплаты',
};

export function cardTitle(name) {
  return TITLES[name] || '';
}
