// Numbers, distances and durations in the active language.
import { lang } from './i18n.js';

export function num(v, digits = 0) {
  if (v === null || v === undefined || !isFinite(v)) return '–';
  return new Intl.NumberFormat(lang(), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
}

export function km(meters) {
  if (!isFinite(meters)) return '–';
  const k = meters / 1000;
  return `${num(k, k < 100 ? 1 : 0)} km`;
}

// 3725 → "1:02:05", 65 → "1:05"
export function duration(seconds) {
  if (!isFinite(seconds) || seconds < 0) return '–';
  const s = Math.floor(seconds);
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = s % 60;
  const p2 = (n) => String(n).padStart(2, '0');
  return hh > 0 ? `${hh}:${p2(mm)}:${p2(ss)}` : `${mm}:${p2(ss)}`;
}

// An estimate as a person says it: "40 s", "7 min", "1 h 20 min".
export function roughDuration(seconds) {
  if (!isFinite(seconds) || seconds < 0) return '–';
  if (seconds < 90) return `${Math.max(1, Math.round(seconds / 10) * 10 || Math.round(seconds))} s`;
  const min = Math.round(seconds / 60);
  if (min < 90) return `${min} min`;
  return `${Math.floor(min / 60)} h ${min % 60} min`;
}

// Video time with hundredths: "0:03.20"
export function clock(seconds) {
  if (!isFinite(seconds) || seconds < 0) seconds = 0;
  const m = Math.floor(seconds / 60);
  const s = seconds - m * 60;
  return `${m}:${s.toFixed(2).padStart(5, '0')}`;
}

export function bytes(n) {
  if (!isFinite(n)) return '–';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${num(n / 1024, 1)} KB`;
  return `${num(n / 1024 / 1024, 1)} MB`;
}

export function baseName(path) {
  return String(path || '').split(/[\\/]/).pop();
}
