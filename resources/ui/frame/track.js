// Opening tracks: the File menu's pickGpx(), dropped files (their real
// paths from the window, else uploaded copies), the bundled sample and the
// last track. Opening a track opens its session, whose active project then
// fills every module.
import { h, icon } from './dom.js';
import { t, errorText } from './i18n.js';
import { call, inBrowser } from './bridge.js';
import { state, setTrack, openSession, patchSettings, emit, flush } from './store.js';
import { km, duration, num, baseName } from './format.js';
import { toast } from './modal.js';

export const TRACK_EXTENSIONS = ['gpx', 'fit', 'kml', 'kmz', 'tcx', 'geojson', 'json', 'nmea', 'txt'];
const FILTERS = ['Tracks (' + TRACK_EXTENSIONS.map((e) => '*.' + e).join(';') + ')', 'GPX (*.gpx)', 'FIT (*.fit)', 'KML / KMZ (*.kml;*.kmz)', 'TCX (*.tcx)', 'GeoJSON (*.geojson;*.json)', 'NMEA (*.nmea;*.txt)'];

let loading = null;

export function isTrackFile(name) {
  const ext = String(name || '').split('.').pop().toLowerCase();
  return TRACK_EXTENSIONS.includes(ext);
}

export async function loadTrack(path, { quiet = false } = {}) {
  if (!path) return null;
  await flush();
  emit('track-loading', path);
  loading = path;
  const r = await call('animator_load_gpx', path);
  if (loading !== path) return null;  // a newer load took over
  loading = null;
  if (!r || r.ok === false) {
    emit('track-loading', null);
    if (!quiet) toast(t('track.load_failed', { error: errorText(r) }), 'error', 8000);
    return null;
  }
  const gpx = r.gpx_path || path;
  r.source_path = path;
  await openSession(r);
  patchSettings({ last_gpx_path: gpx });
  setTrack(r);
  emit('track-loading', null);
  return r;
}

// File menu: the native dialog in the window; a file chooser whose file is
// uploaded in a browser.
export async function pickGpx() {
  if (inBrowser()) return chooseAndUpload();
  const r = await call('pick_file', 'open', FILTERS, false);
  if (Array.isArray(r) && r.length) return loadTrack(r[0]);
  if (r && r.ok === false && r.unavailable) return chooseAndUpload();
  return null;
}

function chooseAndUpload() {
  return new Promise((resolve) => {
    const input = h('input', { type: 'file', accept: TRACK_EXTENSIONS.map((e) => '.' + e).join(','), style: { display: 'none' } });
    input.addEventListener('change', async () => {
      const f = input.files && input.files[0];
      input.remove();
      resolve(f ? uploadAndLoad(f) : null);
    });
    document.body.appendChild(input);
    input.click();
  });
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const fr = new FileReader();
    fr.onload = () => {
      const s = String(fr.result);
      resolve(s.slice(s.indexOf(',') + 1));
    };
    fr.onerror = () => reject(fr.error);
    fr.readAsDataURL(file);
  });
}

// Copies chosen files into one drop folder of the bridge; answers their
// paths there (files that failed are left out, with a notice).
export async function uploadFiles(files) {
  const session = await call('drop_session_start');
  if (!session || !session.ok) { toast(t('track.upload_failed', { error: errorText(session) }), 'error'); return []; }
  const paths = [];
  for (const f of files) {
    const saved = await call('drop_save_file', session.session_id, f.name, await readBase64(f));
    if (saved && saved.ok) paths.push(saved.path);
    else toast(t('track.upload_failed', { error: errorText(saved) }), 'error');
  }
  return paths;
}

async function uploadAndLoad(file) {
  const session = await call('drop_session_start');
  if (!session || !session.ok) { toast(t('track.upload_failed', { error: errorText(session) }), 'error'); return null; }
  const b64 = await readBase64(file);
  const saved = await call('drop_save_file', session.session_id, file.name, b64);
  if (!saved || !saved.ok) { toast(t('track.upload_failed', { error: errorText(saved) }), 'error'); return null; }
  return loadTrack(saved.path);
}

