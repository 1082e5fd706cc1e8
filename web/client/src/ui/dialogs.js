// Confirmations and short messages shown above every page by <DialogHost> (mounted once in
// App.vue). Any component may call them; they resolve when the user answers.
import { reactive } from 'vue';

export const dialogState = reactive({ confirm: null, toasts: [] });

let nextToast = 1;

// Asks a yes/no question in an alert dialog; resolves to true when the user agrees.
// options: { title, ok (button text, default "Да"), cancel (default "Отмена"), danger }
export function confirmDialog(text, options = {}) {
  return new Promise((resolve) => {
    if (dialogState.confirm) dialogState.confirm.resolve(false);
    dialogState.confirm = { text, ...options, resolve };
  });
}

export function answerConfirm(yes) {
  const c = dialogState.confirm;
  dialogState.confirm = null;
  if (c) c.resolve(!!yes);
}

// Shows a message for a few seconds. kind: "info" | "success" | "error" (errors stay until
// closed).
export function notify(text, kind = 'info') {
  if (!text) return;
  const id = nextToast++;
  dialogState.toasts.push({ id, text: String(text), kind });
  if (kind !== 'error') setTimeout(() => closeToast(id), 4000);
}

export function closeToast(id) {
  const i = dialogState.toasts.findIndex((t) => t.id === id);
  if (i >= 0) dialogState.toasts.splice(i, 1);
}
