// Keyboard moves along a row of tabs: the index of the tab that `key` goes to from tab `i` of
// `n` (arrows wrap round, Home and End go to the ends), or -1 for any other key.
export function tabStep(key, i, n) {
  if (n <= 0) return -1;
  if (key === 'ArrowRight') return (i + 1) % n;
  if (key === 'ArrowLeft') return (i - 1 + n) % n;
  if (key === 'Home') return 0;
  if (key === 'End') return n - 1;
  return -1;
}
