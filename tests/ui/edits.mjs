// The page's pure helpers, without a browser: track edits of the inspector,
// the geotagger's clock offset, typed coordinates of the route builder.
import assert from 'node:assert/strict';
import * as edit from '../../resources/ui/inspector/edit.js';
import { parseOffset, formatOffset } from '../../resources/ui/geotagger/offset.js';
import { parseCoords } from '../../resources/ui/routes/coords.js';

// Ten points a minute apart along 47° N, 100 m of height each.
const iso = (min) => new Date(Date.UTC(2024, 5, 1, 10, min, 0)).toISOString().replace('.000Z', 'Z');
const track = (n = 10) => Array.from({ length: n }, (_, i) => ({ lat: 47, lon: 11 + i * 0.001, ele: 100 * i, time: iso(i) }));
const secs = (p) => edit.timeOf(p);

// Deleting keeps the ends of the range out, in either order of the ends.
for (const [a, b] of [[2, 4], [4, 2]]) {
  const out = edit.deleteRange(track(), a, b);
  assert.deepEqual(out.map((p) => p.ele / 100), [0, 1, 5, 6, 7, 8, 9]);
}

// A gap: points 3 and 4 ten minutes and 1.5 km apart.
const gapped = () => {
  const t = track(6);
  for (let i = 4; i < 6; i++) { t[i].lon += 0.02; t[i].time = iso(i + 10); }
  return t;
};
assert.deepEqual(edit.findGaps(gapped(), { maxSeconds: 120, maxMeters: 250 }).map((g) => [g.i, g.j]), [[3, 4]]);
assert.deepEqual(edit.findGaps(track(), { maxSeconds: 120, maxMeters: 250 }), []);

// Filled gaps: new points only between the ends, times and elevations
// rising from one end to the other by distance, the rest untouched.
for (const [what, fill] of [
  ['straight', (t) => edit.straightGap(t, 3)],
  // A routed line that starts and ends on the gap's ends (as routes do).
  ['routed', (t) => edit.fillGap(t, 3, [[t[3].lon, t[3].lat], [t[3].lon + 0.01, 47.002], [t[4].lon, t[4].lat]])],
]) {
  const before = gapped();
  const out = fill(before);
  assert.ok(out.length > before.length, what);
  assert.deepEqual(out.slice(0, 4), before.slice(0, 4), what);
  assert.deepEqual(out.slice(-2), before.slice(-2), what);
  const inner = out.slice(4, -2);
  assert.ok(inner.length >= 1, what);
  if (what === 'routed') {
    const corner = inner.filter((p) => Math.abs(p.lon - (before[3].lon + 0.01)) < 1e-9 && Math.abs(p.lat - 47.002) < 1e-9);
    assert.equal(corner.length, 1, 'the route\'s corner once');
  }
  for (let i = 1; i < out.length; i++) {
    // Filled points lie about as close as recorded ones (the ends are not repeated).
    if (i > 3 && i < out.length - 2) assert.ok(edit.haversine(out[i - 1], out[i]) > 1 && edit.haversine(out[i - 1], out[i]) <= 25.01, `${what}: step at ${i}`);
    assert.ok(secs(out[i]) > secs(out[i - 1]), `${what}: time rises at ${i}`);
    assert.ok(out[i].ele >= out[i - 1].ele, `${what}: elevation rises at ${i}`);
  }
}

// A snapped stretch keeps the times of its ends.
{
  const t = track();
  const out = edit.replaceStretch(t, 2, 6, [[11.002, 47.0001], [11.003, 47.0002], [11.004, 47.0003], [11.006, 47.0001]]);
  assert.equal(out.length, 10 - 5 + 4);
  assert.equal(out[2].time, t[2].time);
  assert.equal(out[5].time, t[6].time);
  assert.equal(out[6], t[7]);
}

// Smoothing keeps a constant series and spreads a single spike.
assert.deepEqual(edit.smooth([3, 3, 3, 3, 3, 3]), [3, 3, 3, 3, 3, 3]);
assert.deepEqual(edit.smooth([0, 0, 0, 10, 0, 0, 0], 1).map((v) => Math.round(v * 100) / 100), [0, 0, 3.33, 3.33, 3.33, 0, 0]);

// A moved point keeps its time.
assert.equal(edit.movePoint(track(), 3, 12, 48)[3].time, iso(3));

for (const [text, want] of [
  ['+1:00:00', 3600], ['-2:00', -7200], ['1:02:05', 3725], ['+1h 2m 5s', 3725], ['-90', -90], ['', 0], ['1:xx', null], ['abc', null],
]) assert.equal(parseOffset(text), want, text);
for (const [sec, text] of [[3725, '+1:02:05'], [-7200, '-2:00:00'], [0, '+0:00:00'], [-0.5, '+0:00:00']]) assert.equal(formatOffset(sec), text, String(sec));

for (const [text, want] of [
  ['48.1374, 11.5755', { lat: 48.1374, lon: 11.5755 }], ['-33.9 18.4', { lat: -33.9, lon: 18.4 }], ['91, 10', null], ['Berlin', null],
]) assert.deepEqual(parseCoords(text), want, text);

console.log('ui edits: ok');
