// The tool modules in the real browser against the real bridge: the
// geotagger on photos made here, the inspector on a small track, the route
// builder with a flight arc. No network: no token is set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withStudio, until, sleep } from './harness.mjs';

// The map of each tool module.
export const MAPS = { geotagger: '#gt-map', inspector: '#gi-map', routes: '#rb-map' };

export function shotsDir() {
  const out = process.env.LT_UI_SHOTS || path.join(process.cwd(), 'ui-screenshots');
  fs.mkdirSync(out, { recursive: true });
  return out;
}

function run(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A straight track east along 47° N, one point a minute from 09:00 to
// 12:00 UTC: the longitude tells the minute (11.000 + 0.001 per minute).
export function writeTrack(file, { minutes = 180, name = 'Uhrentest' } = {}) {
  const pts = [];
  for (let i = 0; i <= minutes; i++) {
    const t = new Date(Date.UTC(2024, 5, 1, 9, i, 0)).toISOString().replace('.000Z', 'Z');
    pts.push(`<trkpt lat="47.000000" lon="${(11 + i * 0.001).toFixed(6)}"><ele>${500 + i}</ele><time>${t}</time></trkpt>`);
  }
  fs.writeFileSync(file, `<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>${name}</name><trkseg>\n${pts.join('\n')}\n</trkseg></trk></gpx>\n`);
}

export const lonAt = (hh, mm) => 11 + ((hh - 9) * 60 + mm) * 0.001;

// JPEGs with local capture times on 1 June 2024: [[name, 'hh:mm:ss']].
function makeJpegs(dir, shots) {
  fs.mkdirSync(dir, { recursive: true });
  const base = path.join(dir, '.base.jpg');
  run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=320x240', '-frames:v', '1', base]);
  for (const [name, time] of shots) {
    fs.copyFileSync(base, path.join(dir, name));
    run('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=2024:06:01 ${time}`, path.join(dir, name)]);
  }
  return base;
}

// JPEGs and one HEIC with local capture times, one MP4 with its UTC time.
function makePhotos(dir) {
  const base = makeJpegs(dir, [['IMG_0001.jpg', '10:10:00'], ['IMG_0002.jpg', '10:20:00'], ['IMG_0003.jpg', '10:30:00']]);
  const heic = path.join(dir, 'IMG_0004.heic');
  run('heif-enc', ['-q', '50', base, '-o', heic]);
  run('exiftool', ['-q', '-overwrite_original', '-DateTimeOriginal=2024:06:01 10:40:00', heic]);
  run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=160x120:d=1', '-metadata', 'creation_time=2024-06-01T10:50:00Z',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(dir, 'VID_0005.mp4')]);
  fs.rmSync(base);
}

function exifJson(file) {
  return JSON.parse(run('exiftool', ['-json', '-n', '-GPSLatitude', '-GPSLongitude', '-GPSCoordinates', '-DateTimeOriginal', file]))[0];
}

async function itemsOf(page) {
  return page.$$eval('#gt-photos .photo-item', (els) => els.map((e) => ({
    name: e.querySelector('.pname').textContent, cls: e.className, thumb: !!e.querySelector('img.pthumb'),
    lon: e.dataset.lon === undefined ? null : Number(e.dataset.lon),
  })));
}

// Clicks the map of `selector` at a geographic position.
export async function clickMapAt(page, selector, lon, lat) {
  const pt = await page.$eval(selector, (el, ll) => {
    const p = el.lumotrekMap.project(ll);
    const r = el.getBoundingClientRect();
    return { x: r.left + p.x, y: r.top + p.y };
  }, [lon, lat]);
  await page.mouse.click(pt.x, pt.y);
}

export async function waitMapReady(page, selector) {
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return !!(el && el.lumotrekMap && el.lumotrekMap.loaded() && el.lumotrekMap.isStyleLoaded());
  }, { timeout: 30000 }, selector);
}

// These photos' cameras ran on UTC: the zone is chosen by hand, not found
// from the track's place (the zone case tests that).
const CAMERA_ON_UTC = { geotagger: { tz_auto: false, tz_offset_minutes: 0 } };

