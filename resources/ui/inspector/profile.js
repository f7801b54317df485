// The inspector's profile: elevation as an area and speed as a line over
// the distance, a hover line tied to the map, and a range chosen by
// dragging.
import { h } from '../frame/dom.js';
import { t } from '../frame/i18n.js';
import { num, km } from '../frame/format.js';

const NS = 'http://www.w3.org/2000/svg';
const svg = (tag, attrs = {}) => {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
};

// opts: {onHover(index | null), onRange(i0, i1 | null), onPick(index)}
export function createProfile(opts) {
  const W = 1000, H = 100;
  const root = svg('svg', { viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', class: 'profile-svg', role: 'img', 'aria-label': t('gi.profile') });
  const sel = svg('rect', { class: 'profile-sel', x: 0, y: 0, width: 0, height: H, visibility: 'hidden' });
  const area = svg('path', { class: 'profile-ele' });
  const speed = svg('path', { class: 'profile-speed', 'vector-effect': 'non-scaling-stroke' });
  const cursor = svg('line', { class: 'profile-cursor', x1: 0, x2: 0, y1: 0, y2: H, visibility: 'hidden', 'vector-effect': 'non-scaling-stroke' });
  root.append(sel, area, speed, cursor);
  const readout = h('div', { class: 'profile-readout', id: 'gi-readout' });
  const legend = h('div', { class: 'profile-legend' },
    h('span', { class: 'lg ele', text: t('gi.elevation') }), h('span', { class: 'lg speed', text: t('gi.speed') }), readout);
  const el = h('div', { class: 'profile', id: 'gi-profile' }, legend, h('div', { class: 'profile-plot' }, root));

  let dist = [], eles = [], spd = [], points = [];
  let drag = null;
  let range = null;

  const xOf = (d) => (dist.length && dist[dist.length - 1] > 0 ? (d / dist[dist.length - 1]) * W : 0);
  function indexAt(clientX) {
    const r = root.getBoundingClientRect();
    if (!dist.length || r.width <= 0) return null;
    const target = Math.max(0, Math.min(1, (clientX - r.left) / r.width)) * dist[dist.length - 1];
    let lo = 0, hi = dist.length - 1;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (dist[mid] < target) lo = mid + 1; else hi = mid; }
    if (lo > 0 && target - dist[lo - 1] < dist[lo] - target) lo--;
    return lo;
  }

  function set(data) {
    ({ dist, eles, spd, points } = data);
    const has = eles.some((e) => e !== null && e !== undefined);
    const valid = eles.filter((e) => e !== null && e !== undefined);
    const lo = has ? Math.min(...valid) : 0, hi = has ? Math.max(...valid) : 1;
    const span = Math.max(10, hi - lo);
    const y = (e) => H - 6 - ((e - lo) / span) * (H - 14);
    let d = '';
    if (has && dist.length > 1) {
      d = `M${xOf(dist[0])},${H}`;
      for (let i = 0; i < dist.length; i++) if (eles[i] !== null && eles[i] !== undefined) d += `L${xOf(dist[i]).toFixed(1)},${y(eles[i]).toFixed(1)}`;
      d += `L${xOf(dist[dist.length - 1])},${H}Z`;
    }
    area.setAttribute('d', d);
    const smax = Math.max(1, ...spd);
    let s = '';
    if (spd.some((v) => v > 0)) for (let i = 0; i < dist.length; i++) s += `${i ? 'L' : 'M'}${xOf(dist[i]).toFixed(1)},${(H - 4 - (spd[i] / smax) * (H - 12)).toFixed(1)}`;
    speed.setAttribute('d', s);
    showRange(range && range[1] < points.length ? range : null);
  }

  function showCursor(i) {
    if (i === null || i === undefined || !dist.length) { cursor.setAttribute('visibility', 'hidden'); readout.textContent = ''; return; }
    const x = xOf(dist[i]);
    cursor.setAttribute('x1', x); cursor.setAttribute('x2', x);
    cursor.setAttribute('visibility', 'visible');
    const p = points[i];
    readout.textContent = `${km(dist[i])} · ${p.ele !== null && p.ele !== undefined ? num(p.ele) + ' m' : '–'} · ${num(spd[i], 1)} km/h`;
  }

  function showRange(r) {
    range = r;
    if (!r) { sel.setAttribute('visibility', 'hidden'); return; }
    const a = xOf(dist[Math.min(r[0], r[1])]), b = xOf(dist[Math.max(r[0], r[1])]);
    sel.setAttribute('x', a); sel.setAttribute('width', Math.max(2, b - a));
    sel.setAttribute('visibility', 'visible');
  }

  root.addEventListener('pointerdown', (e) => {
    const i = indexAt(e.clientX);
    if (i === null) return;
    root.setPointerCapture(e.pointerId);
    drag = { start: i, x: e.clientX };
  });
  root.addEventListener('pointermove', (e) => {
    const i = indexAt(e.clientX);
    showCursor(i);
    opts.onHover(i);
    if (drag && Math.abs(e.clientX - drag.x) > 3) showRange([Math.min(drag.start, i), Math.max(drag.start, i)]);
  });
  root.addEventListener('pointerup', (e) => {
    if (!drag) return;
    const i = indexAt(e.clientX);
    const moved = Math.abs(e.clientX - drag.x) > 3;
    const start = drag.start;
    drag = null;
    if (moved) opts.onRange(Math.min(start, i), Math.max(start, i));
    else opts.onPick(i);
  });
  root.addEventListener('pointerleave', () => { if (!drag) { showCursor(null); opts.onHover(null); } });

  return { el, set, showCursor, showRange };
}
