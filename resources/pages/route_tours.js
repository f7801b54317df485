// The multi-track extension of the map page: the tours' lines (their
// sources and layers come with the page's layer list) and the entry points
// the multi-track frame loop drives.
const TOURS = LT_PAGE.tours;
const TOUR_COORDS = TOURS.coords;
const TOUR_COLORS = TOURS.colors;
const TOUR_OFFSETS = TOURS.offsets;
const TOUR_N = TOUR_COORDS.length;
const N_TOURS = TOUR_N;
const TOUR_FIT_PADDING = TOURS.fitPadding;
const TOUR_FIT_PITCH = TOURS.fitPitch;

function __tourLine(coords) {
  return { type: 'Feature', properties: {},
    geometry: { type: 'LineString', coordinates: coords.length >= 2 ? coords : [] } };
}

// The camera that fits one tour's bounds at the configured pitch, computed
// without moving the map; null when the map cannot say.
function fitTourView(coords) {
  try {
    if (!Array.isArray(coords) || coords.length === 0) return null;
    var w = Infinity, s = Infinity, e = -Infinity, n = -Infinity;
    coords.forEach(function (c) {
      w = Math.min(w, c[0]); e = Math.max(e, c[0]);
      s = Math.min(s, c[1]); n = Math.max(n, c[1]);
    });
    var cam = map.cameraForBounds([[w, s], [e, n]], { padding: TOUR_FIT_PADDING, pitch: TOUR_FIT_PITCH });
    if (!cam || !cam.center) return null;
    var c = mapboxgl.LngLat.convert(cam.center);
    return { center: [c.lng, c.lat], zoom: typeof cam.zoom === 'number' ? cam.zoom : null };
  } catch (err) {
    return null;
  }
}

// Earlier tours whole, the current one up to localIdx, later ones not at
// all; the marker on the current point in the tour's colour (hidden unless
// showDot); the camera applied; the overlays at the point's place in the
// joined series.
function advanceFrameMulti(tourIdx, localIdx, brg, lon, lat, zm, pt, showDot) {
  var ti = Math.max(0, Math.min(TOUR_N - 1, Math.floor(Number(tourIdx) || 0)));
  var li = Math.floor(Number(localIdx) || 0);
  for (var i = 0; i < TOUR_N; i++) {
    var coords = TOUR_COORDS[i] || [];
    var part = i < ti ? coords : (i === ti ? coords.slice(0, Math.max(0, li) + 1) : []);
    var src = map.getSource('mtrack' + i);
    if (src) src.setData(__tourLine(part));
  }
  var cur = TOUR_COORDS[ti] || [];
  var safe = cur.length ? Math.max(0, Math.min(cur.length - 1, li)) : 0;
  var head = cur.length ? cur[safe] : [lon, lat];
  map.getSource('dot').setData({ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: head } });
  try {
    var vis = showDot ? 'visible' : 'none';
    map.setLayoutProperty('dot-core', 'visibility', vis);
    map.setLayoutProperty('dot-glow', 'visibility', vis);
  } catch (err) {}
  try { map.setPaintProperty('dot-core', 'circle-stroke-color', TOUR_COLORS[ti]); } catch (err) {}
  __applyCamera(brg, lon, lat, zm, pt);
  updateOverlays(Math.max(0, Math.min(totalPoints - 1, TOUR_OFFSETS[ti] + safe)));
  map.triggerRepaint();
}