export async function geotagger() {
  await withStudio({ settings: CAMERA_ON_UTC }, async ({ page, root, support }) => {
    const photos = path.join(root, 'Reise', 'Fotos');
    makePhotos(photos);
    const gpx = path.join(root, 'Reise', 'uhr.gpx');
    writeTrack(gpx);

    await page.click('#tab-geotagger');
    await page.waitForSelector('#gt-folder');
    await page.$eval('#gt-folder', (el, v) => { el.value = v; }, photos);
    await page.click('#gt-add-folder');

    // Every preview arrives, the video's and the HEIC's included.
    await until(async () => {
      const items = await itemsOf(page);
      return items.length === 5 && items.every((i) => i.thumb);
    }, 'five previews', 60000);
    const badges = await page.$$eval('#gt-photos .photo-item', (els) => Object.fromEntries(els.map((e) => [e.querySelector('.pname').textContent, [...e.querySelectorAll('.badge')].map((b) => b.textContent)])));
    assert.ok(badges['VID_0005.mp4'].includes('Video'), JSON.stringify(badges));

    // A track beside the photo folder is offered; taking it places them.
    await page.waitForSelector('.gt-suggest:not([hidden]) .btn');
    assert.match(await page.$eval('.gt-suggest', (e) => e.textContent), /uhr\.gpx/);
    await page.click('.gt-suggest .btn');
    await until(async () => (await itemsOf(page)).filter((i) => /placed/.test(i.cls)).length === 5, 'five placed');
    const before = Object.fromEntries((await itemsOf(page)).map((i) => [i.name, i.lon]));
    assert.ok(Math.abs(before['IMG_0001.jpg'] - lonAt(10, 10)) < 1e-6, JSON.stringify(before));
    assert.ok(Math.abs(before['VID_0005.mp4'] - lonAt(10, 50)) < 1e-6, JSON.stringify(before));
    await waitMapReady(page, '#gt-map');
    assert.equal(await page.$$eval('#gt-map .photo-pin', (p) => p.length), 5);

    // The camera ran an hour behind: +1 h moves every match an hour on.
    await page.$eval('#gt-offset', (el) => { el.value = '+1:00:00'; el.dispatchEvent(new Event('change', { bubbles: true })); });
    await until(async () => Math.abs((await itemsOf(page)).find((i) => i.name === 'IMG_0001.jpg').lon - lonAt(11, 10)) < 1e-6, 'matches an hour later');
    const after = Object.fromEntries((await itemsOf(page)).map((i) => [i.name, i.lon]));
    assert.ok(Math.abs(after['IMG_0004.heic'] - lonAt(11, 40)) < 1e-6, JSON.stringify(after));

    // "Find my offset": IMG_0003 (10:30 on the camera) was taken at the
    // 11:30 spot, which gives the same hour.
    await page.$$eval('#gt-photos .photo-item', (els) => els.find((e) => e.querySelector('.pname').textContent === 'IMG_0003.jpg').click());
    await page.click('#gt-find-offset');
    await page.$eval('#gt-map', (el, ll) => el.lumotrekMap.jumpTo({ center: ll, zoom: 15 }), [lonAt(11, 30), 47]);
    await sleep(300);
    // Just south of the line: the photo's own pin stands above it.
    await clickMapAt(page, '#gt-map', lonAt(11, 30), 46.9998);
    // The reference belongs to the photos' camera group, which shows it.
    await page.waitForFunction(() => /IMG_0003\.jpg: \+1h$/.test((document.querySelector('#gt-groups .gt-group-drift') || {}).textContent || ''));
    assert.equal(await page.$eval('#gt-offset', (e) => e.value), '+1:00:00');

    // IMG_0002 is placed by hand at 11:45 on the track.
    await page.$$eval('#gt-photos .photo-item', (els) => els.find((e) => e.querySelector('.pname').textContent === 'IMG_0002.jpg').click());
    await page.click('#gt-place');
    await page.waitForSelector('.map-hint:not([hidden])');
    await page.$eval('#gt-map', (el, ll) => el.lumotrekMap.jumpTo({ center: ll, zoom: 15 }), [lonAt(11, 45), 47]);
    await sleep(300);
    await clickMapAt(page, '#gt-map', lonAt(11, 45), 47.0002);
    await until(async () => /manual/.test((await itemsOf(page)).find((i) => i.name === 'IMG_0002.jpg').cls), 'placed by hand');
    const hand = (await itemsOf(page)).find((i) => i.name === 'IMG_0002.jpg');
    assert.ok(Math.abs(hand.lon - lonAt(11, 45)) < 0.0002, `hand placement at ${hand.lon}`);

    // Hand-placed photos take the track's time: only that photo's capture
    // time may change, which shows the write got it as placed by hand.
    await page.click('#gt-set-time-from-track');
    await page.screenshot({ path: path.join(shotsDir(), 'geotagger-placed-en-1100x720.png') });
    await page.click('#gt-write');
    await page.waitForSelector('#gt-writebar[data-state="done"]', { timeout: 60000 });
    assert.match(await page.$eval('#gt-job-text', (e) => e.textContent), /5 of 5/);
    await page.waitForSelector('#gt-backup');
    const backups = fs.readdirSync(path.join(support, '_backups_photos')).filter((f) => f.endsWith('.zip'));
    assert.equal(backups.length, 1, `backups: ${backups}`);
    assert.ok(fs.statSync(path.join(support, '_backups_photos', backups[0])).size > 1000);
    await page.screenshot({ path: path.join(shotsDir(), 'geotagger-written-en-1100x720.png') });

    const expect = { 'IMG_0001.jpg': lonAt(11, 10), 'IMG_0002.jpg': lonAt(11, 45), 'IMG_0003.jpg': lonAt(11, 30), 'IMG_0004.heic': lonAt(11, 40) };
    for (const [name, lon] of Object.entries(expect)) {
      const e = exifJson(path.join(photos, name));
      assert.ok(Math.abs(e.GPSLongitude - lon) < 0.0002 && Math.abs(e.GPSLatitude - 47) < 0.0003, `${name}: ${JSON.stringify(e)}`);
    }
    const video = exifJson(path.join(photos, 'VID_0005.mp4'));
    assert.ok(video.GPSCoordinates || video.GPSLatitude, `video position: ${JSON.stringify(video)}`);
    assert.equal(exifJson(path.join(photos, 'IMG_0001.jpg')).DateTimeOriginal, '2024:06:01 10:10:00');
    assert.notEqual(exifJson(path.join(photos, 'IMG_0002.jpg')).DateTimeOriginal, '2024:06:01 10:20:00');
  });
}

