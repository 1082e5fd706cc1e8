// The colour theme: "light" or "dark", kept in localStorage and on <html data-theme>.
import { ref } from 'vue';

const root = document.documentElement;

export const theme = ref(root.getAttribute('data-theme') === 'dark' ? 'dark' : 'light');

export function setTheme(value) {
  theme.value = value === 'dark' ? 'dark' : 'light';
  root.setAttribute('data-theme', theme.value);
  try {
    localStorage.setItem('theme', theme.value);
  } catch (e) {
    // Private windows may refuse storage; the choice then lasts for this page only.
  }
}
