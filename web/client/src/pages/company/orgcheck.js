// Checks of the organisation card's codes. They only warn: the server stores any text, and an
// organisation registered abroad has codes of other lengths.

const digits = (n) => new RegExp(`^\\d{${n}}$`);

// Each code: the lengths it may have and the warning shown otherwise.
const CODES = {
  inn: { re: [digits(10), digits(12)], text: 'ИНН состоит из 10 цифр (организация) или 12 цифр (предприниматель).' },
  kpp: { re: [/^\d{4}[\dA-Z]{2}\d{3}$/], text: 'КПП состоит из 9 знаков.' },
  ogrn: { re: [digits(13), digits(15)], text: 'ОГРН состоит из 13 цифр (ОГРНИП — из 15).' },
  okpo: { re: [digits(8), digits(10)], text: 'ОКПО состоит из 8 или 10 цифр.' },
};

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The warnings of a card's values by member name; empty values are never warned about.
export function orgWarnings(card) {
  const out = {};
  for (const [name, code] of Object.entries(CODES)) {
    const v = String(card[name] || '').trim();
    if (v && !code.re.some((re) => re.test(v))) out[name] = code.text;
  }
  const email = String(card.email || '').trim();
  if (email && !EMAIL.test(email)) out.email = 'Адрес почты выглядит неверно: нужен вид name@example.ru.';
  return out;
}
