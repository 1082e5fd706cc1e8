// The state of a page that edits one record of text members (the organisation card, the
// profile): what the server holds, what is typed, and loading and saving with their errors.
// What was typed stays in the form when a save fails.
import { computed, reactive, ref } from 'vue';

// names: the members; read(): the answer holding them; write(values): the answer of a save
// of the trimmed values; take(answer): what else a page reads from an answer; canSave(): false
// while saving is not allowed (a read-only card).
export function useFormPage(names, { read, write, take = () => {}, canSave = () => true }) {
  const empty = () => Object.fromEntries(names.map((n) => [n, '']));
  const form = reactive(empty());
  const stored = ref(empty());
  const loaded = ref(false);
  const busy = ref(false);
  const loadError = ref('');
  const saveError = ref('');
  const savedAt = ref(0);
  const dirty = computed(() => names.some((n) => form[n] !== stored.value[n]));

  // The answer leaves out empty members.
  function accept(resp) {
    const values = empty();
    for (const n of names) values[n] = typeof resp[n] === 'string' ? resp[n] : '';
    stored.value = values;
    Object.assign(form, values);
    take(resp);
  }

  async function load() {
    loadError.value = '';
    busy.value = true;
    const resp = await read();
    busy.value = false;
    if (resp.error) {
      loadError.value = resp.error;
      return;
    }
    accept(resp);
    loaded.value = true;
  }

  async function save() {
    if (busy.value || !loaded.value || !canSave()) return;
    saveError.value = '';
    busy.value = true;
    const values = {};
    for (const n of names) values[n] = form[n].trim();
    const resp = await write(values);
    busy.value = false;
    if (resp.error) {
      saveError.value = resp.error;
      return;
    }
    accept(resp);
    savedAt.value = Date.now();
  }

  function reset() {
    Object.assign(form, stored.value);
    saveError.value = '';
  }

  return { form, stored, loaded, busy, loadError, saveError, savedAt, dirty, load, save, reset };
}
