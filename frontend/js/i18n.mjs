// The page's words in the user's language. Every text has a stable id; the
// catalogues (frontend/locales/<locale>.json, one flat object of id → text
// per locale) hold the words, and English is the fallback for an id a
// catalogue lacks. Texts take {name} placeholders; counted texts have one id
// per plural category ("id.one", "id.other", …) chosen by the locale's rules.
// The static page marks its texts with data-i18n (the element's text) and
// data-i18n-attr ("title:id;placeholder:id;aria-label:id").

import english from '../locales/en-US.mjs';

export const DEFAULT_LOCALE = 'en-US';
// The languages written from right to left among those we could ever ship.
const RTL_LANGUAGES = new Set(['ar', 'he', 'fa', 'ur']);

let fallback = english;
let current = english;
let locale = DEFAULT_LOCALE;
let plurals = new Intl.PluralRules(DEFAULT_LOCALE);

// Sets the locale and its catalogue; English fills every id it lacks.
export function setCatalogues(code, catalogue) {
  locale = code || DEFAULT_LOCALE;
  current = catalogue || english;
  try {
    plurals = new Intl.PluralRules(locale);
  } catch {
    plurals = new Intl.PluralRules(DEFAULT_LOCALE);
  }
}

export const currentLocale = () => locale;

export function isRtl(code = locale) {
  return RTL_LANGUAGES.has(String(code).toLowerCase().split(/[-_]/)[0]);
}

// Whether `id` has words in some catalogue (the tests look for ids without).
export const hasText = (id) => typeof current[id] === 'string' || typeof fallback[id] === 'string';

function fill(text, params) {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (params[name] === undefined ? whole : String(params[name])));
}

// The words of `id` with its placeholders filled; the id itself when no
// catalogue has it, so a missing text shows and is found.
export function t(id, params) {
  const text = typeof current[id] === 'string' ? current[id] : typeof fallback[id] === 'string' ? fallback[id] : id;
  return fill(text, params);
}

// A counted text: "{count}" is the number written in the locale's digits.
export function tn(id, count, params = {}) {
  const own = `${id}.${plurals.select(count)}`;
  const values = { count: formatNumber(count), ...params };
  if (typeof current[own] === 'string') return fill(current[own], values);
  if (typeof current[`${id}.other`] === 'string') return fill(current[`${id}.other`], values);
  // Only English has the words: counted by English rules.
  const english = `${id}.${englishPlurals.select(count)}`;
  return t(typeof fallback[english] === 'string' ? english : `${id}.other`, values);
}

const englishPlurals = new Intl.PluralRules(DEFAULT_LOCALE);

export function formatNumber(n, options) {
  try {
    return new Intl.NumberFormat(locale, options).format(n);
  } catch {
    return String(n);
  }
}

// Applies the catalogue to the static page (or to `root`).
export function translateDom(root) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of node.dataset.i18nAttr.split(';')) {
      const [attr, id] = pair.split(':').map((s) => s.trim());
      if (attr && id) node.setAttribute(attr, t(id));
    }
  }
}

// The locale the browser side would pick when the program cannot say: the
// first of `wanted` whose language (and region, when both have one) an
// available catalogue has.
export function negotiateLocale(wanted, available) {
  const list = [...available];
  const norm = (s) => String(s || '').replace(/_/g, '-').toLowerCase();
  for (const w of wanted) {
    const want = norm(w);
    const exact = list.find((a) => norm(a) === want);
    if (exact) return exact;
    const lang = want.split('-')[0];
    const traditional = lang === 'zh' && /-(tw|hk|mo|hant)/.test(want);
    const same = list.filter((a) => norm(a).split('-')[0] === lang);
    if (lang === 'zh' && same.length) return same.find((a) => /-tw$/i.test(a) === traditional) || same[0];
    if (same.length) return same[0];
  }
  return DEFAULT_LOCALE;
}