// Deleting a range drops exactly its points from the saved copy; the
// figures follow the edit.
export async function inspector() {
  await withStudio({}, async ({ page, root }) => {
    const gpx = path.join(root, 'Tour 3.gpx');
    writeTrack(gpx, { minutes: 120 });
    await page.waitForSelector('#btn-sample');
    await page.evaluate((p) => window.__studio.loadTrack(p), gpx);
    await page.click('#tab-inspector');
    await waitMapReady(page, '#gi-map');
    const pointsShown = () => page.$$eval('#gi-stats .stat', (s) => s.map((x) => x.textContent).find((x) => /Points/.test(x)));
    await until(async () => /121/.test(await pointsShown() || ''), 'all 121 points');

    // Hovering the profile shows the point on the map, hovering the map
    // line shows it in the profile.
    const box = await (await page.$('#gi-profile .profile-svg')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
    await until(() => page.$eval('#gi-map', (el) => {
      const f = el.lumotrekMap.getSource('gi-hover')._data.features;
      return f.length === 1 && Math.abs(f[0].geometry.coordinates[0] - 11.06) < 0.0015;
    }), 'hover point on the map');
    await page.mouse.move(box.x + 5, box.y - 200);
    const pt = await page.$eval('#gi-map', (el, ll) => { const p = el.lumotrekMap.project(ll); const r = el.getBoundingClientRect(); return { x: r.left + p.x, y: r.top + p.y }; }, [lonAt(9, 90), 47]);
    await page.mouse.move(pt.x, pt.y + 2);
    await until(() => page.$eval('#gi-readout', (e) => /^6[.,]\d km/.test(e.textContent)), 'hover point in the profile');

    // Drag across the middle of the profile.
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.3, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.45, y, { steps: 5 });
    await page.mouse.move(box.x + box.width * 0.6, y, { steps: 5 });
    await page.mouse.up();
    const n = Number(await page.$eval('#gi-sel-info', (e) => e.dataset.count));
    assert.ok(n > 20 && n < 60, `selected ${n}`);
    await waitMapReady(page, '#gi-map');
    await page.screenshot({ path: path.join(shotsDir(), 'inspector-selection-en-1100x720.png') });
    await page.click('#gi-delete');
    await until(async () => new RegExp(String(121 - n)).test(await pointsShown()), 'figures after the delete');
    // The deleted stretch leaves a jump that shows as a gap.
    assert.equal(await page.$$eval('#gi-gaps .gap-item', (g) => g.length), 1);

    await page.click('#gi-save');
    await page.waitForFunction(() => /Tour 3_geheilt\.gpx/.test(document.getElementById('gi-save-text').textContent));
    const saved = fs.readFileSync(path.join(root, 'Tour 3_geheilt.gpx'), 'utf8');
    assert.equal((saved.match(/<trkpt /g) || []).length, 121 - n);
    assert.match(saved, /<time>2024-06-01T09:00:00/);
    assert.equal(fs.readFileSync(gpx, 'utf8').match(/<trkpt /g).length, 121, 'the source stays as it was');
  });
}

