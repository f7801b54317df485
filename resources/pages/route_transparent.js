// The transparent page: the growing track, the marker and the overlays as
// SVG and HTML over a transparent background, no map. It offers the map
// page's frame entry points, so the frame loop drives both alike; the
// camera arguments are ignored. The points come projected to output pixels
// (LT_PAGE.projected).
const W = LT_PAGE.width;
const H = LT_PAGE.height;
const PAD = LT_PAGE.pad;
const BBOX = LT_PAGE.bbox;
const projected = LT_PAGE.projected;

var __ready = false;
var __ghostDrawn = false;
var __line = document.getElementById('trk-line');
var __glow = document.getElementById('trk-glow');
var __ghost = document.getElementById('trk-ghost');
var __dots = [document.getElementById('trk-dot-glow'), document.getElementById('trk-dot-core')];
var __projectedText = projected.map(function (p) { return p[0] + ',' + p[1]; });

function isReady() { return __ready === true; }
function __mapState() { return { ready: __ready === true, style: true, faults: [] }; }
function getInitialView() { return { center: [0, 0], zoom: 0 }; }

function advanceFrame(idx) {
  var safe = 0;
  if (totalPoints > 0) {
    safe = Math.max(0, Math.min(totalPoints - 1, Math.floor(Number(idx) || 0)));
    var from = SHOW_PRETRIM_TRACK ? 0 : Math.min(TRIM_START_IDX, safe);
    var pts = __projectedText.slice(from, safe + 1).join(' ');
    __line.setAttribute('points', pts);
    if (__glow) __glow.setAttribute('points', pts);
    if (__ghost && !__ghostDrawn) {
      __ghost.setAttribute('points', __projectedText.join(' '));
      __ghostDrawn = true;
    }
    var head = safe >= from ? projected[safe] : projected[0];
    __dots.forEach(function (d) { d.setAttribute('cx', head[0]); d.setAttribute('cy', head[1]); });
  }
  updateOverlays(safe);
}

function waitForRender() { return new Promise(function (resolve) { setTimeout(resolve, 5); }); }
// Begin-frame capture: nothing loads, so every draw is complete.
function waitForDrawable() { return Promise.resolve(); }
function __markFrame() {}
function __frameDone() { return true; }

advanceFrame(0, 0, 0, 0, 0, 0);
requestAnimationFrame(function () { __ready = true; });
