// The overlay of a video clip: the track's live values, a small map of the
// track with the position and the elevation profile, over a transparent
// background, at a moment of real time. LT_PAGE carries the track as
// series (seconds since the track's first time, null for a point without
// time), the live fields in display order, and the box markup's element
// ids; the generator wrote the boxes. Where the moment lies outside the
// track's time the values read "–" and the dots are hidden.
const CLIP = LT_PAGE;
const DASH = '\u2013';

var __clipReady = false;
var __clipNow = null;  // what the last showTime() found

// The timed points, in order: interpolation skips points without time.
var __timed = [];
for (var i = 0; i < CLIP.times.length; i++) {
  if (CLIP.times[i] !== null && isFinite(CLIP.times[i])) __timed.push(i);
}

function __fmt(v, digits) { return Number(v).toFixed(digits); }
function __km(m) { var km = m / 1000; return (km < 100 ? km.toFixed(2) : km.toFixed(1)) + ' km'; }

// Between two points of a series: linear where both have a value, the one
// that has it otherwise.
function __between(series, a, b, f) {
  if (!series) return null;
  var va = series[a], vb = series[b];
  if (va === null || va === undefined) return vb === undefined ? null : vb;
  if (vb === null || vb === undefined) return va;
  return va + (vb - va) * f;
}

// The track at `t` seconds: the two timed points around it and the share
// of the way between them; null outside the track's time.
function __locate(t) {
  var n = __timed.length;
  if (!n || !isFinite(t)) return null;
  var first = CLIP.times[__timed[0]], last = CLIP.times[__timed[n - 1]];
  if (t < first || t > last) return null;
  if (n === 1) return { a: __timed[0], b: __timed[0], f: 0 };
  var lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    var mid = (lo + hi) >> 1;
    if (CLIP.times[__timed[mid]] <= t) lo = mid; else hi = mid;
  }
  var a = __timed[lo], b = __timed[hi];
  var span = CLIP.times[b] - CLIP.times[a];
  return { a: a, b: b, f: span > 0 ? (t - CLIP.times[a]) / span : 0 };
}

// The values at `t`: speed over the stretch between the points around it
// (km/h), distance, elevation and sensor channels interpolated.
function __valuesAt(t) {
  var at = __locate(t);
  var out = { time_s: t, inside: !!at, lon: null, lat: null, speed_kmh: null, dist_m: null, ele_m: null, sensors: {} };
  if (!at) return out;
  out.lon = __between(CLIP.lon, at.a, at.b, at.f);
  out.lat = __between(CLIP.lat, at.a, at.b, at.f);
  out.dist_m = __between(CLIP.dist, at.a, at.b, at.f);
  out.ele_m = __between(CLIP.ele, at.a, at.b, at.f);
  var span = CLIP.times[at.b] - CLIP.times[at.a];
  out.speed_kmh = span > 0 ? (CLIP.dist[at.b] - CLIP.dist[at.a]) / span * 3.6 : 0;
  for (var key in CLIP.sensors) out.sensors[key] = __between(CLIP.sensors[key], at.a, at.b, at.f);
  return out;
}

function __text(field, v) {
  var x;
  if (field.kind === 'speed') x = v.speed_kmh;
  else if (field.kind === 'dist') x = v.dist_m;
  else if (field.kind === 'ele') x = v.ele_m;
  else x = v.sensors[field.key];
  if (x === null || x === undefined || !isFinite(x)) return DASH;
  if (field.kind === 'speed') return __fmt(x, 1) + ' km/h';
  if (field.kind === 'dist') return __km(x);
  if (field.kind === 'ele') return __fmt(x, 0) + ' m';
  return __fmt(x, field.digits || 0) + (field.unit || '');
}

