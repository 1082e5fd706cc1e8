// Calls of the server's JSON API.
import axios from 'axios';

// Posts `data` to `url` under the address prefix `path` and resolves to the answer object.
// Every failure, of the call or of the transport, comes back as an object with `error`, so a
// caller tests one member. `lng` gives the texts for transport failures.
export async function post(path, url, data, lng) {
  try {
    const resp = await axios.post(`${path || ''}${url}`, data || {}, {
      headers: { 'Content-Type': 'application/json' },
      withCredentials: true,
    });
    if (resp.data && typeof resp.data === 'object') return resp.data;
    return { error: (lng && lng.error) || 'Ошибка' };
  } catch (e) {
    const body = e && e.response && e.response.data;
    // A server failure (status 500) still carries its text in `error`.
    if (body && typeof body === 'object' && body.error) return body;
    if (e && e.response) return { error: `${(lng && lng.error) || 'Ошибка'} ${e.response.status}` };
    return { error: (lng && lng.errconnect) || 'Нет связи с сервером.' };
  }
}

// The code of a failed answer, as the server names the kind of failure in the member `code`
// of the envelope (and in the header X-Avto-Code of a failed download); '' for a success and
// for a failure of the transport. The client goes by the code, never by the wording.
export function failureCode(answer) {
  if (!answer || typeof answer !== 'object' || !answer.error) return '';
  return typeof answer.code === 'string' ? answer.code : '';
}

// The workspace is blocked for a while (a copy, an export, an import): ask again later.
export function isBlocked(answer) {
  return failureCode(answer) === 'blocked';
}

// The session has ended (it expired, or the user is gone): the page signs in again.
export function isSessionLost(answer) {
  return failureCode(answer) === 'session';
}

// The user's rights do not allow what was asked: asking again does not help.
export function isRefusedRight(answer) {
  return failureCode(answer) === 'access';
}

// Stores the one-time code of a fresh sign-in in the cookie "token" for five seconds; the
// next page request hands it over to the server.
export function setHandoverToken(token) {
  document.cookie = `token=${encodeURIComponent(token || '')}; max-age=5; path=/; SameSite=Lax`;
}

// Where to go after sign-in or logout: only an address on this site (a path beginning with
// one "/") is followed; anything else leads to the application page.
export function localTarget(redirect, path) {
  if (typeof redirect === 'string' && /^\/(?![/\\])/.test(redirect)) return redirect;
  return `${path || ''}/`;
}

// An http(s) address for a link, or "" for anything else (javascript: and the like).
export function httpUrl(address) {
  try {
    const u = new URL(address);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch (e) {
    return '';
  }
}
