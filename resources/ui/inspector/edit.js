// Track healing on the inspector's points ({lat, lon, ele, time}): the
// figures, gaps, and the edits. An edit answers a new list; a moved point
// keeps its time so its speed corrects itself, inserted points take times
// and elevations interpolated along the way.

const R = 6371000;
// Spacing of the points that fill a gap: about a recording's.
const FILL_STEP_M = 25;
const rad = (d) => (d * Math.PI) / 180;

export function haversine(a, b) {
  const dLat = rad(b.lat - a.lat);
  const dLon = rad(b.lon - a.lon);
  const s = Math.sin(dLat / 2) ** 2 + Math.cos(rad(a.lat)) * Math.cos(rad(b.lat)) * Math.sin(dLon / 2) ** 2;
  return 2 * R * Math.asin(Math.min(1, Math.sqrt(s)));
}

export function timeOf(p) {
  if (!p || !p.time) return null;
  const v = Date.parse(String(p.time).replace(/(\+00:00|Z)?$/, 'Z'));
  return isFinite(v) ? v / 1000 : null;
}

function isoOf(seconds) {
  const d = new Date(Math.round(seconds * 1000));
  return d.toISOString().replace(/\.000Z$/, 'Z');
}

export function cumulative(points) {
  const out = new Array(points.length);
  let d = 0;
  for (let i = 0; i < points.length; i++) {
    if (i) d += haversine(points[i - 1], points[i]);
    out[i] = d;
  }
  return out;
}

// Speed at each point in km/h, from the step before it (0 without times).
export function speeds(points) {
  const out = new Array(points.length).fill(0);
  for (let i = 1; i < points.length; i++) {
    const a = timeOf(points[i - 1]);
    const b = timeOf(points[i]);
    if (a === null || b === null || b <= a) { out[i] = out[i - 1]; continue; }
    out[i] = (haversine(points[i - 1], points[i]) / (b - a)) * 3.6;
  }
  if (points.length > 1) out[0] = out[1];
  return out;
}

// A centred moving average over `radius` values on each side: second-by-
// second recordings jitter too much to read, while a real jump (a spike of
// many metres) still stands out.
export function smooth(values, radius = 2) {
  const out = new Array(values.length);
  let sum = 0, n = 0;
  for (let i = 0; i < Math.min(radius, values.length); i++) { sum += values[i]; n++; }
  for (let i = 0; i < values.length; i++) {
    const add = i + radius, drop = i - radius - 1;
    if (add < values.length) { sum += values[add]; n++; }
    if (drop >= 0) { sum -= values[drop]; n--; }
    out[i] = sum / n;
  }
  return out;
}

// Steps longer than maxSeconds in time or maxMeters in distance: {i, j = i + 1,
// seconds, meters}.
export function findGaps(points, { maxSeconds = 120, maxMeters = 250 } = {}) {
  const gaps = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const a = timeOf(points[i]);
    const b = timeOf(points[i + 1]);
    const seconds = a !== null && b !== null ? b - a : 0;
    const meters = haversine(points[i], points[i + 1]);
    if (seconds > maxSeconds || meters > maxMeters) gaps.push({ i, j: i + 1, seconds, meters });
  }
  return gaps;
}

export function deleteRange(points, i0, i1) {
  const [a, b] = i0 <= i1 ? [i0, i1] : [i1, i0];
  return points.slice(0, a).concat(points.slice(b + 1));
}

export function movePoint(points, i, lon, lat) {
  const out = points.slice();
  out[i] = Object.assign({}, out[i], { lon, lat });
  return out;
}

// Interpolated values are written no finer than a receiver measures.
function round(v, digits) {
  const k = 10 ** digits;
  return Math.round(v * k) / k;
}

function lerp(a, b, f) {
  return a === null || a === undefined || b === null || b === undefined ? (f < 0.5 ? a ?? b : b ?? a) ?? null : a + (b - a) * f;
}

// Points along `coords` ([lon, lat]) from point a to point b, at most
// `stepM` apart (when given), with time and elevation interpolated by the distance along
// the way: a filled gap then reads like the recording around it. The ends
// of coords are a and b themselves and are not repeated.
function between(a, b, coords, stepM = Infinity) {
  const corners = [{ lon: a.lon, lat: a.lat }, ...coords.map(([lon, lat]) => ({ lon, lat })), { lon: b.lon, lat: b.lat }];
  const path = [corners[0]];
  for (let k = 1; k < corners.length; k++) {
    const p = corners[k - 1], q = corners[k];
    const n = Math.min(2000, Math.ceil(haversine(p, q) / stepM));
    for (let s = 1; s < n; s++) path.push({ lon: p.lon + ((q.lon - p.lon) * s) / n, lat: p.lat + ((q.lat - p.lat) * s) / n });
    path.push(q);
  }
  const cum = cumulative(path);
  const total = cum[cum.length - 1] || 1;
  const ta = timeOf(a), tb = timeOf(b);
  const out = [];
  for (let k = 1; k < path.length - 1; k++) {
    const f = cum[k] / total;
    const ele = lerp(a.ele, b.ele, f);
    out.push({
      lat: round(path[k].lat, 7), lon: round(path[k].lon, 7), ele: ele === null ? null : round(ele, 1),
      time: ta !== null && tb !== null ? isoOf(ta + (tb - ta) * f) : null,
    });
  }
  return out;
}

// Fills the gap after point i with the way `coords` (the routed line from
// point i to point i + 1; its first and last coordinates are dropped when
// they lie on the ends).
export function fillGap(points, i, coords) {
  const a = points[i], b = points[i + 1];
  let inner = coords.slice();
  const near = (c, p) => haversine({ lon: c[0], lat: c[1] }, p) < 1;
  if (inner.length && near(inner[0], a)) inner = inner.slice(1);
  if (inner.length && near(inner[inner.length - 1], b)) inner = inner.slice(0, -1);
  return points.slice(0, i + 1).concat(between(a, b, inner, FILL_STEP_M), points.slice(i + 1));
}

// A straight line through the gap after point i.
export function straightGap(points, i) {
  return fillGap(points, i, []);
}

// Replaces points i0..i1 by the way `coords`, keeping the times of both
// ends (a snapped stretch takes as long as the recorded one).
export function replaceStretch(points, i0, i1, coords) {
  if (coords.length < 2) return points;
  const a = points[i0], b = points[i1];
  const first = { lat: coords[0][1], lon: coords[0][0], ele: a.ele, time: a.time };
  const last = { lat: coords[coords.length - 1][1], lon: coords[coords.length - 1][0], ele: b.ele, time: b.time };
  const inner = between(first, last, coords.slice(1, -1));
  return points.slice(0, i0).concat([first], inner, [last], points.slice(i1 + 1));
}
