// GPX inspector: every point of the track on the map and in a linked
// elevation and speed profile; delete a range, move a point, fill gaps by
// routing or a straight line, snap a stretch to the paths, then save the
// healed copy beside the source and export it.
import { h, icon } from '../frame/dom.js';
import { t, errorText } from '../frame/i18n.js';
import { call, inBrowser } from '../frame/bridge.js';
import { downloadPath } from '../frame/job.js';
import { toast } from '../frame/modal.js';
import { km, duration, baseName } from '../frame/format.js';
import { loadTrack, trackStats } from '../frame/track.js';
import { createMap, hasToken, tokenNote } from '../frame/map.js';
import { emptyState } from '../frame/empty.js';
import { createProfile } from './profile.js';
import * as edit from './edit.js';

const EXPORTS = ['gpx', 'kml', 'kmz', 'tcx', 'geojson', 'csv'];

function create({ studio }) {
  let src = '';
  let points = [];
  let history = [];
  let range = null;       // [i0, i1]
  let gaps = [];
  let moving = false;
  let saved = '';
  let dirty = false;
  let mapApi = null;
  let trackPath = '';
  let loading = null;

  // --- layout ---
  const mapBox = h('div', { class: 'tool-map', id: 'gi-map' });
  const hint = h('div', { class: 'map-hint', hidden: true, text: t('gi.move_hint') });
  const stage = h('div', { class: 'tool-stage' }, mapBox, hint);
  const profile = createProfile({
    onHover: (i) => showHover(i),
    onRange: (a, b) => setRange([a, b]),
    onPick: (i) => setRange([i, i]),
  });
  const empty = emptyState('empty.inspector');
  const work = h('div', { class: 'gi-work' }, stage, profile.el);
  const center = h('div', { class: 'stage-wrap' }, work, empty);

  const statsBox = h('dl', { class: 'stats-list', id: 'gi-stats' });
  const selInfo = h('p', { class: 'muted small', id: 'gi-sel-info', text: t('gi.sel_none') });
  const delBtn = h('button', { type: 'button', class: 'btn small danger', id: 'gi-delete', disabled: true, onclick: () => deleteSelection() }, icon('trash', 14), h('span', { text: t('gi.delete') }));
  const moveBtn = h('button', { type: 'button', class: 'btn small toggle', id: 'gi-move', 'aria-pressed': 'false', disabled: true, onclick: () => setMoving(!moving) }, icon('move', 14), h('span', { text: t('gi.move') }));
  const snapBtn = h('button', { type: 'button', class: 'btn small', id: 'gi-snap', disabled: true, onclick: () => snapSelection() }, h('span', { text: t('gi.snap') }));
  const undoBtn = h('button', { type: 'button', class: 'btn small ghost', id: 'gi-undo', disabled: true, onclick: () => undo() }, icon('back', 14), h('span', { text: t('gi.undo') }));
  const profileSel = h('select', { id: 'gi-route-profile', 'aria-label': t('gi.route_profile') },
    ['walking', 'cycling', 'driving'].map((p) => h('option', { value: p, text: t('gi.profile_' + p) })));
  const gapSec = h('input', { type: 'number', id: 'gi-gap-s', class: 'num', min: 5, max: 86400, value: 120 });
  const gapM = h('input', { type: 'number', id: 'gi-gap-m', class: 'num', min: 10, max: 1000000, value: 250 });
  const gapList = h('ul', { class: 'gap-list', id: 'gi-gaps' });
  const fillRouteBtn = h('button', { type: 'button', class: 'btn small', id: 'gi-fill-route', disabled: true, onclick: () => fillAll(true) }, h('span', { text: t('gi.fill_route') }));
  const fillLineBtn = h('button', { type: 'button', class: 'btn small', id: 'gi-fill-line', disabled: true, onclick: () => fillAll(false) }, h('span', { text: t('gi.fill_line') }));
  const noteBox = h('div', { class: 'gi-token' });

  const side = h('aside', { class: 'side', 'aria-label': t('side.settings') },
    h('div', { class: 'side-head' }, h('h2', { text: t('module.inspector') }), undoBtn),
    h('div', { class: 'side-scroll' },
      h('section', { class: 'tool-group' }, h('h3', { text: t('stats.title') }), statsBox),
      h('section', { class: 'tool-group' },
        h('h3', { text: t('gi.selection') }), selInfo,
        h('div', { class: 'row wrap' }, delBtn, moveBtn, snapBtn),
        h('div', { class: 'ctl-hint', text: t('gi.selection_hint') })),
      h('section', { class: 'tool-group' },
        h('h3', { text: t('gi.gaps') }),
        h('div', { class: 'row' }, h('label', { for: 'gi-gap-s', class: 'ctl-label grow', text: t('gi.gap_time') }), gapSec, h('span', { class: 'unit', text: 's' })),
        h('div', { class: 'row' }, h('label', { for: 'gi-gap-m', class: 'ctl-label grow', text: t('gi.gap_dist') }), gapM, h('span', { class: 'unit', text: 'm' })),
        gapList,
        h('label', { class: 'ctl-label', for: 'gi-route-profile', text: t('gi.route_profile') }), profileSel,
        noteBox,
        h('div', { class: 'row wrap' }, fillRouteBtn, fillLineBtn))));

  const saveBtn = h('button', { type: 'button', class: 'btn primary render-btn', id: 'gi-save', disabled: true, onclick: () => save() }, icon('check', 16), h('span', { text: t('gi.save') }));
  const saveText = h('span', { class: 'job-text', id: 'gi-save-text', text: t('gi.save_idle') });
  const exportSel = h('select', { id: 'gi-export', 'aria-label': t('gi.export'), disabled: true },
    h('option', { value: '', text: t('gi.export') }), EXPORTS.map((f) => h('option', { value: f, text: f.toUpperCase() })));
  const openBtn = h('button', { type: 'button', class: 'btn small', id: 'gi-open-healed', hidden: true, onclick: () => loadTrack(saved) }, icon('file', 14), h('span', { text: t('gi.open_healed') }));
  const downloadBtn = h('button', { type: 'button', class: 'btn small download-btn', id: 'gi-download-healed', hidden: true, onclick: () => downloadPath(saved) }, icon('download', 14), h('span', { text: t('job.download') }));
  let savedNote = '';
  const bar = h('div', { class: 'renderbar', dataset: { state: 'idle' } }, saveBtn,
    h('div', { class: 'job-status' }, h('div', { class: 'job-line' }, saveText)), h('div', { class: 'job-actions' }, openBtn, downloadBtn, exportSel));

  const el = h('section', { class: 'module module-inspector tool-module' }, h('div', { class: 'main-col' }, center), side, bar);

  // --- state shown ---
  function refresh() {
    const dist = edit.cumulative(points);
    const spd = edit.smooth(edit.speeds(points));
    profile.set({ dist, eles: points.map((p) => p.ele), spd, points });
    refreshStats();
    gaps = edit.findGaps(points, { maxSeconds: Number(gapSec.value) || 120, maxMeters: Number(gapM.value) || 250 });
    gapList.replaceChildren(...(gaps.length ? gaps.slice(0, 30).map((g) => h('li', { class: 'gap-item' },
      h('button', { type: 'button', class: 'link-btn', text: t('gi.gap_item', { n: g.i + 1, dist: km(g.meters), time: duration(g.seconds) }), onclick: () => { setRange([g.i, g.j]); focusRange(); } }),
      h('button', { type: 'button', class: 'btn small ghost gap-route', text: t('gi.route_gap'), title: t('gi.route_gap_tip'), disabled: !hasToken(studio), onclick: (e) => fillOne(g, e.currentTarget) })))
      : [h('li', { class: 'muted small', text: t('gi.no_gaps') })]));
    fillRouteBtn.disabled = !gaps.length || !hasToken(studio);
    fillLineBtn.disabled = !gaps.length;
    noteBox.replaceChildren(hasToken(studio) ? '' : tokenNote('gi.token_needed'));
    undoBtn.disabled = !history.length;
    saveBtn.disabled = points.length < 2;
    saveText.textContent = saved && !dirty ? (savedNote || t('gi.saved', { name: baseName(saved) })) : dirty ? t('gi.unsaved') : t('gi.save_idle');
    saveText.title = saved && !dirty ? saved : '';
    openBtn.hidden = !(saved && !dirty);
    downloadBtn.hidden = !(saved && !dirty && inBrowser());
    exportSel.disabled = points.length < 2;
    if (range && range[1] >= points.length) range = null;
    showRange();
    draw();
  }

  // The figures of the edited points come from the bridge: the same
  // statistics as the header, the overlays and the command line.
  let statsSeq = 0;
  async function refreshStats() {
    const seq = ++statsSeq;
    if (!points.length) { statsBox.replaceChildren(); return; }
    const r = await call('gpxinspect_stats', points);
    if (seq !== statsSeq || !r || !r.ok) return;
    statsBox.replaceChildren(...trackStats(r).map(([k, v]) => h('div', { class: 'stat' }, h('dt', { text: k }), h('dd', { text: v }))));
    statsBox.dataset.points = String(r.stats.n_points);
  }

  function showRange() {
    profile.showRange(range);
    const n = range ? range[1] - range[0] + 1 : 0;
    selInfo.textContent = n ? t('gi.sel_info', { n, from: range[0] + 1, to: range[1] + 1 }) : t('gi.sel_none');
    selInfo.dataset.count = String(n);
    delBtn.disabled = !n || points.length - n < 2;
    moveBtn.disabled = n !== 1;
    snapBtn.disabled = n < 2 || !hasToken(studio);
    snapBtn.title = hasToken(studio) ? t('gi.snap_hint') : t('gi.token_needed');
    if (n !== 1 && moving) setMoving(false);
    drawSelection();
  }

  function setRange(r) { range = r; showRange(); }

  function change(next) {
    history.push(points);
    if (history.length > 50) history.shift();
    points = next;
    dirty = true;
    refresh();
  }

  function undo() {
    if (!history.length) return;
    points = history.pop();
    dirty = true;
    refresh();
  }

  function deleteSelection() {
    if (!range) return;
    const [a, b] = range;
    range = null;
    change(edit.deleteRange(points, a, b));
    toast(t('gi.deleted', { n: b - a + 1 }), 'ok', 2500);
  }

  function setMoving(on) {
    moving = on;
    moveBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
    hint.hidden = !on;
    mapBox.classList.toggle('picking', on);
  }

  async function snapSelection() {
    if (!range) return;
    const [a, b] = range;
    const coords = points.slice(a, b + 1).map((p) => [p.lon, p.lat]);
    const r = await call('gpxinspect_map_match', coords, profileSel.value, 25);
    if (!r || !r.ok) { routeError(r); return; }
    if (!r.matched || !r.coords || r.coords.length < 2) { toast(t('gi.snap_none'), 'info'); return; }
    const next = edit.replaceStretch(points, a, b, r.coords);
    range = [a, a + r.coords.length - 1];
    change(next);
  }

  function routeError(r) {
    const e = errorText(r, t('common.error'));
    toast(e === 'no_token' ? t('gi.token_needed') : e, 'error', 7000);
  }

  // One gap routed on its own; on failure the gap stays and the user can
  // still fill it straight.
  async function fillOne(g, btn) {
    btn.disabled = true;
    const a = points[g.i], b = points[g.j];
    const r = await call('gpxinspect_route_ab', [a.lon, a.lat], [b.lon, b.lat], profileSel.value);
    if (r && r.ok && r.coords && r.coords.length >= 2) {
      change(edit.fillGap(points, g.i, r.coords));
      toast(t('gi.filled', { routed: 1, straight: 0, failed: 0 }), 'ok', 4000);
    } else {
      btn.disabled = false;
      routeError(r);
    }
  }

  // Gaps are filled from the last to the first, so the indices of the
  // others stay valid.
  async function fillAll(routed) {
    if (!gaps.length) return;
    let next = points;
    let filled = 0, straight = 0, failed = 0;
    if (routed) {
      fillRouteBtn.disabled = true;
      const r = await call('gpxinspect_route_gaps', gaps.map((g) => [points[g.i].lon, points[g.i].lat, points[g.j].lon, points[g.j].lat]), profileSel.value);
      if (!r || !r.ok) { routeError(r); refresh(); return; }
      for (let k = gaps.length - 1; k >= 0; k--) {
        const route = r.routes[k] || {};
        if (route.ok && route.coords && route.coords.length >= 2) { next = edit.fillGap(next, gaps[k].i, route.coords); filled++; }
        else if (route.reason === 'too_far') { next = edit.straightGap(next, gaps[k].i); straight++; }
        else failed++;
      }
    } else {
      for (let k = gaps.length - 1; k >= 0; k--) { next = edit.straightGap(next, gaps[k].i); straight++; }
    }
    change(next);
    toast(t('gi.filled', { routed: filled, straight, failed }), failed ? 'error' : 'ok', 6000);
  }

  async function save() {
    const r = await call('gpxinspect_save', points.map((p) => ({ lat: p.lat, lon: p.lon, ele: p.ele, time: p.time })), src);
    if (!r || !r.ok) { toast(errorText(r, t('common.error')), 'error', 7000); return false; }
    saved = r.out_path;
    dirty = false;
    bar.dataset.state = 'done';
    // A copy that could not go beside its track says where it went.
    savedNote = r.in_support ? t(r.reason === 'program' ? 'gi.saved_support_program' : 'gi.saved_support', { path: saved }) : '';
    refresh();
    toast(savedNote || t('gi.saved', { name: baseName(saved) }), 'ok', savedNote ? 9000 : 4000);
    return true;
  }

  // Exports go through the loaded track: the healed copy is saved, opened
  // and then written in the chosen format.
  exportSel.addEventListener('change', async () => {
    const fmt = exportSel.value;
    exportSel.value = '';
    if (!fmt) return;
    if ((dirty || !saved) && !(await save())) return;
    if (trackPath !== saved) await loadTrack(saved);
    window.exportCurrent(fmt);
  });
  for (const inp of [gapSec, gapM]) inp.addEventListener('change', () => refresh());

  // --- map ---
  async function ensureMap() {
    if (mapApi) return;
    mapApi = await createMap(mapBox, { studio });
    mapApi.onStyle((map) => {
      for (const id of ['gi-hover', 'gi-ends', 'gi-gaps']) {
        if (map.getSource(id)) continue;
        map.addSource(id, { type: 'geojson', data: { type: 'FeatureCollection', features: [] } });
      }
      if (!map.getLayer('gi-gaps')) map.addLayer({ id: 'gi-gaps', type: 'line', source: 'gi-gaps', paint: { 'line-color': '#ea6770', 'line-width': 3, 'line-dasharray': [1.5, 1.5] } });
      if (!map.getLayer('gi-ends')) map.addLayer({ id: 'gi-ends', type: 'circle', source: 'gi-ends', paint: { 'circle-radius': 5, 'circle-color': '#6fa8ff', 'circle-stroke-color': '#fff', 'circle-stroke-width': 2 } });
      if (!map.getLayer('gi-hover')) map.addLayer({ id: 'gi-hover', type: 'circle', source: 'gi-hover', paint: { 'circle-radius': 6, 'circle-color': '#fff', 'circle-stroke-color': '#ff6b35', 'circle-stroke-width': 3 } });
      draw();
    });
    let frame = 0;
    mapApi.map.on('mousemove', (e) => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const i = nearest(e.point, 14);
        profile.showCursor(i);
        showHover(i);
      });
    });
    mapApi.map.on('click', (e) => {
      if (moving && range) {
        change(edit.movePoint(points, range[0], e.lngLat.lng, e.lngLat.lat));
        setMoving(false);
        return;
      }
      const i = nearest(e.point, 14);
      if (i !== null) setRange([i, i]);
    });
    await mapApi.ready;
    draw(true);
  }

  // The point within maxPx of the pointer; only points inside that box are
  // projected, so long tracks stay quick under a moving pointer.
  function nearest(pt, maxPx) {
    if (!mapApi || !points.length) return null;
    const m = mapApi.map;
    const c1 = m.unproject([pt.x - maxPx, pt.y - maxPx]), c2 = m.unproject([pt.x + maxPx, pt.y + maxPx]);
    const w = Math.min(c1.lng, c2.lng), e = Math.max(c1.lng, c2.lng), s = Math.min(c1.lat, c2.lat), n = Math.max(c1.lat, c2.lat);
    let best = null, bd = maxPx * maxPx;
    for (let i = 0; i < points.length; i++) {
      const q = points[i];
      if (q.lon < w || q.lon > e || q.lat < s || q.lat > n) continue;
      const p = m.project([q.lon, q.lat]);
      const d = (p.x - pt.x) ** 2 + (p.y - pt.y) ** 2;
      if (d < bd) { bd = d; best = i; }
    }
    return best;
  }

  function showHover(i) {
    if (!mapApi) return;
    const p = i === null || i === undefined ? null : points[i];
    mapApi.setData('gi-hover', { type: 'FeatureCollection', features: p ? [{ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [p.lon, p.lat] } }] : [] });
  }

  function drawSelection() {
    if (!mapApi) return;
    const coords = range ? points.slice(range[0], range[1] + 1).map((p) => [p.lon, p.lat]) : [];
    mapApi.setLine('gi-sel', coords.length > 1 ? coords : [], { 'line-color': '#6fa8ff', 'line-width': 5 });
    const ends = range ? [points[range[0]], points[range[1]]].filter(Boolean) : [];
    mapApi.setData('gi-ends', { type: 'FeatureCollection', features: ends.map((p) => ({ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [p.lon, p.lat] } })) });
  }

  let fitted = '';
  function draw(fit = false) {
    if (!mapApi) return;
    const coords = points.map((p) => [p.lon, p.lat]);
    mapApi.setLine('gi-track', coords, { 'line-width': 3.5 });
    mapApi.setData('gi-gaps', { type: 'FeatureCollection', features: gaps.map((g) => ({ type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: [[points[g.i].lon, points[g.i].lat], [points[g.j].lon, points[g.j].lat]] } })) });
    if ((fit || fitted !== src) && coords.length) { mapApi.fit(coords); fitted = src; }
    drawSelection();
    // The markers stay above the lines drawn after them.
    for (const id of ['gi-gaps', 'gi-ends', 'gi-hover']) if (mapApi.map.getLayer(id)) mapApi.map.moveLayer(id);
  }

  function focusRange() {
    if (!mapApi || !range) return;
    mapApi.fit(points.slice(range[0], range[1] + 1).map((p) => [p.lon, p.lat]), 80);
  }

  async function load(tr) {
    trackPath = tr ? tr.gpx_path : '';
    empty.hidden = !!tr;
    work.hidden = !tr;
    if (!tr) { points = []; history = []; src = ''; refresh(); return; }
    const seq = loading = {};
    const r = await call('gpxinspect_load', tr.gpx_path);
    if (seq !== loading) return;
    if (!r || !r.ok) { toast(errorText(r, t('common.error')), 'error', 7000); return; }
    // The healed copy just opened is the same track: keep its state.
    if (r.src === saved && !dirty && points.length) return;
    src = r.src;
    points = r.points.map((p) => ({ lat: p.lat, lon: p.lon, ele: p.ele, time: p.time }));
    history = [];
    range = null;
    saved = '';
    dirty = false;
    bar.dataset.state = 'idle';
    refresh();
    if (mapApi) draw(true);
  }

  return {
    el,
    activate() { ensureMap().then(() => mapApi.resize()); },
    deactivate() { setMoving(false); },
    onTrack(tr) { load(tr); },
    onToken() { refresh(); },
    onKey(e) {
      if (e.key === 'Escape' && (moving || range)) { setMoving(false); setRange(null); return true; }
      if ((e.key === 'Delete' || e.key === 'Backspace') && range && !delBtn.disabled) { deleteSelection(); return true; }
      return false;
    },
    dispose() { empty.dispose && empty.dispose(); if (mapApi) mapApi.remove(); },
  };
}

export default { id: 'inspector', titleKey: 'module.inspector', icon: 'pencil', create };
