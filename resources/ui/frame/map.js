// The interactive map of the tool modules (geotagger, inspector, route
// builder): the same map library the renders use, on a Mapbox style with
// the user's token, or on our own style: the free streets or outdoor map,
// free imagery (their tiles through the local tile server) or the offline
// map that needs no network. Layers are kept by the module as sources +
// layers and put back after a style change.
import { h } from './dom.js';
import { t } from './i18n.js';
import { call, inBrowser } from './bridge.js';
import { state, patchSettings } from './store.js';
import { showMapNotice } from './notices.js';

// The tool maps' look, one choice for all of them. The free looks and the
// offline map need no account; 'free' is the outdoor map (the name stored
// before the streets map came).
const MAPBOX_KINDS = ['map', 'satellite'];
const FREE_KINDS = ['streets', 'free', 'imagery', 'offline'];
const OWN_STYLE = { streets: 'free_streets', free: 'free_outdoor', imagery: 'free_imagery' };
const kindsFor = (studio) => (hasToken(studio) ? [...MAPBOX_KINDS, ...FREE_KINDS] : FREE_KINDS);
const chosenKind = (studio) => {
  const k = state.settings && state.settings.tool_map_style;
  if (kindsFor(studio).includes(k)) return k;
  return hasToken(studio) ? 'map' : 'free';
};

// The library answers tiles for a placeholder token without a network; the
// offline style names no Mapbox resource, so nothing is asked for.
const PLACEHOLDER_TOKEN = 'pk.offline';
let library = null;
let defaultApiUrl = null;

// Without an API address the library sends no session or telemetry request:
// the offline map asks nothing of the network.
function useApi(gl, online) {
  if (defaultApiUrl === null) defaultApiUrl = gl.baseApiUrl;
  gl.baseApiUrl = online ? defaultApiUrl : '';
}

function addTag(tag, attrs) {
  return new Promise((resolve, reject) => {
    const el = h(tag, attrs);
    el.addEventListener('load', () => resolve());
    el.addEventListener('error', () => reject(new Error('map library: ' + (attrs.src || attrs.href))));
    document.head.appendChild(el);
  });
}

export function loadMapLibrary() {
  if (library) return library;
  library = (async () => {
    if (window.mapboxgl) return window.mapboxgl;
    let js = 'lib/mapbox-gl/mapbox-gl.js';
    let css = 'lib/mapbox-gl/mapbox-gl.css';
    if (!inBrowser()) {
      const r = await call('ui_map_library');
      if (r && r.ok) { js = r.script_url; css = r.css_url; }
    }
    await Promise.all([addTag('link', { rel: 'stylesheet', href: css }), addTag('script', { src: js })]);
    return window.mapboxgl;
  })();
  library.catch(() => { library = null; });
  return library;
}

export function hasToken(studio) {
  return !!(studio && studio.tokenInfo && studio.tokenInfo.is_configured);
}

// {style, offline}: the Mapbox outdoor or satellite style with a token;
// a free look (the offline map standing in, with a notice, when its source
// cannot be reached or "offline only" is set); else the offline style.
// `offline` means: nothing is asked of Mapbox.
async function styleFor(studio, kind) {
  const own = OWN_STYLE[kind] || (!hasToken(studio) && kind !== 'offline' ? OWN_STYLE.free : '');
  if (own) {
    const r = await call('animator_map_style', { map_style: own, enable_terrain: false, map_style_fallback: true });
    if (r && r.ok) {
      showMapNotice(r, r.map_style !== 'offline');
      return { style: r.style, offline: true };
    }
  } else if (hasToken(studio) && kind !== 'offline') {
    const key = kind === 'satellite' ? 'satellite_streets' : 'outdoors';
    const r = await call('animator_map_style', { map_style: key });
    if (r && r.ok) return { style: r.style, offline: false };
  }
  const r = await call('animator_map_style', { map_style: 'offline', enable_terrain: false });
  return { style: r && r.ok ? r.style : { version: 8, sources: {}, layers: [{ id: 'bg', type: 'background', paint: { 'background-color': '#efeadb' } }] }, offline: true };
}

