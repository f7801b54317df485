// Interface texts from the language files of the program (i18n_get_strings).
// A key missing in the table shows as the key itself.
import { call } from './bridge.js';

let table = {};
let active = 'en';
let available = [];
let requested = 'auto';

export async function loadStrings() {
  const r = await call('i18n_get_strings');
  if (r && r.strings) {
    table = r.strings;
    active = r.active || 'en';
    available = r.available || [];
    requested = r.requested || 'auto';
  }
  document.documentElement.lang = active;
  return r;
}

export function lang() { return active; }
export function languages() { return available; }
export function requestedLanguage() { return requested; }

// t('job.frames', {n: 3}) replaces {n}.
export function t(key, vars) {
  let s = Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string' ? table[key] : key;
  if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (vars[k] !== undefined ? String(vars[k]) : m));
  return s;
}

export function has(key) {
  return Object.prototype.hasOwnProperty.call(table, key);
}

// Static markup names its texts in data-i18n (text), data-i18n-title,
// data-i18n-placeholder and data-i18n-aria-label.
export function applyI18n(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
  for (const el of root.querySelectorAll('[data-i18n-aria-label]')) el.setAttribute('aria-label', t(el.dataset.i18nAriaLabel));
}

// The text of a catalogue message in the active language: `args` values are
// plain texts, {de, en} pairs or nested messages {id, args}. Null when the
// table lacks the id.
export function messageText(id, args) {
  const errors = table.errors;
  if (!id || !errors || typeof errors !== 'object' || typeof errors[id] !== 'string') return null;
  const german = active === 'de' || String(active).startsWith('de-') || String(active).startsWith('de_');
  const value = (v) => {
    if (v && typeof v === 'object') {
      if (typeof v.id === 'string') return messageText(v.id, v.args) ?? '';
      return String((german ? v.de : v.en) ?? v.en ?? v.de ?? '');
    }
    return v === undefined || v === null ? '' : String(v);
  };
  const vars = args && typeof args === 'object' ? args : {};
  return errors[id].replace(/\{(\w+)\}/g, (m, k) => (Object.prototype.hasOwnProperty.call(vars, k) ? value(vars[k]) : m));
}

// The reason of a failed bridge answer or job record in the active
// language: the text for its `error_id`, else its German `error`.
export function errorText(r, fallback = '') {
  if (!r) return fallback;
  return messageText(r.error_id, r.error_args) ?? (r.error || fallback);
}

// The warnings of an answer in the active language: each of `warnings`
// ({id, args}) by its text, else the German `warning`.
export function warningText(r) {
  if (!r) return '';
  const texts = Array.isArray(r.warnings) ? r.warnings.map((w) => w && messageText(w.id, w.args)) : [];
  return texts.length && texts.every(Boolean) ? texts.join(' ') : (r.warning || '');
}
