// The free streets map without a token, from a stand-in tile server on
// loopback: the label and light controls are there to use, and each change
// reaches the style of the page the live view shows; the names draw in the
// machine's fonts, with no glyph request.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { withStudio, loadSample, openGroup, until, SOURCE_DIR } from './harness.mjs';

const FRAME = '#module-animator iframe.preview-frame:not(.loading)';
const row = (key) => `#module-animator .ctl-row[data-key="${key}"]`;
// Around the bundled sample track.
const BOX = '11.20,47.37,11.30,47.43';

// OpenMapTiles vector tiles with names (made by the map fixture script)
// behind a TileJSON; every other address answers 404.
async function tileServer(dir) {
  execFileSync('node', [path.join(SOURCE_DIR, 'tests/support/map_fixtures.mjs'), 'vector', dir, 'openmaptiles', BOX, '6', '14']);
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const tile = req.url.match(/^\/openfreemap\/tiles\/(\d+)\/(\d+)\/(\d+)\.pbf$/);
    const file = tile && path.join(dir, tile[1], tile[2], `${tile[3]}.pbf`);
    if (req.url === '/openfreemap/planet') {
      const { port } = server.address();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        tilejson: '3.0.0', tiles: [`http://127.0.0.1:${port}/openfreemap/tiles/{z}/{x}/{y}.pbf`], minzoom: 0, maxzoom: 14,
        vector_layers: ['water', 'landcover', 'transportation', 'place', 'water_name', 'mountain_peak'].map((id) => ({ id })),
      }));
    } else if (file && fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': 'application/x-protobuf' });
      res.end(fs.readFileSync(file));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

// What the shown page's style holds, and what it asked the network for.
const shown = (page) => page.$eval(FRAME, (f) => {
  const w = f.contentWindow;
  const style = w.map.getStyle();
  const symbols = style.layers.filter((l) => l.type === 'symbol').map((l) => l.id);
  return {
    symbols,
    background: w.map.getPaintProperty('background', 'background-color'),
    glyphRequests: w.performance.getEntriesByType('resource').filter((e) => e.name.includes('/glyphs/')).length,
    drawnNames: symbols.length ? w.map.queryRenderedFeatures({ layers: symbols }).length : 0,
    ready: !!(w.isReady && w.isReady()),
  };
});

export async function freeLabels() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lt-free-labels-'));
  const tiles = await tileServer(dir);
  try {
    const settings = {
      map_source_openfreemap: `${tiles.base}/openfreemap/planet`,
      map_source_terrarium: `${tiles.base}/terrarium/{z}/{x}/{y}.png`,
    };
    await withStudio({ viewport: { width: 1366, height: 768 }, settings }, async ({ page }) => {
      await loadSample(page);
      await openGroup(page, 'animator', 'map');
      assert.equal(await page.$eval(`${row('map_style')} select`, (e) => e.value), 'free_streets');
      // Without a token, on the free streets map: these are there to use;
      // points of interest and transit are Mapbox's own.
      const enabled = await page.$$eval('#module-animator .ctl-row[data-key]', (rows) => Object.fromEntries(
        rows.map((r) => [r.dataset.key, !r.classList.contains('disabled')])));
      for (const key of ['light_preset', 'hide_labels', 'show_place_labels', 'show_road_labels', 'show_admin_boundaries', 'enable_terrain'])
        assert.equal(enabled[key], true, `${key} usable on the free map`);
      assert.equal(enabled.show_poi_labels, false);
      assert.equal(enabled.show_transit_labels, false);

      await until(async () => (await shown(page)).ready, 'free map shown', 60000);
      const day = await shown(page);
      assert.ok(day.symbols.includes('omt-label-water') && day.symbols.includes('omt-label-road'), day.symbols.join());
      assert.equal(day.glyphRequests, 0, 'glyphs asked of a server');
      await until(async () => (await shown(page)).drawnNames > 0, 'names drawn on the map');
      assert.ok(tiles.requests.some((u) => u.startsWith('/openfreemap/tiles/')), 'no tile from the stand-in');

      // Road names off: the road labels leave the style, the others stay.
      await page.$eval(`${row('show_road_labels')} input`, (e) => e.click());
      await until(async () => { const s = await shown(page); return s.ready && !s.symbols.includes('omt-label-road'); }, 'road names gone');
      assert.ok((await shown(page)).symbols.includes('omt-label-water'));
      // All labels off: no text at all; the place toggle is then greyed.
      await page.$eval(`${row('hide_labels')} input`, (e) => e.click());
      await until(async () => { const s = await shown(page); return s.ready && s.symbols.length === 0; }, 'all names gone');
      assert.equal(await page.$eval(row('show_place_labels'), (r) => r.classList.contains('disabled')), true);

      // Night: the map darkens.
      await page.$eval(`${row('light_preset')} select`, (el) => { el.value = 'night'; el.dispatchEvent(new Event('change', { bubbles: true })); });
      await until(async () => { const s = await shown(page); return s.ready && s.background !== day.background; }, 'night light');
      const lum = (c) => {
        const h = String(c).match(/^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i);
        return h ? (parseInt(h[1], 16) + parseInt(h[2], 16) + parseInt(h[3], 16)) / 3 : NaN;
      };
      const night = await shown(page);
      assert.ok(lum(night.background) < lum(day.background) * 0.6, `${night.background} not darker than ${day.background}`);
      assert.equal(night.glyphRequests, 0);
    });
  } finally {
    tiles.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
