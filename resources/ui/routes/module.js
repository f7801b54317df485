// Route builder: start, stops and destination found by name, typed as
// coordinates or clicked on the map; a road route or a flight arc through
// them, written as a track that opens in the route video with one click.
import { h, icon } from '../frame/dom.js';
import { t, errorText } from '../frame/i18n.js';
import { call, inBrowser } from '../frame/bridge.js';
import { state, patchSettings } from '../frame/store.js';
import { toast } from '../frame/modal.js';
import { km, duration } from '../frame/format.js';
import { loadTrack } from '../frame/track.js';
import { downloadPath } from '../frame/job.js';
import { createMap, hasToken, tokenNote } from '../frame/map.js';
import { parseCoords } from './coords.js';

// Written the way coordinates are typed, whatever the page's language.
const coordText = (s) => `${Number(s.lat).toFixed(4)}, ${Number(s.lon).toFixed(4)}`;

function create({ studio }) {
  const saved = () => (state.settings && state.settings.route_builder) || {};
  let stops = [];           // {name, lon, lat}
  let result = null;        // route_compute answer
  let mapApi = null;
  let markers = [];
  let pending = 0;

  const search = h('input', { type: 'search', id: 'rb-search', class: 'grow', placeholder: t('rb.search_placeholder'), 'aria-label': t('rb.search'), autocomplete: 'off' });
  const results = h('ul', { class: 'rb-results', id: 'rb-results', hidden: true });
  const searchNote = h('div', { class: 'rb-note' });
  const list = h('ol', { class: 'stop-list', id: 'rb-stops' });
  const mode = h('select', { id: 'rb-mode' },
    h('option', { value: 'road', text: t('rb.mode_road') }), h('option', { value: 'arc', text: t('rb.mode_arc') }));
  const profile = h('select', { id: 'rb-profile' }, ['driving', 'cycling', 'walking'].map((p) => h('option', { value: p, text: t('rb.profile_' + p) })));
  const name = h('input', { type: 'text', id: 'rb-name', placeholder: t('rb.name_placeholder') });
  const modeNote = h('div', { class: 'rb-note' });
  const computeBtn = h('button', { type: 'button', class: 'btn primary render-btn', id: 'rb-compute', onclick: () => compute() }, icon('route', 16), h('span', { text: t('rb.compute') }));
  const resultText = h('span', { class: 'job-text', id: 'rb-result', text: t('rb.idle') });
  const openBtn = h('button', { type: 'button', class: 'btn small primary', id: 'rb-open', hidden: true, onclick: () => openInVideo() }, icon('film', 14), h('span', { text: t('rb.open_video') }));
  // In a browser the route's GPX file can also be taken away.
  const downloadBtn = h('button', { type: 'button', class: 'btn small download-btn', id: 'rb-download', hidden: true, onclick: () => result && downloadPath(result.gpx_path) }, icon('download', 14), h('span', { text: t('job.download') }));
  const bar = h('div', { class: 'renderbar', dataset: { state: 'idle' } }, computeBtn,
    h('div', { class: 'job-status' }, h('div', { class: 'job-line' }, resultText)), h('div', { class: 'job-actions' }, downloadBtn, openBtn));

  const mapBox = h('div', { class: 'tool-map', id: 'rb-map' });
  const hint = h('div', { class: 'map-hint', text: t('rb.map_hint') });
  const stage = h('div', { class: 'tool-stage' }, mapBox, hint);
  const side = h('aside', { class: 'side', 'aria-label': t('side.settings') },
    h('div', { class: 'side-head' }, h('h2', { text: t('module.routes') })),
    h('div', { class: 'side-scroll' },
      h('section', { class: 'tool-group' },
        h('h3', { text: t('rb.places') }),
        h('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); find(); } }, search,
          h('button', { type: 'submit', class: 'btn small', id: 'rb-find', title: t('rb.search'), 'aria-label': t('rb.search') }, icon('search', 14))),
        results, searchNote,
        list,
        h('div', { class: 'ctl-hint', text: t('rb.stops_hint') })),
      h('section', { class: 'tool-group' },
        h('h3', { text: t('rb.way') }),
        h('label', { class: 'ctl-label', for: 'rb-mode', text: t('rb.mode') }), mode,
        h('label', { class: 'ctl-label rb-profile-label', for: 'rb-profile', text: t('rb.profile') }), profile,
        modeNote,
        h('label', { class: 'ctl-label', for: 'rb-name', text: t('rb.name') }), name)));

  const el = h('section', { class: 'module module-routes tool-module' }, h('div', { class: 'main-col' }, stage), side, bar);

  function keep() {
    patchSettings({ route_builder: { stops, mode: mode.value, profile: profile.value, name: name.value } });
  }

  function addStop(s) {
    stops.push({ name: String(s.name || coordText(s)), lon: Number(s.lon), lat: Number(s.lat) });
    result = null;
    keep();
    render();
  }

  function moveStop(i, d) {
    const j = i + d;
    if (j < 0 || j >= stops.length) return;
    [stops[i], stops[j]] = [stops[j], stops[i]];
    result = null;
    keep();
    render();
  }

  function removeStop(i) {
    stops.splice(i, 1);
    result = null;
    keep();
    render();
  }

  async function find() {
    const q = search.value.trim();
    if (!q) return;
    const c = parseCoords(q);
    if (c) { addStop(c); search.value = ''; results.hidden = true; return; }
    if (!hasToken(studio)) { toast(t('rb.search_needs_token'), 'error', 6000); return; }
    const r = await call('route_geocode', q, 5);
    if (!r || !r.ok) { toast(r && r.error === 'no_token' ? t('rb.search_needs_token') : errorText(r, t('common.error')), 'error', 7000); return; }
    const found = r.results || [];
    results.replaceChildren(...(found.length ? found.map((f) => h('li', {},
      h('button', { type: 'button', class: 'rb-result', onclick: () => { addStop(f); search.value = ''; results.hidden = true; } },
        h('span', { class: 'rb-result-name', text: f.name }), h('span', { class: 'muted small', text: coordText(f) }))))
      : [h('li', { class: 'muted small', text: t('rb.no_results') })]));
    results.hidden = false;
  }

  function label(i) {
    if (i === 0) return t('rb.start');
    if (i === stops.length - 1) return t('rb.destination');
    return t('rb.stop', { n: i });
  }

  function render() {
    list.replaceChildren(...stops.map((s, i) => h('li', { class: 'stop-item', dataset: { index: String(i) } },
      h('span', { class: 'stop-role', text: label(i) }),
      h('span', { class: 'stop-name', text: s.name, title: coordText(s) }),
      h('button', { type: 'button', class: 'mini', title: t('rb.up'), 'aria-label': t('rb.up'), disabled: i === 0, onclick: () => moveStop(i, -1) }, icon('up', 14)),
      h('button', { type: 'button', class: 'mini', title: t('rb.down'), 'aria-label': t('rb.down'), disabled: i === stops.length - 1, onclick: () => moveStop(i, 1) }, icon('down', 14)),
      h('button', { type: 'button', class: 'mini', title: t('rb.remove'), 'aria-label': t('rb.remove'), onclick: () => removeStop(i) }, icon('close', 12)))));
    if (!stops.length) list.replaceChildren(h('li', { class: 'muted small stop-empty', text: t('rb.no_stops') }));
    const road = mode.value === 'road';
    profile.hidden = !road;
    el.querySelector('.rb-profile-label').hidden = !road;
    const token = hasToken(studio);
    searchNote.replaceChildren(token ? '' : tokenNote('rb.search_needs_token'));
    modeNote.replaceChildren(road && !token ? tokenNote('rb.road_needs_token') : '');
    computeBtn.disabled = stops.length < 2 || (road && !token) || pending > 0;
    computeBtn.title = stops.length < 2 ? t('rb.need_two') : road && !token ? t('rb.road_needs_token') : '';
    if (result) {
      resultText.textContent = result.duration_s
        ? t('rb.result_road', { dist: km(result.distance_m), time: duration(result.duration_s) })
        : t('rb.result_arc', { dist: km(result.distance_m) });
    } else {
      resultText.textContent = stops.length < 2 ? t('rb.need_two') : t('rb.ready');
    }
    bar.dataset.state = result ? 'done' : 'idle';
    openBtn.hidden = !result;
    downloadBtn.hidden = !result || !inBrowser();
    draw();
  }

  async function compute() {
    pending++;
    render();
    resultText.textContent = t('rb.computing');
    const r = await call('route_compute', {
      waypoints: stops.map((s) => [s.lon, s.lat]), mode: mode.value, profile: profile.value, name: name.value.trim() || defaultName(),
    });
    pending--;
    if (!r || !r.ok) {
      result = null;
      render();
      const e = errorText(r, t('common.error'));
      resultText.textContent = e === 'no_token' ? t('rb.road_needs_token') : e === 'need_two_points' ? t('rb.need_two') : e;
      bar.dataset.state = 'failed';
      return;
    }
    result = r;
    render();
    if (mapApi) mapApi.fit(r.coords, 60);
  }

  function defaultName() {
    if (stops.length < 2) return '';
    const short = (s) => String(s.name).split(',')[0].trim();
    return `${short(stops[0])} – ${short(stops[stops.length - 1])}`;
  }

  async function openInVideo() {
    if (!result) return;
    const tr = await loadTrack(result.gpx_path);
    if (tr && studio.activate) studio.activate('animator');
  }

  // --- map ---
  async function ensureMap() {
    if (mapApi) return;
    mapApi = await createMap(mapBox, { studio });
    mapApi.map.on('click', (e) => addStop({ lon: Math.round(e.lngLat.lng * 1e5) / 1e5, lat: Math.round(e.lngLat.lat * 1e5) / 1e5 }));
    await mapApi.ready;
    draw();
    const pts = stops.map((s) => [s.lon, s.lat]);
    if (pts.length) mapApi.fit(pts, 60);
  }

  function draw() {
    if (!mapApi) return;
    mapApi.setLine('rb-route', result ? result.coords : [], { 'line-width': 4.5 });
    for (const m of markers) m.remove();
    markers = stops.map((s, i) => {
      const node = h('div', { class: 'stop-pin' + (i === 0 ? ' start' : i === stops.length - 1 ? ' end' : ''), title: s.name, text: String(i + 1) });
      return new mapApi.gl.Marker({ element: node }).setLngLat([s.lon, s.lat]).addTo(mapApi.map);
    });
  }

  for (const c of [mode, profile]) c.addEventListener('change', () => { result = null; keep(); render(); });
  name.addEventListener('change', keep);

  function restore() {
    const s = saved();
    stops = Array.isArray(s.stops) ? s.stops.filter((x) => x && isFinite(x.lon) && isFinite(x.lat)) : [];
    if (s.mode) mode.value = s.mode === 'arc' ? 'arc' : 'road';
    if (s.profile) profile.value = s.profile;
    name.value = s.name || '';
    if (!hasToken(studio) && !s.mode) mode.value = 'arc';
    render();
  }
  restore();

  return {
    el,
    activate() { ensureMap().then(() => mapApi.resize()); },
    onToken() { render(); },
    dispose() { if (mapApi) mapApi.remove(); },
  };
}

export default { id: 'routes', titleKey: 'module.routes', icon: 'route', create };
