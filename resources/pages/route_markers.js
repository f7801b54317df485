// Photo pins and signs on the map page. Both appear when the moving marker
// reaches their track anchor (the frame calls hand the anchor to the two
// filters below). The look and timing of signs come from the sign-drawing
// script (ui/js/sign_draw.js, shared with the interface), which the
// generator puts before this one when there are signs: __ltSignMeta,
// __ltDrawSign and __ltSignFrame.
const MARKERS = LT_PAGE.markers;
const __photoPins = MARKERS.photoPins;
const PHOTO_PINS_ON = MARKERS.photoPinsOn;
const PHOTO_PIN_SIZE = MARKERS.photoPinSize;
const __signs = MARKERS.signs;
const SIGNS_ON = MARKERS.signsOn;
const __signDur = MARKERS.signDuration;
const SIGN_ICON_SIZE = MARKERS.signIconSize;

var PHOTO_SRC = 'photo-pins-src', PHOTO_LYR = 'photo-pins-lyr';
var SIGN_SRC = 'anim-signs-src', SIGN_LYR = 'anim-signs-lyr';
window.__signsReady = __signs.length === 0;
var __signMetas = [];

function __photoBadge(num) {
  var c = document.createElement('canvas');
  c.width = 48; c.height = 48;
  var g = c.getContext('2d');
  g.save();
  g.shadowColor = 'rgba(0,0,0,0.35)'; g.shadowBlur = 4; g.shadowOffsetY = 1;
  g.beginPath(); g.arc(24, 24, 20, 0, Math.PI * 2); g.fillStyle = '#ff385c'; g.fill();
  g.restore();
  g.beginPath(); g.arc(24, 24, 20, 0, Math.PI * 2); g.lineWidth = 3; g.strokeStyle = '#ffffff'; g.stroke();
  var text = String(num);
  var px = text.length === 1 ? 26 : (text.length === 2 ? 22 : 18);
  g.fillStyle = '#ffffff';
  g.font = 'bold ' + px + 'px -apple-system, system-ui, Arial, sans-serif';
  g.textAlign = 'center'; g.textBaseline = 'middle';
  g.fillText(text, 24, 25);
  return g.getImageData(0, 0, 48, 48);
}

function __addPhotoPins() {
  if (!PHOTO_PINS_ON || !__photoPins.length) return;
  __photoPins.forEach(function (p) {
    var id = 'photo-num-' + p.num;
    try { if (!map.hasImage(id)) map.addImage(id, __photoBadge(p.num), { pixelRatio: 2 }); } catch (e) {}
  });
  map.addSource(PHOTO_SRC, { type: 'geojson', data: { type: 'FeatureCollection',
    features: __photoPins.map(function (p, i) {
      return { type: 'Feature', id: i, geometry: { type: 'Point', coordinates: [p.lon, p.lat] },
        properties: { badgeId: 'photo-num-' + p.num,
          track_anchor: typeof p.track_anchor === 'number' ? p.track_anchor : 0 } };
    }) } });
  map.addLayer({ id: PHOTO_LYR, type: 'symbol', source: PHOTO_SRC,
    layout: { 'icon-image': ['get', 'badgeId'], 'icon-size': PHOTO_PIN_SIZE, 'icon-allow-overlap': true,
      'icon-ignore-placement': true, 'icon-anchor': 'center' },
    filter: ['<=', ['get', 'track_anchor'], -1] });
}

window.__photoPinsAnchorFilter = function (anchor) {
  try {
    if (map && map.getLayer(PHOTO_LYR))
      map.setFilter(PHOTO_LYR, ['<=', ['get', 'track_anchor'], Number(anchor)]);
  } catch (e) {}
};

function __loadSignImage(src) {
  return new Promise(function (resolve) {
    if (!src) { resolve(null); return; }
    var img = new Image();
    img.onload = function () { resolve(img); };
    img.onerror = function () { resolve(null); };
    img.src = src;
  });
}

async function __addSigns() {
  window.__signsReady = false;
  if (!SIGNS_ON || !__signs.length) { window.__signsReady = true; return; }
  try {
    __signMetas = __signs.map(function (s) { return window.__ltSignMeta(s, __signDur); });
    var images = await Promise.all(__signs.map(function (s) { return __loadSignImage(s.thumb); }));
    var features = __signs.map(function (s, i) {
      var id = 'sign-img-' + i;
      try {
        if (!map.hasImage(id)) {
          var copy = Object.assign({}, s);
          if (images[i]) copy.image = images[i];
          var drawn = window.__ltDrawSign(copy);
          map.addImage(id, drawn.data, { pixelRatio: drawn.dpr || 1 });
        }
      } catch (e) { console.error('sign ' + i + ': ' + e); }
      return { type: 'Feature', id: i, geometry: { type: 'Point', coordinates: [s.lon, s.lat] },
        properties: { imgId: id, zoomScale: !!s.zoomScale, a_show: __signMetas[i].a_show, a_hide: __signMetas[i].a_hide } };
    });
    if (!map.getSource(SIGN_SRC))
      map.addSource(SIGN_SRC, { type: 'geojson', data: { type: 'FeatureCollection', features: features } });
    if (!map.getLayer(SIGN_LYR))
      map.addLayer({ id: SIGN_LYR, type: 'symbol', source: SIGN_SRC,
        layout: { 'icon-image': ['get', 'imgId'], 'icon-anchor': 'bottom', 'icon-allow-overlap': true,
          'icon-ignore-placement': true, 'icon-pitch-alignment': 'viewport', 'icon-rotation-alignment': 'viewport',
          'icon-size': SIGN_ICON_SIZE },
        paint: { 'icon-opacity': ['coalesce', ['feature-state', 'op'], 1] },
        filter: ['all', ['<=', ['get', 'a_show'], -1], ['>=', ['get', 'a_hide'], -1]] });
  } catch (e) {
    console.error('signs: ' + e);
  }
  window.__signsReady = true;
}

window.__signsAnchorFilter = function (anchor) {
  if (typeof window.__ltSignFrame !== 'function') return;
  try { window.__ltSignFrame(map, SIGN_LYR, SIGN_SRC, __signMetas, Number(anchor)); } catch (e) {}
};