// The map box: the whole track in a square of 1000 × 1000 units, aspect
// kept (a degree of longitude counts cos(latitude) of one of latitude).
var __proj = (function () {
  var minLon = Infinity, maxLon = -Infinity, minLat = Infinity, maxLat = -Infinity;
  for (var i = 0; i < CLIP.lon.length; i++) {
    minLon = Math.min(minLon, CLIP.lon[i]); maxLon = Math.max(maxLon, CLIP.lon[i]);
    minLat = Math.min(minLat, CLIP.lat[i]); maxLat = Math.max(maxLat, CLIP.lat[i]);
  }
  var k = Math.cos((minLat + maxLat) / 2 * Math.PI / 180);
  var w = Math.max(1e-9, (maxLon - minLon) * k), h = Math.max(1e-9, maxLat - minLat);
  var s = 900 / Math.max(w, h);
  var ox = 50 + (900 - w * s) / 2, oy = 50 + (900 - h * s) / 2;
  return function (lon, lat) { return [ox + (lon - minLon) * k * s, oy + (maxLat - lat) * s]; };
})();

var __eleRange = (function () {
  var lo = Infinity, hi = -Infinity;
  for (var i = 0; i < CLIP.ele.length; i++) {
    if (CLIP.ele[i] === null) continue;
    lo = Math.min(lo, CLIP.ele[i]); hi = Math.max(hi, CLIP.ele[i]);
  }
  return lo === Infinity ? null : { lo: lo, span: (hi - lo) || 1 };
})();
var __distMax = CLIP.dist.length ? (CLIP.dist[CLIP.dist.length - 1] || 1) : 1;
function __eleXY(d, e) { return [d / __distMax * 1000, 110 - (e - __eleRange.lo) / __eleRange.span * 100]; }

function __drawStatic() {
  var pts = [];
  for (var i = 0; i < CLIP.lon.length; i++) pts.push(__proj(CLIP.lon[i], CLIP.lat[i]).map(function (x) { return x.toFixed(1); }).join(','));
  var line = document.getElementById('clip-map-line');
  if (line) line.setAttribute('points', pts.join(' '));
  var prof = document.getElementById('clip-ele-line');
  if (prof && __eleRange) {
    var ep = [];
    for (var j = 0; j < CLIP.ele.length; j++) {
      if (CLIP.ele[j] === null) continue;
      ep.push(__eleXY(CLIP.dist[j], CLIP.ele[j]).map(function (x) { return x.toFixed(1); }).join(','));
    }
    prof.setAttribute('points', ep.join(' '));
  }
}

function __place(id, xy) {
  var dot = document.getElementById(id);
  if (!dot) return;
  if (!xy) { dot.setAttribute('visibility', 'hidden'); return; }
  dot.setAttribute('visibility', 'visible');
  dot.setAttribute('cx', xy[0].toFixed(1));
  dot.setAttribute('cy', xy[1].toFixed(1));
  // The profile stretches to its box (preserveAspectRatio none); without
  // this its dot would be drawn as a thin sliver.
  if (dot.tagName === 'ellipse' && dot.ownerSVGElement) {
    var box = dot.ownerSVGElement.getBoundingClientRect();
    var vb = dot.ownerSVGElement.viewBox.baseVal;
    if (box.width > 0 && box.height > 0 && vb && vb.width > 0 && vb.height > 0) {
      var ry = 4.5;
      dot.setAttribute('ry', ry.toFixed(2));
      dot.setAttribute('rx', (ry * (box.height / vb.height) / (box.width / vb.width)).toFixed(2));
    }
  }
}

// Shows the track at `t` seconds since its first time.
function showTime(t) {
  var v = __valuesAt(Number(t));
  var texts = {};
  CLIP.fields.forEach(function (f) {
    var el = document.getElementById(f.element);
    texts[f.id] = __text(f, v);
    if (el) el.textContent = texts[f.id];
  });
  __place('clip-map-dot', v.inside && v.lon !== null ? __proj(v.lon, v.lat) : null);
  __place('clip-ele-dot', v.inside && v.ele_m !== null && __eleRange ? __eleXY(v.dist_m, v.ele_m) : null);
  v.texts = texts;
  __clipNow = v;
}

// What the last showTime() put on the page: the numbers and the texts.
function __clipValues() { return __clipNow; }
function isReady() { return __clipReady === true; }
// Resolves once the browser drew what showTime() changed.
function waitForRender() {
  return new Promise(function (resolve) { requestAnimationFrame(function () { setTimeout(resolve, 0); }); });
}

__drawStatic();
showTime(CLIP.first_time_s);
requestAnimationFrame(function () { __clipReady = true; });
