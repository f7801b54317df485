// The route-animation map page: creates the map, adds the track line, the
// marker and the pins at the style's load, and offers the entry points
// through which the frame loop moves marker and camera and waits for
// complete frames (their names are listed once, in the C++ page protocol).
// Every camera decision is the frame loop's; the page only applies the
// values it is handed, apart from the faithful camera, which blends poses
// it captured itself. What the generator decided (style, layers, views)
// comes as data in LT_PAGE.
if (window.mapboxgl) mapboxgl.accessToken = LT_PAGE.token;
// Without an API address the library sends no session or telemetry request
// (the offline style); a failed session check would otherwise stop all
// drawing when there is no token.
if (window.mapboxgl && typeof LT_PAGE.apiUrl === 'string') mapboxgl.baseApiUrl = LT_PAGE.apiUrl;

const SHOW_PINS = LT_PAGE.showPins;
window.__camStabAmt = 0;
window.__kfCams = null;
const RENDER_SETTLE_MS = 60;
const RENDER_CAP_MS = 5000;
const BASEMAP_CONFIG = LT_PAGE.basemap;
const LABELS = LT_PAGE.labels;
const FALLBACK_VIEW = LT_PAGE.fallbackView;

// The GeoJSON a set-up step names: an empty or given line, the whole
// track, the marker on the first point, or the start and end pins.
function __stepData(data) {
  var line = function (coords) {
    return { type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: coords } };
  };
  var point = function (kind, c) {
    return { type: 'Feature', properties: { kind: kind }, geometry: { type: 'Point', coordinates: c } };
  };
  if (Array.isArray(data)) return line(data);
  if (data === 'track') return line(allCoords);
  if (data === 'marker') {
    return { type: 'Feature', properties: {}, geometry: { type: 'Point',
      coordinates: allCoords.length ? allCoords[0] : [0, 0] } };
  }
  if (data === 'pins') {
    return { type: 'FeatureCollection', features: [point('start', allCoords[0]),
      point('end', allCoords[allCoords.length - 1])] };
  }
  return line([]);
}

// Terrain first; without it the track still draws, so a failing DEM must
// not cost the line. The offline style brings the user's terrain itself.
function __addTerrain() {
  if (!LT_PAGE.terrain) return;
  try {
    map.addSource('mapbox-dem', { type: 'raster-dem', url: 'mapbox://mapbox.mapbox-terrain-dem-v1', tileSize: 512, maxzoom: 14 });
    map.setTerrain({ source: 'mapbox-dem', exaggeration: LT_PAGE.terrain.exaggeration });
  } catch (e) { console.error('terrain: ' + e); }
}

// Sources and layers in their drawing order, bottom to top, then the photo
// pins and signs.
function __addTrackLayers() {
  LT_PAGE.layers.forEach(function (step) {
    if (step.source) map.addSource(step.source, { type: 'geojson', data: __stepData(step.data) });
    else map.addLayer(step.layer);
  });
  __addPhotoPins();
  __addSigns();
}

var map = null;
try {
  map = new mapboxgl.Map(LT_PAGE.mapOptions);
} catch (e) { console.error('map: ' + e); }
__placeAttribution(LT_PAGE.mapOptions.logoPosition);
// Our own styles are no Mapbox maps: no Mapbox logo on them.
if (LT_PAGE.ownStyle) {
  var __noLogo = document.createElement('style');
  __noLogo.textContent = '.mapboxgl-ctrl-logo{display:none!important}';
  document.head.appendChild(__noLogo);
}

function __setupStyle() {
  var styleLayers = [];
  try { styleLayers = (map.getStyle().layers || []).slice(); } catch (e) {}
  // Tiles must appear at once: a cross-fade would be caught in a different
  // state by every frame and flicker in the video.
  styleLayers.forEach(function (l) {
    if (l.type === 'raster') {
      try { map.setPaintProperty(l.id, 'raster-fade-duration', 0); } catch (e) {}
    }
  });
  Object.keys(BASEMAP_CONFIG).forEach(function (k) {
    try { map.setConfigProperty('basemap', k, BASEMAP_CONFIG[k]); } catch (e) {}
  });
  // Styles whose labels are plain layers: the first matching rule decides.
  // Our own style comes with the labels and borders already chosen.
  if (!LT_PAGE.ownStyle) styleLayers.forEach(function (l) {
    if (l.type !== 'symbol' && l.type !== 'line') return;
    var id = String(l.id).toLowerCase();
    var has = function (words) { return words.some(function (w) { return id.indexOf(w) !== -1; }); };
    var show;
    if (has(['admin', 'boundary', 'country-boundary'])) show = LABELS.admin;
    else if (has(['road', 'street', 'path'])) { if (l.type !== 'symbol') return; show = LABELS.road; }
    else if (has(['poi'])) show = LABELS.poi;
    else if (has(['transit', 'airport', 'rail', 'ferry'])) show = LABELS.transit;
    else if (has(['place', 'settlement', 'country-label', 'state-label'])) show = LABELS.place;
    else return;
    try { map.setLayoutProperty(l.id, 'visibility', show ? 'visible' : 'none'); } catch (e) {}
  });
  __addTerrain();
  __addTrackLayers();
}

