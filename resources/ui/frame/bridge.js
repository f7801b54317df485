// The one way into the program. The desktop window and `lumotrek ui
// --browser` both put `window.lumotrek.api` into the page; every method
// answers a promise. A method this build does not have, or a failure on the
// way, answers {ok: false, error} like any refused call, so callers only
// ever look at the result.

function bridgeApi() {
  return (window.lumotrek && window.lumotrek.api) || null;
}

export function hasMethod(name) {
  const api = bridgeApi();
  return !!(api && typeof api[name] === 'function');
}

export async function call(method, ...args) {
  const api = bridgeApi();
  if (!api) return { ok: false, error: 'no bridge', unavailable: true };
  if (typeof api[method] !== 'function') return { ok: false, error: `${method}: not available`, unavailable: true };
  try {
    const r = await api[method](...args);
    return r === undefined ? null : r;
  } catch (e) {
    return { ok: false, error: String((e && e.message) || e) };
  }
}

// Served over the loopback bridge (a web browser) rather than from a file in
// the desktop window: native dialogs and dropped-file paths do not exist there.
export function inBrowser() {
  return location.protocol === 'http:' || location.protocol === 'https:';
}

export function logToApp(level, msg) {
  call('log_js', level, String(msg)).catch(() => {});
}