// Drops: the window records the real paths before the page sees the drop;
// without them (a browser) the file is uploaded into the drop folder. A
// drop without a track goes to `other(native, files)` (the active module),
// which answers whether it took it.
export function installDrop(veil, other) {
  let depth = 0;
  const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  window.addEventListener('dragenter', (e) => { if (!hasFiles(e)) return; e.preventDefault(); depth++; veil.classList.add('show'); });
  window.addEventListener('dragover', (e) => { if (!hasFiles(e)) return; e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; });
  window.addEventListener('dragleave', (e) => { if (!hasFiles(e)) return; depth = Math.max(0, depth - 1); if (!depth) veil.classList.remove('show'); });
  window.addEventListener('drop', async (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    veil.classList.remove('show');
    const files = Array.from(e.dataTransfer.files || []);
    const native = await call('consume_drop_paths');
    if (native && native.ok && native.count > 0 && native.paths) {
      const names = Object.keys(native.paths);
      const pick = names.find(isTrackFile);
      if (pick) return loadTrack(native.paths[pick]);
    }
    if (other && !files.some((f) => isTrackFile(f.name)) && await other(native, files)) return null;
    const file = files.find((f) => isTrackFile(f.name));
    if (!file) { toast(t('track.drop_not_track'), 'error'); return; }
    return uploadAndLoad(file);
  });
}

// The name a track goes by in the window title: the file the user opened,
// without its extension (a converted copy without the digits of the cache).
export function trackFileName(track) {
  if (!track) return '';
  const p = String(track.source_path || track.gpx_path || '');
  let stem = baseName(p).replace(/\.[^.]*$/, '');
  if (!track.source_path || /[\\/]_imports[\\/]/.test(p)) stem = stem.replace(/-[0-9a-f]{12}$/, '');
  return stem;
}

export async function samples() {
  const r = await call('list_sample_tracks');
  return r && r.ok ? r.samples || [] : [];
}

export async function lastTrackPath() {
  const p = (state.settings && state.settings.last_gpx_path) || '';
  if (!p) return '';
  const r = await call('path_exists', p);
  if (r && r.ok && r.exists === false) return '';
  return p;
}

// The header's track chip: name, key figures, and the button to open
// another track.
export function renderTrackChip(el, track) {
  const open = h('button', { type: 'button', class: 'btn small ghost', onclick: () => pickGpx(), title: t('track.open'), 'aria-label': t('track.open') }, icon('file', 14), h('span', { text: track ? t('track.open_other') : t('track.open') }));
  if (!track) { el.replaceChildren(open); return; }
  const s = track.stats || {};
  // The time here is the whole duration; it says so, since the overlays
  // and panels also show the (shorter) moving time.
  const figures = [
    km((s.distance_km || 0) * 1000),
    s.duration_s ? t('track.fig_duration', { time: duration(s.duration_s) }) : null,
    s.ele_max !== null && s.ele_max !== undefined ? `↑ ${num(s.ascent_m || 0)} m` : null,
  ].filter(Boolean).join(' · ');
  const title = s.duration_s
    ? t('track.fig_title', { distance: km((s.distance_km || 0) * 1000), duration: duration(s.duration_s), moving: duration(s.moving_time_s || 0) })
    : '';
  el.replaceChildren(
    h('div', { class: 'track-info', title: track.gpx_path || '' },
      h('span', { class: 'track-name', id: 'track-name', text: track.name || baseName(track.gpx_path) }),
      h('span', { class: 'track-figures', text: figures, title })),
    open);
}

// Statistics as a list of [label, value] for the empty state and panels.
export function trackStats(track) {
  const s = (track && track.stats) || {};
  const rows = [[t('stats.distance'), km((s.distance_km || 0) * 1000)]];
  if (s.duration_s) {
    rows.push([t('stats.duration'), duration(s.duration_s)]);
    rows.push([t('stats.moving_time'), duration(s.moving_time_s || 0)]);
    if (s.moving_time_s) rows.push([t('stats.avg_speed'), `${num((s.distance_km || 0) / (s.moving_time_s / 3600), 1)} km/h`]);
    rows.push([t('stats.max_speed'), `${num(s.max_speed_kmh || 0, 1)} km/h`]);
  }
  if (s.ele_max !== null && s.ele_max !== undefined) {
    rows.push([t('stats.ascent'), `${num(s.ascent_m || 0)} m`]);
    rows.push([t('stats.descent'), `${num(s.descent_m || 0)} m`]);
    rows.push([t('stats.ele_range'), `${num(s.ele_min)} – ${num(s.ele_max)} m`]);
  }
  rows.push([t('stats.points'), num(s.n_points || 0)]);
  return rows;
}

export function statsList(track) {
  return h('dl', { class: 'stats-list' }, trackStats(track).map(([k, v]) => h('div', { class: 'stat' }, h('dt', { text: k }), h('dd', { text: v }))));
}
