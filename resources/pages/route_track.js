// The rendered track and its per-point series, shared by the map page and
// the transparent page. Everything comes from the page's data (LT_PAGE),
// written by the generator; the names are the ones the overlay, marker and
// frame scripts read.
const TRACK = LT_PAGE.track;
const allCoords = TRACK.coords;
const elevations = TRACK.elevations;
const cumDistM = TRACK.cumDistM;
const cumTimeS = TRACK.cumTimeS;
const speedKmh = TRACK.speedKmh;
const gradePct = TRACK.gradePct;
const sensorSeries = TRACK.sensorSeries;
const TOTAL_DIST_M = TRACK.totalDistM;
const TOTAL_TIME_S = TRACK.totalTimeS;
const totalPoints = allCoords.length;
const SHOW_OVERLAYS = TRACK.showOverlays;
const SHOW_PRETRIM_TRACK = TRACK.showPretrimTrack;
const TRIM_START_IDX = TRACK.trimStartIdx;
const HAS_ELE = TRACK.hasEle;
const HAS_TIME = TRACK.hasTime;