var __ready = false;
var __initialView = null;

function __onFirstIdle() {
  if (__ready) return;
  try {
    var c = map.getCenter();
    __initialView = { center: [c.lng, c.lat], zoom: map.getZoom() };
  } catch (e) {}
  __ready = true;
  map.off('idle', __onFirstIdle);
}

// What went wrong while the map fetched its style, tiles or other
// resources, for the readiness check (a refused token, no connection).
var __styleLoaded = false;
var __faults = [];
function __onMapError(e) {
  var err = e && e.error ? e.error : e;
  if (__faults.length >= 20) return;
  __faults.push({
    status: err && typeof err.status === 'number' ? err.status : null,
    url: err && err.url ? String(err.url) : '',
    message: err && err.message ? String(err.message) : String(err),
    style: __styleLoaded
  });
}

// Draws counted, and the draw after which the map was idle: a picture taken
// in the draw that went idle shows everything loaded.
var __renders = 0;
var __idleRender = -1;
var __frameMark = 0;

if (map) {
  map.on('style.load', function () { __styleLoaded = true; });
  map.on('style.load', __setupStyle);
  map.on('idle', __onFirstIdle);
  map.on('error', __onMapError);
  map.on('render', function () { __renders++; });
  map.on('idle', function () { __idleRender = __renders; });
}

function isReady() { return __ready === true; }

function __mapState() {
  return { ready: __ready === true, style: __styleLoaded, faults: __faults.slice(0, 5) };
}

function getInitialView() {
  var v = __initialView || FALLBACK_VIEW;
  return { center: [v.center[0], v.center[1]], zoom: v.zoom };
}

function __given(v) { return v !== undefined && v !== null && typeof v === 'number' && isFinite(v); }

function __applyCamera(brg, lon, lat, zm, pt) {
  // One jump: zoom and pitch only when given, never animated.
  var opts = { bearing: brg, center: [lon, lat] };
  if (__given(zm)) opts.zoom = zm;
  if (__given(pt)) opts.pitch = pt;
  map.jumpTo(opts);
}

function __stabCamHeight(lon, lat) {}

function advanceFrame(idx, brg, lon, lat, zm, pt, setCam) {
  var safe = 0;
  if (totalPoints > 0) {
    safe = Math.max(0, Math.min(totalPoints - 1, Math.floor(Number(idx) || 0)));
    var from = SHOW_PRETRIM_TRACK ? 0 : Math.min(TRIM_START_IDX, safe);
    var part = allCoords.slice(from, safe + 1);
    // A single point is no line: keep what was drawn before.
    if (part.length >= 2) {
      map.getSource('track').setData({ type: 'Feature', properties: {},
        geometry: { type: 'LineString', coordinates: part } });
    }
    var head = part.length ? part[part.length - 1] : allCoords[0];
    map.getSource('dot').setData({ type: 'Feature', properties: {},
      geometry: { type: 'Point', coordinates: head } });
  }
  if (setCam !== false) {
    __applyCamera(brg, lon, lat, zm, pt);
    __stabCamHeight(lon, lat);
  }
  updateOverlays(safe);
  var anchor = totalPoints > 1 ? safe / (totalPoints - 1) : 0;
  if (typeof window.__photoPinsAnchorFilter === 'function') window.__photoPinsAnchorFilter(anchor);
  if (typeof window.__signsAnchorFilter === 'function') window.__signsAnchorFilter(anchor);
  // Intro and hold frames resend the same camera; the map would see nothing
  // to draw and keep a first, half-loaded canvas. Tiles that arrived later
  // only show after a forced repaint.
  map.triggerRepaint();
}

// The still tour map: the whole line drawn at the fit view (getInitialView)
// with the given bearing and pitch, and no moving dot at its end.
function showStillView(brg, pt) {
  var v = getInitialView();
  advanceFrame(Math.max(0, totalPoints - 1), brg, v.center[0], v.center[1], v.zoom, pt);
  ['dot-core', 'dot-glow'].forEach(function (id) {
    try { if (map.getLayer(id)) map.setLayoutProperty(id, 'visibility', 'none'); } catch (e) {}
  });
}

function __tilesLoaded() {
  try { return map.areTilesLoaded(); } catch (e) { return true; }
}

function __frameDrawn() {
  return map.loaded() && __tilesLoaded() && !map.isMoving() && !map.isZooming() && !map.isEasing();
}