// A map in `container`. Answers {map, offline, ready, setLine, fit, setStyleKind,
// onStyle(fn)}; `ready` resolves once the style is drawn.
export async function createMap(container, { studio } = {}) {
  const kind = chosenKind(studio);
  const gl = await loadMapLibrary();
  const token = hasToken(studio) ? await call('get_mapbox_token') : '';
  gl.accessToken = typeof token === 'string' && token ? token : PLACEHOLDER_TOKEN;
  const first = await styleFor(studio, kind);
  useApi(gl, !first.offline);
  const map = new gl.Map({
    // The credits each look's sources ask for (none for the offline map).
    container, style: first.style, center: [10, 47], zoom: 3, attributionControl: true,
    preserveDrawingBuffer: true, projection: 'mercator', fadeDuration: 0,
    // Our maps' names in the machine's fonts: no glyph is fetched.
    localFontFamily: "'DejaVu Sans', 'Noto Sans', 'Liberation Sans', sans-serif",
  });
  // Tests and the console reach the map through its element.
  container.lumotrekMap = map;
  container.classList.toggle('no-mapbox-logo', first.offline);
  map.addControl(new gl.NavigationControl({ showCompass: false }), 'top-right');
  const restore = [];
  const lines = new Map();
  // The style's own layers are in place (isStyleLoaded() also waits for
  // every source's data, so it is false while a line is being updated).
  let styleReady = false;
  const api = {
    gl, map, offline: first.offline,
    ready: new Promise((resolve) => map.once('load', resolve)),
    // A named line (GeoJSON coordinates [lon, lat]) with its paint.
    setLine(id, coords, paint = {}) {
      lines.set(id, { coords, paint });
      drawLine(id);
    },
    setData(id, data) {
      const src = map.getSource(id);
      if (src) src.setData(data);
    },
    fit(coords, padding = 40) {
      if (!coords || !coords.length) return;
      let w = Infinity, s = Infinity, e = -Infinity, n = -Infinity;
      for (const [x, y] of coords) { w = Math.min(w, x); e = Math.max(e, x); s = Math.min(s, y); n = Math.max(n, y); }
      if (!isFinite(w)) return;
      if (w === e && s === n) { map.jumpTo({ center: [w, s], zoom: 14 }); return; }
      map.fitBounds([[w, s], [e, n]], { padding, duration: 0, maxZoom: 16 });
    },
    async setStyleKind(next) {
      const st = await styleFor(studio, next);
      api.offline = st.offline;
      container.classList.toggle('no-mapbox-logo', st.offline);
      useApi(gl, !st.offline);
      styleReady = false;
      map.setStyle(st.style);
    },
    // Runs fn(map) now (when the style is there) and after every style change.
    onStyle(fn) { restore.push(fn); if (styleReady) fn(map); },
    resize() { map.resize(); },
    remove() { map.remove(); },
  };
  function drawLine(id) {
    if (!styleReady) return;
    const { coords, paint } = lines.get(id);
    const data = { type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: coords || [] } };
    if (map.getSource(id)) { map.getSource(id).setData(data); return; }
    map.addSource(id, { type: 'geojson', data });
    map.addLayer({ id: id + '-casing', type: 'line', source: id, layout: { 'line-join': 'round', 'line-cap': 'round' }, paint: { 'line-color': '#1a0e08', 'line-width': (paint['line-width'] || 4) + 3, 'line-opacity': 0.55 } });
    map.addLayer({ id, type: 'line', source: id, layout: { 'line-join': 'round', 'line-cap': 'round' }, paint: Object.assign({ 'line-color': '#ff6b35', 'line-width': 4 }, paint) });
  }
  map.on('style.load', () => {
    styleReady = true;
    for (const id of lines.keys()) drawLine(id);
    for (const fn of restore) fn(map);
  });
  new ResizeObserver(() => map.resize()).observe(container);
  const pick = h('select', { class: 'map-kind', 'aria-label': t('tools.map_kind') },
    kindsFor(studio).map((k) => h('option', { value: k, text: t('tools.map_kind_' + k) })));
  pick.value = kind;
  pick.addEventListener('change', () => { patchSettings({ tool_map_style: pick.value }); api.setStyleKind(pick.value); });
  container.appendChild(pick);
  return api;
}

// The note a map-backed tool shows without a token: what needs one and the
// way to the token help.
export function tokenNote(textKey) {
  return h('div', { class: 'token-note', role: 'note' },
    h('span', { text: t(textKey) }),
    h('button', { type: 'button', class: 'link-btn', text: t('tools.token_help'), onclick: () => window.openMapboxHelpModal && window.openMapboxHelpModal() }));
}