// Without a token: the tools say what needs one and lead to the help; the
// flight arc is computed, written as a track and opened in the route video.
export async function routes() {
  await withStudio({}, async ({ page, support }) => {
    await page.waitForSelector('#btn-sample');
    await page.click('#tab-routes');
    await waitMapReady(page, '#rb-map');
    assert.equal(await page.$eval('#rb-mode', (e) => e.value), 'arc');
    await page.select('#rb-mode', 'road');
    assert.equal(await page.$eval('#rb-compute', (e) => e.disabled), true);
    await page.waitForSelector('#module-routes .token-note .link-btn');
    await page.click('#module-routes .token-note .link-btn');
    await page.waitForSelector('.modal');
    await page.keyboard.press('Escape');
    await until(async () => !(await page.$('.modal')), 'help closed');
    await page.select('#rb-mode', 'arc');

    // Places typed as coordinates, and one clicked on the map.
    for (const q of ['48.1374, 11.5755', '52.5200, 13.4050']) {
      await page.$eval('#rb-search', (el, v) => { el.value = v; }, q);
      await page.click('#rb-find');
    }
    await page.$eval('#rb-map', (el) => el.lumotrekMap.jumpTo({ center: [10, 50], zoom: 5 }));
    await clickMapAt(page, '#rb-map', 9.99, 53.55);
    await until(async () => (await page.$$("#rb-stops .stop-item")).length === 3, "three places: " + await page.$eval("#rb-stops", (e) => e.textContent), 5000);
    // The clicked place becomes the first stop between start and destination.
    await page.click('#rb-stops .stop-item[data-index="2"] button[aria-label="Earlier"]');
    const names = await page.$$eval('#rb-stops .stop-name', (s) => s.map((x) => x.title));
    assert.match(names[1], /^53\.55/);
    await page.$eval('#rb-name', (el) => { el.value = 'München → Berlin'; el.dispatchEvent(new Event('change')); });

    await page.click('#rb-compute');
    await page.waitForSelector('#rb-open:not([hidden])', { timeout: 20000 });
    const text = await page.$eval('#rb-result', (e) => e.textContent);
    const km = Number(text.match(/([\d,.]+) km/)[1].replace(',', ''));
    // München → Hamburg → Berlin is 867 km on great circles.
    assert.ok(km > 860 && km < 950, text);
    const files = fs.readdirSync(path.join(support, 'routes'));
    assert.equal(files.length, 1);
    assert.match(files[0], /^München___Berlin_arc_[0-9a-f]{10}\.gpx$/);
    await sleep(500);
    await page.screenshot({ path: path.join(shotsDir(), 'routes-arc-en-1100x720.png') });

    await page.click('#rb-open');
    await page.waitForSelector('#tab-animator[aria-selected="true"]', { timeout: 20000 });
    await until(() => page.$eval('#track-name', (e) => e.textContent === 'München → Berlin'), 'route opened');
    await page.waitForFunction(() => {
      const f = document.querySelector('#module-animator iframe.preview-frame:not(.loading)');
      return !!(f && f.contentWindow && f.contentWindow.isReady && f.contentWindow.isReady());
    }, { timeout: 60000 });
  });
}

