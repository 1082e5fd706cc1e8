// The font families built into the program and the style sheet of each.
export const DEFAULT_FONT = 'Open Sans';
export const FONTS = ['Open Sans', 'Roboto', 'PT Sans', 'Noto Sans'];

// The built-in style sheet of a family ("PT Sans" -> "pt-sans.css"), as the server names it;
// a family the program does not carry gets the default one.
export function fontSheet(name) {
  const known = FONTS.includes(name) ? name : DEFAULT_FONT;
  return `${known.toLowerCase().replace(/ /g, '-')}.css`;
}
