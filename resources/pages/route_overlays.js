// The overlay boxes' live part: number formats, the elevation profile, the
// live values that follow the marker and the boxes' time windows. The boxes
// themselves are markup the generator wrote; LT_PAGE.overlays says which
// live values exist (in display order) and when each box shows. Only
// elements that exist are touched: a box left out must not stop the script.
// The live view hands the page other boxes in place (applyLook).
let OVERLAYS = LT_PAGE.overlays;

function fmtKmJS(m) {
  const km = (Number(m) || 0) / 1000;
  return (km < 100 ? km.toFixed(1) : km.toFixed(0)) + ' km';
}
function fmtDurJS(s) {
  s = Math.floor(Number(s) || 0);
  if (!isFinite(s) || s < 0) s = 0;
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  const p = (n) => (n < 10 ? '0' : '') + n;
  return h > 0 ? h + ':' + p(m) + ':' + p(sec) : p(m) + ':' + p(sec);
}
let __eleCache = null;
function __eleStats() {
  if (__eleCache) return __eleCache;
  const n = elevations.length;
  let mn = Infinity, mx = -Infinity;
  for (let i = 0; i < n; i++) {
    const e = elevations[i] || 0;
    if (e < mn) mn = e;
    if (e > mx) mx = e;
  }
  if (!n) { mn = 0; mx = 0; }
  __eleCache = { n: n, min: mn, range: (mx - mn) || 1, bgDone: false };
  return __eleCache;
}
function __eleX(i, st) { return i / Math.max(1, st.n - 1) * 1000; }
function __eleY(e, st) { return 120 - 10 - ((e || 0) - st.min) / st.range * 100; }
function __elePoints(upto, st) {
  const out = [];
  for (let i = 0; i <= upto; i++) out.push(__eleX(i, st).toFixed(2) + ',' + __eleY(elevations[i], st).toFixed(2));
  return out;
}
function __eleUpdate(idx) {
  const st = __eleStats();
  if (!st.n) return;
  const i = Math.max(0, Math.min(st.n - 1, Math.floor(idx) || 0));
  const bg = document.getElementById('ele-bg-line');
  if (bg && !st.bgDone) { bg.setAttribute('points', __elePoints(st.n - 1, st).join(' ')); st.bgDone = true; }
  // The same point shows the same profile: nothing to change.
  if (st.shown === i) return;
  st.shown = i;
  const pts = __elePoints(i, st);
  const line = document.getElementById('ele-active-line');
  if (line) line.setAttribute('points', pts.join(' '));
  const fill = document.getElementById('ele-active-fill');
  if (fill) {
    fill.setAttribute('points', pts.length >= 2
      ? pts.join(' ') + ' ' + __eleX(i, st).toFixed(2) + ',120 ' + __eleX(0, st).toFixed(2) + ',120'
      : '');
  }
  const dot = document.getElementById('ele-dot');
  if (dot) {
    dot.setAttribute('cx', __eleX(i, st).toFixed(2));
    dot.setAttribute('cy', __eleY(elevations[i], st).toFixed(2));
  }
}

// The text of each live field at point idx.
const __liveValue = {
  dist_done: (idx) => fmtKmJS(cumDistM[idx]),
  dist_left: (idx) => fmtKmJS(Math.max(0, TOTAL_DIST_M - cumDistM[idx])),
  speed: (idx) => Math.round(speedKmh[idx] || 0) + ' km/h',
  time_elapsed: (idx) => fmtDurJS(cumTimeS[idx]),
  time_left: (idx) => fmtDurJS(Math.max(0, TOTAL_TIME_S - cumTimeS[idx])),
  ele_now: (idx) => Math.round(elevations[idx] || 0) + ' m',
  grade: (idx) => (function (g) { return (g >= 0 ? '+' : '') + g + ' %'; })(Math.round(gradePct[idx] || 0)),
};

// A sensor channel: the rounded value with its unit, a dash where the
// point has none.
function __sensorValue(key, unit, idx) {
  const s = sensorSeries[key];
  const v = s ? s[idx] : null;
  return (v === null || v === undefined) ? '\u2013' : Math.round(v) + unit;
}

function updateOverlays(idx) {
  if (!SHOW_OVERLAYS) return;
  for (const f of OVERLAYS.live) {
    const el = document.getElementById(f.element);
    if (!el) continue;
    const text = f.sensor !== undefined ? __sensorValue(f.sensor, f.unit, idx) : __liveValue[f.field](idx);
    // Writing the same text again still replaces the text node, and the
    // box is laid out and painted anew.
    if (el.textContent !== text) el.textContent = text;
  }
  if (HAS_ELE) __eleUpdate(idx);
}

// The boxes' time windows, in video seconds; a window ending at 0 or less
// runs to the end.
window.__overlayTiming = function (t) {
  for (const [id, from, to] of OVERLAYS.windows) {
    const el = document.getElementById(id);
    if (!el) continue;
    const visible = t >= from && (to <= 0 || t <= to);
    el.style.visibility = visible ? '' : 'hidden';
  }
};

updateOverlays(0);