function waitForRender() {
  return new Promise(function (resolve) {
    var settleTimer = null;
    var capTimer = null;
    var settle = function () {
      if (settleTimer !== null) return;
      map.off('idle', onIdle);
      clearTimeout(capTimer);
      settleTimer = setTimeout(resolve, RENDER_SETTLE_MS);
    };
    var onIdle = function () { settle(); };
    // A slightly unclean frame beats a render that hangs on a tile that
    // never comes.
    capTimer = setTimeout(settle, RENDER_CAP_MS);
    // Right after the first camera jump the map is not moving, but its start
    // tiles are not loaded yet: test the tiles before taking the shortcut.
    var drawn = false;
    try { drawn = __frameDrawn(); } catch (e) { drawn = false; }
    if (drawn) settle(); else map.on('idle', onIdle);
  });
}

// Begin-frame capture: the page draws only when told to, so instead of
// waiting for drawn frames the loop waits until what the next draw needs is
// loaded, draws once, and asks whether that draw was complete.
function __drawable() {
  try { return !!map.style && map.style.loaded() && __tilesLoaded(); } catch (e) { return true; }
}

// Asks for the tiles of the new camera now; the draw would only ask for
// them itself and then show them missing.
function __requestTiles() {
  try { if (map.style && typeof map.style.updateSources === 'function') map.style.updateSources(map.transform); } catch (e) {}
}

function waitForDrawable() {
  __requestTiles();
  return new Promise(function (resolve) {
    if (__drawable()) { resolve(); return; }
    var done = false, poll = null, cap = null;
    var finish = function () {
      if (done) return;
      done = true;
      map.off('data', onData);
      clearInterval(poll);
      clearTimeout(cap);
      resolve();
    };
    var onData = function () { if (__drawable()) finish(); };
    map.on('data', onData);
    poll = setInterval(onData, 20);
    cap = setTimeout(finish, RENDER_CAP_MS);
  });
}

// Before a begin frame: the map draws in it, and __frameDone() tells
// afterwards whether that draw went idle.
function __markFrame() {
  __frameMark = __renders;
  map.triggerRepaint();
}

function __frameDone() {
  return __renders > __frameMark && __idleRender === __renders;
}

async function prewarmTiles(samples) {
  if (!Array.isArray(samples) || samples.length === 0) return;
  for (var i = 0; i < samples.length; i++) {
    var s = samples[i];
    if (!Array.isArray(s)) continue;
    __applyCamera(s[0], s[1], s[2], s[3], s[4]);
    await waitForRender();
  }
}

function __camPrepFaithful(cams) {
  var poses = [];
  (Array.isArray(cams) ? cams : []).forEach(function (c) {
    map.jumpTo({ center: [c.lng, c.lat], zoom: c.zoom, pitch: c.pitch, bearing: c.bearing });
    // The free camera is only exact after the transform was drawn once.
    try { if (typeof map._render === 'function') map._render(); } catch (e) {}
    var fc = map.getFreeCameraOptions();
    var p = fc.position;
    var q = fc.orientation;
    poses.push({ t: c.t, pos: [p.x, p.y, p.z], quat: [q[0], q[1], q[2], q[3]] });
  });
  window.__kfCams = poses;
}

function __nlerpQuat(a, b, t) {
  var dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  var s = dot < 0 ? -1 : 1;
  var r = [0, 1, 2, 3].map(function (k) { return a[k] * (1 - t) + s * b[k] * t; });
  var len = Math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]) || 1;
  return r.map(function (v) { return v / len; });
}

function __camFaithful(t) {
  var K = window.__kfCams;
  if (!Array.isArray(K) || K.length === 0) return;
  var pos, quat;
  if (K.length === 1) {
    pos = K[0].pos;
    quat = K[0].quat;
  } else {
    var i = 0;
    while (i < K.length - 2 && t > K[i + 1].t) i++;
    var A = K[i], B = K[i + 1];
    var span = (B.t - A.t) || 1e-6;
    var u = Math.max(0, Math.min(1, (t - A.t) / span));
    pos = [0, 1, 2].map(function (k) { return A.pos[k] + (B.pos[k] - A.pos[k]) * u; });
    quat = __nlerpQuat(A.quat, B.quat, u);
  }
  var fc = map.getFreeCameraOptions();
  fc.position = new mapboxgl.MercatorCoordinate(pos[0], pos[1], pos[2]);
  fc.orientation = quat;
  map.setFreeCameraOptions(fc);
}

function __canvasSize() {
  var c = map.getCanvas();
  return [c.clientWidth, c.clientHeight];
}