// The geotagger edition shows that one module under its own name.
export async function edition() {
  process.env.LT_EDITION = 'geotagger';
  try {
    await withStudio({ settings: { active_module: 'animator' } }, async ({ page }) => {
      await page.waitForSelector('#module-geotagger:not([hidden])');
      assert.deepEqual(await page.$$eval('.module-tab', (b) => b.map((x) => x.dataset.module)), ['geotagger']);
      assert.equal(await page.$$eval('.module', (m) => m.length), 1);
      assert.equal(await page.title(), 'Lumotrek Geotagger');
      assert.equal(await page.$eval('.brand-name', (e) => e.textContent), 'Lumotrek Geotagger');
      await waitMapReady(page, '#gt-map');
    });
  } finally {
    delete process.env.LT_EDITION;
  }
}

// A stand-in for the Mapbox web services on loopback: one place for any
// search, and a route that bends north between its two ends.
async function fakeServices(fn) {
  const http = await import('node:http');
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    seen.push(url.pathname);
    let body = { message: 'not found' };
    let status = 404;
    if (url.pathname.startsWith('/geocoding/v5/mapbox.places/')) {
      status = 200;
      body = { features: [{ place_name: 'Innsbruck, Tirol, Österreich', text: 'Innsbruck', center: [11.39, 47.26] }] };
    } else if (url.pathname.startsWith('/directions/v5/mapbox/')) {
      const [a, b] = decodeURIComponent(url.pathname.split('/').pop()).split(';').map((c) => c.split(',').map(Number));
      status = 200;
      const mid = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2 + 0.002];
      body = { code: 'Ok', routes: [{ distance: 1234, duration: 600, geometry: { type: 'LineString', coordinates: [a, mid, b] } }] };
    }
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    await fn(`http://127.0.0.1:${server.address().port}`, seen);
  } finally {
    server.close();
  }
}

// With a token the services answer: a place found by name, a road route,
// a gap of a recorded track filled along the route with interpolated times.
export async function services() {
  await fakeServices(async (base, seen) => {
    const settings = { mapbox_token: 'pk.test_token_for_the_fake_services', mapbox_api_base: base, tool_map_style: 'offline' };
    await withStudio({ settings }, async ({ page, root }) => {
      await page.waitForSelector('#btn-sample');
      await page.click('#tab-routes');
      await waitMapReady(page, '#rb-map');
      assert.equal(await page.$eval('#rb-mode', (e) => e.value), 'road');
      assert.equal(await page.$$eval('#module-routes .token-note', (n) => n.length), 0);
      await page.$eval('#rb-search', (el) => { el.value = 'Innsbruck'; });
      await page.click('#rb-find');
      await page.waitForSelector('#rb-results:not([hidden]) .rb-result');
      await page.click('#rb-results .rb-result');
      await page.$eval('#rb-search', (el) => { el.value = '47.30, 11.50'; });
      await page.click('#rb-find');
      await page.select('#rb-profile', 'walking');
      await page.click('#rb-compute');
      await page.waitForSelector('#rb-open:not([hidden])', { timeout: 20000 });
      assert.match(await page.$eval('#rb-result', (e) => e.textContent), /1\.2 km · 10:00/);
      assert.ok(seen.some((p) => p.startsWith('/directions/v5/mapbox/walking/11.39,47.26;11.5,47.3')), seen.join('\n'));
      assert.equal(await page.$eval('#rb-stops .stop-name', (e) => e.textContent), 'Innsbruck, Tirol, Österreich');

      // A recording with twenty minutes missing.
      const gpx = path.join(root, 'luecke.gpx');
      writeTrack(gpx, { minutes: 60 });
      const text = fs.readFileSync(gpx, 'utf8').split('\n').filter((l) => !/T09:(2[1-9]|3\d):00Z/.test(l)).join('\n');
      fs.writeFileSync(gpx, text);
      await page.evaluate((p) => window.__studio.loadTrack(p), gpx);
      await page.click('#tab-inspector');
      await waitMapReady(page, '#gi-map');
      await page.waitForSelector('#gi-gaps .gap-item');
      // One gap routed on its own, then undone; then all gaps at once.
      const before = seen.length;
      await page.click('#gi-gaps .gap-route');
      await until(() => page.$eval('#gi-gaps', (e) => /No gaps/.test(e.textContent)), 'single gap routed');
      assert.ok(seen.slice(before).some((p) => p.startsWith('/directions/v5/mapbox/walking/')), seen.slice(before).join('\n'));
      await page.click('#gi-undo');
      await page.waitForSelector('#gi-gaps .gap-item');
      await page.click('#gi-fill-route');
      await until(() => page.$eval('#gi-gaps', (e) => /No gaps/.test(e.textContent)), 'gap filled');
      await page.click('#gi-save');
      await page.waitForFunction(() => /luecke_geheilt\.gpx/.test(document.getElementById('gi-save-text').textContent));
      const saved = fs.readFileSync(path.join(root, 'luecke_geheilt.gpx'), 'utf8');
      // The 1.5 km gap is filled about every 25 m.
      const n = (saved.match(/<trkpt /g) || []).length;
      assert.ok(n > 42 + 50 && n < 42 + 80, `${n} points`);
      // The route's middle point lies halfway in distance, so halfway in time.
      assert.match(saved, /<trkpt lat="47\.002[0-9]*" lon="11\.03[0-9]*">\s*<ele>530(\.0+)?<\/ele>\s*<time>2024-06-01T09:30:00/);
    });
  });
}

