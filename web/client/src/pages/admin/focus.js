// Moves the focus to the first enabled field of a form once it is drawn.
import { nextTick } from 'vue';

export function focusFirst(formId) {
  nextTick(() => {
    const form = document.getElementById(formId);
    const el = form && form.querySelector('input:not([disabled]):not([type=hidden]), select:not([disabled])');
    if (el) el.focus();
  });
}