// The name of the WebGL renderer drawing the map, for the timing report.
function __glRenderer() {
  try {
    var canvas = map.getCanvas();
    var gl = canvas.getContext('webgl2') || canvas.getContext('webgl');
    if (!gl) return 'unknown';
    var ext = gl.getExtension('WEBGL_debug_renderer_info');
    return String(ext ? gl.getParameter(ext.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER));
  } catch (e) {
    return 'unknown';
  }
}

// The live view's change in place: a look made for this very page (same
// style, sources and track) with other paint, overlay boxes, tilt or size.
// The layers must be the ones the page has; anything else answers false and
// the page is built anew.
var __shownLayers = LT_PAGE.layers;
var __looks = 0;

function __sameLayers(a, b) {
  if (!Array.isArray(b) || a.length !== b.length) return false;
  for (var i = 0; i < a.length; i++) {
    if (!!a[i].layer !== !!b[i].layer || a[i].source !== b[i].source) return false;
    if (a[i].layer && (a[i].layer.id !== b[i].layer.id || a[i].layer.type !== b[i].layer.type)) return false;
  }
  return true;
}

// Sets the paint or layout properties that differ; those gone go back to
// the library's default.
function __restyle(id, kind, was, now) {
  var set = kind === 'paint' ? 'setPaintProperty' : 'setLayoutProperty';
  was = was || {};
  now = now || {};
  Object.keys(was).forEach(function (k) {
    if (!(k in now)) { try { map[set](id, k, undefined); } catch (e) {} }
  });
  Object.keys(now).forEach(function (k) {
    if (JSON.stringify(now[k]) === JSON.stringify(was[k])) return;
    try { map[set](id, k, now[k]); } catch (e) { console.error('look ' + id + ' ' + k + ': ' + e); }
  });
}

function __placeLogo(corner) {
  var logo = document.querySelector('.mapboxgl-ctrl-logo');
  var box = logo && logo.closest('.mapboxgl-ctrl');
  var into = document.querySelector('.mapboxgl-ctrl-' + corner);
  if (box && into && box.parentNode !== into) into.appendChild(box);
  __placeAttribution(corner);
}

// The credits of our own style's sources, where the library's logo would
// sit: small, but readable in every frame.
function __placeAttribution(corner) {
  var text = LT_PAGE.attribution;
  var el = document.getElementById('lt-attribution');
  if (!text) { if (el) el.remove(); return; }
  if (!el) {
    el = document.createElement('div');
    el.id = 'lt-attribution';
    // Small frames get small print: a fixed size would cover a third of
    // a 320×180 frame.
    var px = Math.max(6, Math.min(12, Math.round(window.innerHeight / 50)));
    el.style.cssText = 'position:absolute;z-index:5;max-width:72%;padding:1px 4px;font:' + px + 'px/1.25 sans-serif;' +
      'color:#222;background:rgba(255,255,255,0.72);pointer-events:none;white-space:normal;';
    document.body.appendChild(el);
  }
  el.textContent = text;
  var parts = (corner || 'bottom-right').split('-');
  el.style.top = el.style.bottom = el.style.left = el.style.right = '';
  el.style[parts[0] === 'top' ? 'top' : 'bottom'] = '0';
  el.style[parts[1] === 'left' ? 'left' : 'right'] = '0';
}

function applyLook(look) {
  if (!map || !__ready || !look || !__sameLayers(__shownLayers, look.layers)) return false;
  look.layers.forEach(function (step, i) {
    if (!step.layer || !map.getLayer(step.layer.id)) return;
    var was = __shownLayers[i].layer;
    __restyle(step.layer.id, 'paint', was.paint, step.layer.paint);
    __restyle(step.layer.id, 'layout', was.layout, step.layer.layout);
  });
  __shownLayers = look.layers;

  var style = document.getElementById('lt-look');
  if (style) style.textContent = look.css;
  ['overlay-totals', 'overlay-live', 'overlay-bottom'].forEach(function (id) {
    var el = document.getElementById(id);
    if (el) el.remove();
  });
  document.getElementById('map').insertAdjacentHTML('afterend', look.overlaysHtml);
  OVERLAYS = look.overlays;
  SHOW_OVERLAYS = look.showOverlays;
  __eleCache = null;

  // The view the page would have fitted at its present size.
  var o = look.mapOptions;
  __placeLogo(o.logoPosition);
  map.resize();
  // The fit counts the map's padding in; a fresh page has none, and the
  // next frame call sets the frame's own again.
  map.setPadding({ top: 0, bottom: 0, left: 0, right: 0 });
  if (o.bounds) map.fitBounds(o.bounds, Object.assign({}, o.fitBoundsOptions, { duration: 0 }));
  else map.jumpTo({ center: o.center, zoom: o.zoom, pitch: o.pitch, bearing: o.bearing });
  var c = map.getCenter();
  __initialView = { center: [c.lng, c.lat], zoom: map.getZoom() };
  __looks++;
  map.triggerRepaint();
  return true;
}
