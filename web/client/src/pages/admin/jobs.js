// The long actions of the page "База данных": the export archive, the import of an archive,
// the JSON import, a copy to the object store and the restore from it. Their state lives
// here, outside the page's components, so that an action goes on while the user works on
// other pages and the page shows it again when opened; a toast tells when one ends while the
// page is closed.
import axios from 'axios';
import { reactive } from 'vue';
import { isBlocked } from '../../api.js';
import { notify } from '../../ui/dialogs.js';
import { bytesText, taskPercent } from './admin.js';

const POLL_MS = 1000;
// A copy that has not blocked the workspace within this time had nothing to do.
const COPY_QUIET_MS = 15000;
const COPY_LIMIT_MS = 60 * 60 * 1000;
const HISTORY_SIZE = 12;

export const jobs = reactive({
  // Export: idle | starting | running | ready | failed
  exp: { state: 'idle', taskId: 0, size: 0, percent: null, error: '' },
  // Archive import and JSON import: idle | uploading | working | done | failed
  imp: { state: 'idle', percent: 0, file: '', error: '' },
  json: { state: 'idle', percent: 0, file: '', error: '', report: null },
  // Object store: the settings as last read, a copy pass and a restore.
  cloud: { loaded: false, error: '', info: null },
  copy: { state: 'idle', error: '', before: '' },
  restore: { state: 'idle', taskId: 0, percent: null, text: '', error: '' },
  history: [],
  // How many pages show the state now (toasts are for when none does).
  watchers: 0,
});

let scope = '';

// Binds the store to a workspace (address prefix and number); called by the page. The
// export task and the history of another workspace are forgotten.
export function attach(ctx) {
  const key = `${ctx.path || ''}|${ctx.ws || 0}`;
  if (key === scope) return;
  scope = key;
  jobs.history = readHistory();
  const saved = Number(readStore('export')) || 0;
  if (saved && !jobs.exp.taskId) {
    jobs.exp.taskId = saved;
    jobs.exp.state = 'running';
    watchExport(ctx, saved);
  }
}

// ---- local memory ----

function storeKey(name) {
  return `avto-admin-${name}:${scope}`;
}

function readStore(name) {
  try {
    return localStorage.getItem(storeKey(name));
  } catch (e) {
    return null;
  }
}

function writeStore(name, value) {
  try {
    if (value == null) localStorage.removeItem(storeKey(name));
    else localStorage.setItem(storeKey(name), String(value));
  } catch (e) {
    // private windows may refuse; the state then lasts as long as the page
  }
}

function readHistory() {
  try {
    const list = JSON.parse(readStore('history') || '[]');
    return Array.isArray(list) ? list.slice(0, HISTORY_SIZE) : [];
  } catch (e) {
    return [];
  }
}

// Notes an ended action in the page's history and, when the page is closed, in a toast.
function record(text, kind) {
  jobs.history.unshift({ at: Date.now(), text, kind });
  jobs.history.splice(HISTORY_SIZE);
  writeStore('history', JSON.stringify(jobs.history));
  if (jobs.watchers === 0) notify(text, kind);
}

