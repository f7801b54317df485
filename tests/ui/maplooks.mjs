// The free map looks in the interface without a token: the tool maps offer
// them and draw them through the local tile route with their credits, and
// the offline map standing in for a free one says why, once, in the
// interface's language.
import assert from 'node:assert/strict';
import path from 'node:path';
import { withStudio, loadSample, until } from './harness.mjs';
import { MAPS, waitMapReady, shotsDir } from './tools.mjs';

// A stand-in for the free sources on loopback: OpenFreeMap's TileJSON, and
// no tile at all (an empty map still shows its look's paint and credits).
async function fakeFreeSources(fn) {
  const http = await import('node:http');
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    seen.push(url.pathname);
    if (url.pathname === '/openfreemap/planet') {
      const base = `http://127.0.0.1:${server.address().port}`;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        tilejson: '3.0.0', tiles: [base + '/openfreemap/tiles/{z}/{x}/{y}.pbf'], minzoom: 0, maxzoom: 14,
        vector_layers: [{ id: 'water' }, { id: 'landcover' }, { id: 'transportation' }],
      }));
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    await fn({
      map_source_openfreemap: base + '/openfreemap/planet',
      map_source_terrarium: base + '/terrarium/{z}/{x}/{y}.png',
      map_source_imagery: base + '/imagery/{z}/{y}/{x}.jpg',
    }, seen);
  } finally {
    server.close();
  }
}

// What the map of `sel` draws: its map source's tile addresses and kind,
// the water's paint, and the credits shown; null while a style loads.
async function lookOf(page, sel) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    const m = el && el.lumotrekMap;
    if (!m || !m.isStyleLoaded()) return null;
    const st = m.getStyle();
    const um = st.sources.usermap;
    const water = st.layers.find((l) => l.id === 'omt-water');
    // A style without credits keeps the last text, hidden.
    const credits = el.querySelector('.mapboxgl-ctrl-attrib:not(.mapboxgl-attrib-empty) .mapboxgl-ctrl-attrib-inner');
    const logo = el.querySelector('.mapboxgl-ctrl-logo');
    return {
      tiles: um && um.tiles ? um.tiles : [], type: um ? um.type : '',
      water: water ? JSON.stringify(water.paint) : '', credits: credits ? credits.textContent : '',
      mapboxLogo: !!(logo && logo.offsetParent !== null),
    };
  }, sel);
}

const LOOKS = ['streets', 'free', 'imagery', 'offline'];

export async function maplooks() {
  await fakeFreeSources(async (sources, seen) => {
    await withStudio({ settings: sources }, async ({ page }) => {
      await loadSample(page);
      for (const [module, sel] of Object.entries(MAPS)) {
        await page.click(`#tab-${module}`);
        await waitMapReady(page, sel);
        const picker = `${sel} select.map-kind`;
        const offered = await page.$$eval(`${picker} option`, (os) => os.map((o) => [o.value, o.textContent]));
        assert.deepEqual(offered.map((o) => o[0]), LOOKS, `${module}: looks offered`);
        assert.ok(offered.every(([v, text]) => text && text !== `tools.map_kind_${v}`), JSON.stringify(offered));
        const drawn = {};
        for (const look of LOOKS) {
          if (await page.$eval(picker, (e) => e.value) !== look) {
            const before = JSON.stringify(await lookOf(page, sel));
            await page.select(picker, look);
            await until(async () => {
              const now = await lookOf(page, sel);
              return now && JSON.stringify(now) !== before;
            }, `${module}: ${look} drawn`, 20000);
          }
          // The credits come with the style's sources.
          await until(async () => (look === 'offline') || /©|Sentinel/.test((await lookOf(page, sel)).credits), `${module}: ${look} credits`, 10000);
          drawn[look] = await lookOf(page, sel);
          if (module === 'geotagger') await page.screenshot({ path: path.join(shotsDir(), `toolmap-${look}.png`) });
        }
        const { streets, free, imagery, offline } = drawn;
        for (const look of [streets, free, imagery]) {
          assert.ok(look.tiles.length && look.tiles.every((u) => /^http:\/\/127\.0\.0\.1:\d+\/tiles\//.test(u)), JSON.stringify(look));
        }
        assert.equal(streets.type, 'vector');
        assert.equal(imagery.type, 'raster');
        assert.notEqual(streets.water, free.water, 'streets and outdoor look alike');
        assert.match(streets.credits, /OpenStreetMap/);
        assert.match(free.credits, /OpenStreetMap/);
        assert.match(imagery.credits, /Sentinel-2 cloudless/);
        assert.equal(offline.tiles.length, 0);
        for (const look of LOOKS) assert.equal(drawn[look].mapboxLogo, false, `${module}: Mapbox logo on ${look}`);
        // The menu leaves the zoom buttons free.
        const clash = await page.$eval(sel, (el) => {
          const a = el.querySelector('select.map-kind').getBoundingClientRect();
          const b = el.querySelector('.mapboxgl-ctrl-top-right').getBoundingClientRect();
          return a.right > b.left && a.top < b.bottom;
        });
        assert.equal(clash, false, `${module}: the look menu covers the zoom buttons`);
        assert.doesNotMatch(offline.credits, /OpenStreetMap|Sentinel/);
        assert.equal(await page.$('#map-notice'), null, 'a notice while the free sources answer');
      }
      // The page itself asked nothing but the local server.
      assert.ok(seen.includes('/openfreemap/planet'), seen.join('\n'));
    });
  });
}

// The harness points the free sources at a closed port: the default look
// gives way to the offline map, and one notice says why, in the
// interface's language, whichever modules draw a map afterwards.
export async function mapNotice() {
  for (const [lang, want] of [['en', /Free map not usable.*OpenFreeMap.*cannot be reached.*offline map/], ['de', /Freie Karte nicht nutzbar.*OpenFreeMap.*nicht erreichbar.*Offline-Karte/]]) {
    await withStudio({ settings: { language: lang } }, async ({ page }) => {
      await loadSample(page);
      await page.waitForSelector('#map-notice', { timeout: 20000 });
      assert.match(await page.$eval('#map-notice', (e) => e.textContent), want);
      // The live view's badge names the offline map and tells why.
      const badge = await page.$eval('#module-animator .stage-badge', (e) => ({ hidden: e.hidden, title: e.title }));
      assert.equal(badge.hidden, false);
      assert.match(badge.title, want);
      if (lang === 'en') await page.screenshot({ path: path.join(shotsDir(), 'map-notice-en.png') });
      for (const m of ['tourmap', 'geotagger']) {
        await page.click(`#tab-${m}`);
        if (MAPS[m]) await waitMapReady(page, MAPS[m]);
        else await page.waitForFunction(() => !!document.querySelector('#module-tourmap iframe.preview-frame:not(.loading)'), { timeout: 60000 });
      }
      assert.equal(await page.$$eval('.notice', (n) => n.filter((e) => e.id === 'map-notice').length), 1);
      // Closed, the same reason is not told again.
      await page.click('#map-notice .icon-btn');
      await page.click('#tab-inspector');
      await waitMapReady(page, MAPS.inspector);
      await page.click('#tab-animator');
      await page.select(`${MAPS.inspector} select.map-kind`, 'streets').catch(() => {});
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(await page.$('#map-notice'), null, 'the closed notice came back');
    });
  }
}