// Photos chosen in a browser arrive as copies in the drop folder; the
// write changes the copies, which are then exported under their names.
export async function geotaggerUploads() {
  await withStudio({ settings: CAMERA_ON_UTC }, async ({ page, root }) => {
    const cam = path.join(root, 'cam');
    // A file name that is markup stays text.
    const evil = '<img src=x onerror="window.__pwned=1">DSC_2.jpg';
    fs.rmSync(makeJpegs(cam, [['DSC_1.jpg', '10:10:00'], [evil, '10:20:00']]));
    const gpx = path.join(root, 'uhr.gpx');
    writeTrack(gpx);
    const out = path.join(root, 'out');
    fs.mkdirSync(out);
    await page.waitForSelector('#btn-sample');
    await page.evaluate((p) => window.__studio.loadTrack(p), gpx);
    await page.click('#tab-geotagger');
    const [chooser] = await Promise.all([page.waitForFileChooser(), page.click('#gt-add-files')]);
    await chooser.accept([path.join(cam, 'DSC_1.jpg'), path.join(cam, evil)]);
    await until(async () => (await itemsOf(page)).filter((i) => /placed/.test(i.cls)).length === 2, 'two placed');
    assert.deepEqual((await itemsOf(page)).map((i) => i.name).sort(), ['DSC_1.jpg', evil].sort());
    assert.equal(await page.$$eval('#gt-photos .pname img, #gt-map .photo-pin img:not([src^="data:"])', (x) => x.length), 0);
    await page.click('#gt-make-backup');
    await page.click('#gt-write');
    await page.waitForSelector('#gt-writebar[data-state="done"]', { timeout: 60000 });
    assert.equal(await page.$('#gt-backup'), null, 'no backup asked for');
    await page.click('#gt-export');
    await page.waitForSelector('#prompt-input');
    await page.$eval('#prompt-input', (el, v) => { el.value = v; }, out);
    await page.click('.modal .btn.primary');
    await until(() => fs.readdirSync(out).length === 2, 'two exported');
    assert.deepEqual(fs.readdirSync(out).sort(), ['DSC_1.jpg', evil].sort());
    assert.ok(Math.abs(exifJson(path.join(out, evil)).GPSLongitude - lonAt(10, 20)) < 1e-4);
    assert.equal(exifJson(path.join(cam, evil)).GPSLongitude, undefined, 'the chosen originals stay as they were');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
}