export function clearHistory() {
  jobs.history.splice(0);
  writeStore('history', null);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether an answer says that the workspace is blocked (by an export, import or copy).
export { isBlocked };

// Sends one file as a multipart form (the JSON part "json" and the file) and resolves to the
// answer; every failure as { error }. onProgress gets the uploaded share, 0..100.
export async function upload(ctx, url, file, onProgress) {
  const form = new FormData();
  form.append('json', '{}');
  form.append('file', file, file.name);
  try {
    const resp = await axios.post(ctx.url(url), form, {
      withCredentials: true,
      onUploadProgress: (e) => {
        if (onProgress && e.total) onProgress(Math.round((e.loaded * 100) / e.total));
      },
    });
    if (resp.data && typeof resp.data === 'object') return resp.data;
    return { error: ctx.t('error') };
  } catch (e) {
    const body = e && e.response && e.response.data;
    if (body && typeof body === 'object' && body.error) return body;
    if (e && e.response) return { error: `${ctx.t('error')} ${e.response.status}` };
    return { error: ctx.t('errconnect') };
  }
}

// ---- export ----

export async function startExport(ctx) {
  if (['starting', 'running'].includes(jobs.exp.state)) return;
  Object.assign(jobs.exp, { state: 'starting', error: '', size: 0, percent: null });
  const r = await ctx.call('/admin/exportstart', {});
  if (r.error) {
    Object.assign(jobs.exp, { state: 'failed', error: r.error });
    return;
  }
  jobs.exp.taskId = Number(r.taskid) || 0;
  jobs.exp.state = 'running';
  writeStore('export', jobs.exp.taskId);
  watchExport(ctx, jobs.exp.taskId);
}

// Follows an export task until its archive is ready or it failed. The task's progress comes
// from "/api/task", which answers also while the export blocks the workspace.
async function watchExport(ctx, taskId) {
  for (;;) {
    if (jobs.exp.taskId !== taskId) return;
    const t = await ctx.call('/api/task', { taskid: taskId, ws: ctx.ws || 0 });
    if (jobs.exp.taskId !== taskId) return;
    if (!t.error && Number(t.id) === 0) {
      // The task is gone: deleted, expired or the server restarted.
      Object.assign(jobs.exp, { state: 'idle', taskId: 0 });
      writeStore('export', null);
      return;
    }
    if (!t.error && t.status !== 0) break;
    if (!t.error) jobs.exp.percent = taskPercent(t);
    await sleep(POLL_MS);
  }
  // Ended: the archive's size, or the failure (the server then deletes the task).
  const r = await ctx.call('/admin/export', { taskid: taskId });
  if (jobs.exp.taskId !== taskId) return;
  if (r.error) {
    Object.assign(jobs.exp, { state: 'failed', error: r.error, taskId: 0 });
    writeStore('export', null);
    record(`Архив базы данных не создан: ${r.error}`, 'error');
  } else if (Number(r.taskid) && Number(r.size) > 0) {
    Object.assign(jobs.exp, { state: 'ready', size: Number(r.size) });
    record(`Архив базы данных готов (${bytesText(r.size)})`, 'success');
  } else {
    Object.assign(jobs.exp, { state: 'idle', taskId: 0 });
    writeStore('export', null);
  }
}

export function exportUrl(ctx) {
  return ctx.url(`/admin/exportdwn/${jobs.exp.taskId}`);
}

export async function deleteExport(ctx) {
  const id = jobs.exp.taskId;
  const r = await ctx.call('/admin/delexport', { taskid: id });
  if (r.error) return r.error;
  Object.assign(jobs.exp, { state: 'idle', taskId: 0, size: 0, error: '' });
  writeStore('export', null);
  return '';
}

// ---- archive import ----

export async function importArchive(ctx, file) {
  if (['uploading', 'working'].includes(jobs.imp.state)) return;
  Object.assign(jobs.imp, { state: 'uploading', percent: 0, file: file.name, error: '' });
  const r = await upload(ctx, '/admin/import', file, (p) => {
    jobs.imp.percent = p;
    if (p >= 100) jobs.imp.state = 'working';
  });
  if (r.error) {
    Object.assign(jobs.imp, { state: 'failed', error: r.error });
    record(`Импорт архива ${file.name} не выполнен: ${r.error}`, 'error');
    return;
  }
  jobs.imp.state = 'done';
  record(`Данные заменены из архива ${file.name}`, 'success');
}

// ---- JSON import ----

export async function importJson(ctx, file) {
  if (['uploading', 'working'].includes(jobs.json.state)) return;
  Object.assign(jobs.json, { state: 'uploading', percent: 0, file: file.name, error: '', report: null });
  const r = await upload(ctx, '/avto/importjson', file, (p) => {
    jobs.json.percent = p;
    if (p >= 100) jobs.json.state = 'working';
  });
  if (r.error) {
    Object.assign(jobs.json, { state: 'failed', error: r.error });
    record(`Импорт ${file.name} не выполнен`, 'error');
    return;
  }
  Object.assign(jobs.json, { state: 'done', report: r.report || { tables: [] } });
  record(`Импорт ${file.name} выполнен`, 'success');
}

export function resetJob(name) {
  Object.assign(jobs[name], { state: 'idle', percent: 0, error: '' }, name === 'json' ? { report: null } : {});
}

// ---- object store ----

export async function loadCloud(ctx) {
  const r = await ctx.call('/admin/backup', {});
  if (r.error) {
    // While a copy runs the workspace is blocked: the settings read before stay shown.
    if (!isBlocked(r) || !jobs.cloud.info) jobs.cloud.error = r.error;
    jobs.cloud.loaded = true;
    return r;
  }
  jobs.cloud.info = r;
  jobs.cloud.error = '';
  jobs.cloud.loaded = true;
  return r;
}

// Saves the settings: the bucket, the period and automatic copying. Switching automatic
// copying alone, on a bucket already set up, only switches it. Resolves to the error text.
export async function saveCloud(ctx, { backet, period, auto }) {
  const info = jobs.cloud.info || {};
  const onlySwitch =
    info.backet && info.backet === backet && Number(info.period) === Number(period) && !!info.status !== auto;
  const r = onlySwitch
    ? await ctx.call('/admin/backupstatus', { status: auto })
    : await ctx.call('/admin/backupset', { auto, backet, period: Number(period) || 1 });
  if (r.error) return r.error;
  await loadCloud(ctx);
  return '';
}

// Starts a copy pass at once. The pass reports nothing itself: while it runs the workspace
// is blocked, and when it uploaded anything the time of the last copy changes.
export async function startCopy(ctx) {
  if (jobs.copy.state === 'running') return;
  const before = (jobs.cloud.info && jobs.cloud.info.time) || '';
  Object.assign(jobs.copy, { state: 'running', error: '', before });
  const r = await ctx.call('/admin/backupstart', {});
  if (r.error) {
    Object.assign(jobs.copy, { state: 'failed', error: r.error });
    return;
  }
  const started = Date.now();
  let seenBlocked = false;
  for (;;) {
    await sleep(POLL_MS * 2);
    const info = await loadCloud(ctx);
    const blocked = isBlocked(info);
    if (blocked) seenBlocked = true;
    if (info.error && !blocked) {
      Object.assign(jobs.copy, { state: 'failed', error: info.error });
      record(`Копирование не завершено: ${info.error}`, 'error');
      return;
    }
    const elapsed = Date.now() - started;
    if (!blocked && (info.time !== before || seenBlocked || elapsed > COPY_QUIET_MS)) break;
    if (elapsed > COPY_LIMIT_MS) break;
  }
  const after = (jobs.cloud.info && jobs.cloud.info.time) || '';
  jobs.copy.state = 'done';
  if (after && after !== before) record(`Копия в хранилище сделана: ${after}`, 'success');
  else record('Копирование завершено: новых изменений для копии не было', 'info');
}

export async function startRestore(ctx) {
  if (jobs.restore.state === 'running') return;
  Object.assign(jobs.restore, { state: 'running', error: '', text: '', percent: null, taskId: 0 });
  const r = await ctx.call('/admin/restore', {});
  if (r.error) {
    Object.assign(jobs.restore, { state: 'failed', error: r.error });
    return;
  }
  const taskId = Number(r.taskid) || 0;
  jobs.restore.taskId = taskId;
  for (;;) {
    await sleep(POLL_MS);
    const t = await ctx.call('/api/task', { taskid: taskId, ws: ctx.ws || 0 });
    if (t.error) continue; // a lost answer: ask again
    if (Number(t.id) === 0) {
      Object.assign(jobs.restore, { state: 'failed', error: 'Задача восстановления не найдена на сервере.' });
      break;
    }
    if (t.status === 0) {
      jobs.restore.percent = taskPercent(t);
      jobs.restore.text = t.text || '';
      if (t.progressall) jobs.restore.text = `${t.text || 'Загрузка файлов'} ${t.progress} из ${t.progressall}`;
      continue;
    }
    if (t.status === 1) {
      Object.assign(jobs.restore, { state: 'failed', error: t.text || ctx.t('error') });
    } else {
      Object.assign(jobs.restore, { state: 'done', percent: 100, text: '' });
    }
    break;
  }
  if (jobs.restore.state === 'done') record('Рабочая область восстановлена из копии в хранилище', 'success');
  else record(`Восстановление не выполнено: ${jobs.restore.error}`, 'error');
}

export function resetRestore() {
  Object.assign(jobs.restore, { state: 'idle', error: '', text: '', percent: null, taskId: 0 });
}

export function resetCopy() {
  Object.assign(jobs.copy, { state: 'idle', error: '' });
}
