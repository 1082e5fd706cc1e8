// The look of the client: the colour theme ("light" or "dark") and the font family.
//
// The theme lives in three places: on <html data-theme> (what the style sheets read), in
// localStorage (the page's head script picks it before anything is drawn, so it does not
// flash) and in the user's state under THEME_KEY, so that it follows the user to another
// browser. The server is also told through "/api/user", since it colours rows for the theme.
//
// The font is the state key "font": the server writes it into the page's --font-family on the
// next page load; a choice made now sets the variable on <html> at once.
import { ref } from 'vue';

const root = document.documentElement;

export const THEME_KEY = 'theme';
export const FONT_KEY = 'font';
export { DEFAULT_FONT, FONTS, fontSheet } from './fonts.js';
import { DEFAULT_FONT, FONTS, fontSheet } from './fonts.js';

// The family named by a value of --font-family (quotes and fallbacks dropped).
export function fontName(value) {
  const first = String(value || '').split(',')[0].trim();
  return first.replace(/^["']|["']$/g, '').trim();
}

// The value of --font-family for a family: quoted, since names hold blanks.
export function fontValue(name) {
  return `"${String(name).replace(/["\\]/g, '')}"`;
}

function pageFont() {
  try {
    return fontName(getComputedStyle(root).getPropertyValue('--font-family')) || DEFAULT_FONT;
  } catch (e) {
    return DEFAULT_FONT;
  }
}

export const theme = ref(root.getAttribute('data-theme') === 'dark' ? 'dark' : 'light');
export const font = ref(pageFont());

// Shows a theme and remembers it in this browser only.
export function setTheme(value) {
  theme.value = value === 'dark' ? 'dark' : 'light';
  root.setAttribute('data-theme', theme.value);
  try {
    localStorage.setItem('theme', theme.value);
  } catch (e) {
    // Private windows may refuse storage; the choice then lasts for this page only.
  }
}

// Shows a font family at once: its built-in sheet takes the place of the page's one.
export function applyFont(name) {
  font.value = fontName(name) || DEFAULT_FONT;
  const link = document.querySelector('link[rel="stylesheet"][href*="/assets/fonts/"]');
  if (link) {
    const href = link.getAttribute('href');
    const next = href.replace(/[^/]*$/, fontSheet(font.value));
    if (next !== href) link.setAttribute('href', next);
  }
  root.style.setProperty('--font-family', fontValue(font.value));
}

// A theme chosen by the user: shown, kept in this browser, told to the server and stored in the
// user's state. `ctx` is the application context (useCtx()). Resolves to the first error text,
// or "" when both calls succeeded; the theme stays shown either way.
export async function chooseTheme(ctx, value) {
  setTheme(value);
  const answers = await Promise.all([
    ctx.call('/api/user', { theme: theme.value }),
    ctx.call('/api/setstate', { key: THEME_KEY, value: theme.value }),
  ]);
  const failed = answers.find((a) => a && a.error);
  return failed ? failed.error : '';
}

// A font chosen by the user: shown at once and stored in the user's state. Resolves to the
// error text, or "" on success.
export async function chooseFont(ctx, name) {
  applyFont(name);
  const resp = await ctx.call('/api/setstate', { key: FONT_KEY, value: font.value });
  return resp && resp.error ? resp.error : '';
}

// Takes the theme and font stored in the user's state, when they differ from what the page
// shows. The application calls it once, after "/api/app" answered. A failure changes nothing.
export async function loadAppearance(ctx) {
  const resp = await ctx.call('/api/getstate', { key: `${THEME_KEY},${FONT_KEY}`, def: ['', ''] });
  if (!resp || resp.error || !resp.value || typeof resp.value !== 'object') return;
  const stored = resp.value;
  if ((stored.theme === 'light' || stored.theme === 'dark') && stored.theme !== theme.value) {
    setTheme(stored.theme);
    ctx.call('/api/user', { theme: theme.value });
  }
  if (typeof stored.font === 'string' && stored.font && fontName(stored.font) !== font.value) {
    applyFont(stored.font);
  }
}
