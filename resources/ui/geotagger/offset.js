// The clock offset as the user types and reads it.

// "+1:02:05", "-2:00", "90" (seconds), "+1h 2m" → seconds, or null.
export function parseOffset(text) {
  const s = String(text || '').trim().replace(/\s+/g, ' ');
  if (!s) return 0;
  let m = s.match(/^([+-]?)(\d+):(\d{1,2})(?::(\d{1,2}))?$/);
  if (m) return (m[1] === '-' ? -1 : 1) * (+m[2] * 3600 + +m[3] * 60 + +(m[4] || 0));
  m = s.match(/^([+-]?)\s*(?:(\d+)\s*h)?\s*(?:(\d+)\s*m)?\s*(?:(\d+)\s*s)?$/i);
  if (m && (m[2] || m[3] || m[4])) return (m[1] === '-' ? -1 : 1) * (+(m[2] || 0) * 3600 + +(m[3] || 0) * 60 + +(m[4] || 0));
  if (/^[+-]?\d+(\.\d+)?$/.test(s)) return Math.round(Number(s));
  return null;
}

export function formatOffset(seconds) {
  const whole = Math.trunc(seconds);
  const sign = whole < 0 ? '-' : '+';
  const a = Math.abs(whole);
  const p2 = (n) => String(n).padStart(2, '0');
  return `${sign}${Math.floor(a / 3600)}:${p2(Math.floor((a % 3600) / 60))}:${p2(a % 60)}`;
}
