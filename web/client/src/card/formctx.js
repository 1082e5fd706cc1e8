// The card's state as its controls see it: Card.vue provides it, the controls inject it.
import { inject } from 'vue';

export const formKey = Symbol('avto-card-form');

export function useForm() {
  const f = inject(formKey, null);
  if (!f) throw new Error('a card control outside a card');
  return f;
}

let seq = 0;
// A page-unique element id for a control.
export function nextId(prefix) {
  seq += 1;
  return `${prefix}-${seq}`;
}
