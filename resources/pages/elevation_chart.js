// The elevation-profile chart page. Everything it draws is fixed by the
// page's data (LT_PAGE: distances, elevations, the configuration and the
// layout computed by the generator); it only adds the part that grows with
// the progress. Entry points (named once in the C++ page protocol):
// advanceFrame(progress), isReady(), waitForRender() and the flag _ready.
(function () {
  const D = window.LT_PAGE;
  const dist = D.distances_m, ele = D.elevations, C = D.config, L = D.layout;
  const NS = 'http://www.w3.org/2000/svg';
  const FONT = '-apple-system, sans-serif';
  const svg = document.getElementById('svg');
  const W = C.width, H = C.height, S = L.scale;
  const floorY = L.top + L.plot_height;
  const xOf = (d) => L.left + (d - L.range_start) / L.span * L.plot_width;
  const yOf = (e) => L.top + (1 - (e - L.lower) / L.shown_span) * L.plot_height;
  const f1 = (v) => v.toFixed(1);
  function add(parent, tag, attrs, text) {
    const node = document.createElementNS(NS, tag);
    for (const k in attrs) node.setAttribute(k, String(attrs[k]));
    if (text !== undefined) node.textContent = text;
    parent.appendChild(node);
    return node;
  }
  // Elevation at distance d between point i-1 and point i; a zero-length
  // step keeps the earlier point.
  function between(i, d) {
    if (i <= 0) return ele[0];
    const d0 = dist[i - 1], d1 = dist[i];
    if (!(d1 > d0)) return ele[i - 1];
    const t = Math.max(0, Math.min(1, (d - d0) / (d1 - d0)));
    return ele[i - 1] + (ele[i] - ele[i - 1]) * t;
  }

  // Background, grid and labels do not depend on the progress: they are
  // drawn once, so a frame only repaints what grows. Repainting the whole
  // chart every frame cost about a third of the capture time at 1080p.
  const fixed = add(svg, 'g', {id: 'fixed'});
  if (!C.transparent_background) {
    add(fixed, 'rect', {id: 'bg', x: 0, y: 0, width: W, height: H, fill: C.background_color});
  }
  if (C.grid_enabled) {
    const sw = Math.max(1, Math.round(S));
    for (let k = 0; k <= 5; k++) {
      const y = L.top + k / 5 * L.plot_height;
      add(fixed, 'line', {x1: L.left, y1: y, x2: L.left + L.plot_width, y2: y,
                          stroke: D.grid_color, 'stroke-width': sw, opacity: 0.4});
    }
    for (let k = 0; k <= 6; k++) {
      const x = L.left + k / 6 * L.plot_width;
      add(fixed, 'line', {x1: x, y1: L.top, x2: x, y2: floorY,
                          stroke: D.grid_color, 'stroke-width': sw, opacity: 0.4});
    }
  }
  if (C.show_axes) {
    for (let k = 0; k <= 6; k++) {
      add(fixed, 'text', {class: 'xlabel', x: L.left + k / 6 * L.plot_width, y: H - L.bottom + Math.round(28 * S),
                          fill: D.label_color, 'font-size': L.font_size, 'font-family': FONT,
                          'text-anchor': 'middle'}, (k / 6 * L.span / 1000).toFixed(1) + ' km');
    }
    const upper = L.lower + L.shown_span;
    for (let k = 0; k <= 5; k++) {
      add(fixed, 'text', {class: 'ylabel', x: L.left - Math.round(12 * S),
                          y: L.top + k / 5 * L.plot_height + Math.round(6 * S),
                          fill: D.label_color, 'font-size': L.font_size, 'font-family': FONT,
                          'text-anchor': 'end'}, (upper - k / 5 * L.shown_span).toFixed(0) + ' m');
    }
  }

  // The growing part: built once, attached while the progress is above 0.
  const grow = document.createElementNS(NS, 'g');
  grow.setAttribute('id', 'grow');
  const area = add(grow, 'path', {id: 'area', fill: C.line_color, 'fill-opacity': 0.18, stroke: 'none'});
  const line = add(grow, 'path', {id: 'line', fill: 'none', stroke: C.line_color, 'stroke-width': C.line_width * S,
                                  'stroke-linejoin': 'round', 'stroke-linecap': 'round'});
  let halo = null, marker = null;
  if (C.show_marker) {
    halo = add(grow, 'circle', {id: 'halo', r: L.marker_radius, fill: C.line_color, opacity: 0.35});
    marker = add(grow, 'circle', {id: 'marker', r: Math.max(4, 1.1 * C.line_width) * S,
                                  fill: '#fff', stroke: C.line_color, 'stroke-width': 2 * S});
  }
  const bw = Math.round(220 * S), bh = Math.round(80 * S);
  const bx = W - L.right - bw, by = Math.round(20 * S);
  const fs = Math.round(22 * S);
  add(grow, 'rect', {id: 'box', x: bx, y: by, width: bw, height: bh, rx: Math.round(10 * S), ry: Math.round(10 * S),
                     fill: 'rgba(0,0,0,0.55)', stroke: C.line_color, 'stroke-width': Math.max(1, Math.round(1.5 * S)),
                     opacity: 0.95});
  const boxDist = add(grow, 'text', {id: 'box-dist', x: bx + Math.round(18 * S), y: by + Math.round(34 * S),
                                     fill: '#fff', 'font-size': fs, 'font-family': FONT}, '');
  const boxEle = add(grow, 'text', {id: 'box-ele', x: bx + Math.round(18 * S), y: by + Math.round(64 * S),
                                    fill: '#fff', 'font-size': fs, 'font-family': FONT}, '');

  function draw(p) {
    if (!(p > 0)) {
      if (grow.parentNode) svg.removeChild(grow);
      return;
    }
    const cur = L.range_start + Math.min(1, p) * L.span;
    let endIdx = L.i1;
    for (let i = L.i0; i <= L.i1; i++) {
      if (dist[i] >= cur) { endIdx = i; break; }
    }
    let endD, endE;
    if (endIdx <= L.i0) {
      endD = dist[L.i0]; endE = ele[L.i0];
    } else {
      endD = cur; endE = between(endIdx, cur);
    }
    const ex = xOf(endD), ey = yOf(endE), x0 = xOf(dist[L.i0]);
    let d = 'M' + f1(x0) + ' ' + f1(yOf(ele[L.i0]));
    for (let i = L.i0 + 1; i < endIdx; i++) d += ' L' + f1(xOf(dist[i])) + ' ' + f1(yOf(ele[i]));
    d += ' L' + f1(ex) + ' ' + f1(ey);
    area.setAttribute('d', d + ' L' + f1(ex) + ' ' + f1(floorY) + ' L' + f1(x0) + ' ' + f1(floorY) + ' Z');
    line.setAttribute('d', d);
    if (marker) {
      for (const c of [halo, marker]) { c.setAttribute('cx', String(ex)); c.setAttribute('cy', String(ey)); }
    }
    boxDist.textContent = '\u2197 ' + ((cur - L.range_start) / 1000).toFixed(2) + ' km';
    boxEle.textContent = '\u26f0 ' + endE.toFixed(0) + ' m';
    if (!grow.parentNode) svg.appendChild(grow);
  }
  window.advanceFrame = function (p) { draw(Number(p)); };
  window.isReady = function () { return true; };
  window.waitForRender = function () { return new Promise((resolve) => setTimeout(resolve, 0)); };
  draw(0);
  window._ready = true;
})();
