// The application context every page and component reads: the address prefix, the texts,
// the run mode and a way to call the server. App.vue provides it; components take it with
// useCtx().
import { inject } from 'vue';
import { isSessionLost, post } from './api.js';

const KEY = Symbol('avto-ctx');

// Reloads the page once: without a session the server shows the sign-in page instead.
let reloading = false;
function reloadOnce() {
  if (reloading || typeof window === 'undefined') return;
  reloading = true;
  window.location.reload();
}

// Builds the context from the page's properties (see App.vue). `onSessionLost` runs when an
// answer says that the session has ended (by default the page reloads to the sign-in).
export function makeCtx(props, { onSessionLost = reloadOnce, send = post } = {}) {
  const lng = props.lng || {};
  return {
    path: props.path || '',
    lng,
    mode: props.mode || 0,
    ws: props.ws || 0,
    // The client text of `key`, or the key itself.
    t: (key) => lng[key] || key,
    // Posts JSON to an API address ("/api/..."); resolves to the answer, failures as { error }.
    call: async (url, data) => {
      const answer = await send(props.path, url, data, lng);
      if (isSessionLost(answer)) onSessionLost(answer);
      return answer;
    },
    // The full address of a server path (downloads, pictures).
    url: (p) => `${props.path || ''}${p}`,
  };
}

export const ctxKey = KEY;

export function useCtx() {
  const ctx = inject(KEY, null);
  if (!ctx) throw new Error('useCtx outside the application');
  return ctx;
}
