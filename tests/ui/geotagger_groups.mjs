// The geotagger's cameras in the real browser against the real bridge:
// photos of two cameras (and one whose model name is markup) grouped by
// camera, a group's own time zone, two reference photos that measure a
// drifting clock, interpolation suggested for a sparse track, and the
// sidecar option stored.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withStudio, until, sleep } from './harness.mjs';
import { writeTrack, lonAt, clickMapAt, waitMapReady, shotsDir } from './tools.mjs';

const EVIL = '<img src=x onerror="window.__pwned=1">';

// JPEGs with camera and capture time, written by one exiftool run:
// [[name, make, model, 'hh:mm:ss' on 1 June 2024]].
function makeShots(dir, shots) {
  fs.mkdirSync(dir, { recursive: true });
  const base = path.join(dir, '.base.jpg');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=160x120', '-frames:v', '1', base]);
  const args = [];
  for (const [name, make, model, time] of shots) {
    fs.copyFileSync(base, path.join(dir, name));
    args.push('-overwrite_original', `-DateTimeOriginal=2024:06:01 ${time}`, `-Make=${make}`, `-Model=${model}`, path.join(dir, name), '-execute');
  }
  fs.writeFileSync(path.join(dir, '.args'), args.join('\n') + '\n');
  execFileSync('exiftool', ['-q', '-@', path.join(dir, '.args')]);
  fs.rmSync(base);
  fs.rmSync(path.join(dir, '.args'));
}

// Canon on local time at UTC+2; an Olympus 13 min behind that gains 240 s a
// day (10 s an hour), read at 09:30, 10:30 and 11:30 UTC.
const SHOTS = [
  ['A1.jpg', 'Canon', 'Canon EOS R5', '12:10:00'],
  ['A2.jpg', 'Canon', 'Canon EOS R5', '12:20:30'],
  ['B1.jpg', 'OLYMPUS CORPORATION', 'E-M1', '09:17:05'],
  ['B2.jpg', 'OLYMPUS CORPORATION', 'E-M1', '10:17:15'],
  ['B3.jpg', 'OLYMPUS CORPORATION', 'E-M1', '11:17:25'],
  ['X1.jpg', 'Evil', EVIL, '10:00:00'],
];

async function items(page) {
  return page.$$eval('#gt-photos .photo-item', (els) => Object.fromEntries(els.map((e) => [
    e.querySelector('.pname').textContent, e.dataset.lon === undefined ? null : Number(e.dataset.lon)])));
}

async function groupsShown(page) {
  return page.$$eval('#gt-groups .gt-group', (els) => els.map((e) => ({
    name: e.querySelector('.gt-group-name').textContent,
    count: e.querySelector('.gt-group-count').textContent,
    clock: e.querySelector('.gt-group-clock').textContent,
    drift: (e.querySelector('.gt-group-drift') || {}).textContent || '',
    key: e.dataset.key,
  })));
}

async function openGroup(page, name) {
  await page.$$eval('#gt-groups .gt-group', (els, n) => {
    const g = els.find((e) => e.querySelector('.gt-group-name').textContent === n);
    if (!g.querySelector('.gt-group-edit')) g.querySelector('.gt-group-head').click();
  }, name);
  await page.waitForFunction((n) => [...document.querySelectorAll('#gt-groups .gt-group')]
    .some((e) => e.querySelector('.gt-group-name').textContent === n && e.querySelector('.gt-group-edit')), {}, name);
}

async function selectPhoto(page, name) {
  await page.$$eval('#gt-photos .photo-item', (els, n) => els.find((e) => e.querySelector('.pname').textContent === n).click(), name);
}

// "Find my offset" for a photo, clicked where it was taken on the line.
async function placeReference(page, name, lon) {
  await selectPhoto(page, name);
  await page.click('#gt-find-offset');
  await page.$eval('#gt-map', (el, ll) => el.lumotrekMap.jumpTo({ center: ll, zoom: 19 }), [lon, 47]);
  await sleep(300);
  // Just south of the line (the photo's own pin stands above it); close in,
  // so a pixel is a fraction of a second along the line.
  await clickMapAt(page, '#gt-map', lon, 46.99998);
}

const near = (a, b, tol = 1e-6) => Math.abs(a - b) < tol;

// The track loaded, `shots` made in a folder and added to the geotagger.
async function addShots(page, root, shots) {
  const photos = path.join(root, 'Reise');
  makeShots(photos, shots);
  const gpx = path.join(root, 'uhr.gpx');
  writeTrack(gpx);
  await page.waitForSelector('#btn-sample');
  await page.evaluate((p) => window.__studio.loadTrack(p), gpx);
  await page.click('#tab-geotagger');
  await page.waitForSelector('#gt-folder');
  // The generated cameras' clocks run in UTC; the automatic zone would
  // take the track's place (UTC+2 in June).
  await page.select('#gt-tz', '0');
  await page.$eval('#gt-folder', (el, v) => { el.value = v; }, photos);
  await page.click('#gt-add-folder');
  return photos;
}

export async function geotaggerGroups() {
  await withStudio({}, async ({ page, root, call }) => {
    await addShots(page, root, SHOTS);

    // Three groups in the order of their first photo, the markup shown as text.
    await until(async () => (await groupsShown(page)).length === 3, 'three camera groups', 60000);
    const shown = await groupsShown(page);
    assert.deepEqual(shown.map((g) => [g.name, g.count]), [['Canon EOS R5', '2 photos'], ['OLYMPUS CORPORATION E-M1', '3 photos'], [`Evil ${EVIL}`, '1 photo']]);
    assert.equal(await page.$$eval('#gt-groups img', (x) => x.length), 0);
    // A track with a point a minute: interpolation is suggested.
    await page.waitForSelector('#gt-interp-suggest:not([hidden])');
    assert.match(await page.$eval('#gt-interp-suggest', (e) => e.textContent), /every 60 s/);

    // The Canon's own zone: UTC+2 for it alone.
    await openGroup(page, 'Canon EOS R5');
    await page.$$eval('#gt-groups .gt-group', (els) => {
      const sel = els.find((e) => e.querySelector('.gt-group-name').textContent === 'Canon EOS R5').querySelector('.gt-group-tz');
      sel.value = '120';
      sel.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await until(async () => near((await items(page))['A1.jpg'], lonAt(10, 10)), 'Canon photos at UTC+2');
    assert.ok(near((await items(page))['A2.jpg'], lonAt(10, 20)), 'nearest point, the earlier on a tie');
    assert.ok(near((await items(page))['X1.jpg'], lonAt(10, 0)), 'the other groups keep the defaults');

    // Two references of the drifting camera: the clock gains 239 s a day
    // and the photo between them lands on its true time.
    await waitMapReady(page, '#gt-map');
    await placeReference(page, 'B1.jpg', lonAt(9, 30));
    await until(async () => /B1\.jpg: \+12m 5\ds$/.test((await groupsShown(page))[1].drift), 'one reference: its offset');
    await placeReference(page, 'B3.jpg', lonAt(11, 30));
    await until(async () => /^Clock gains 2[34]\d\.\d s a day · 2 references$/.test((await groupsShown(page))[1].drift), 'the drift of two references');
    // Within 2 s of 10:30 (a minute is 0.001° here).
    await until(async () => near((await items(page))['B2.jpg'], lonAt(10, 30), 0.00004), 'B2 at 10:30');
    await openGroup(page, 'OLYMPUS CORPORATION E-M1');
    const refs = await page.$$eval('#gt-groups .gt-ref', (els) => els.map((e) => [e.querySelector('.gt-ref-name').textContent, e.querySelector('.gt-ref-res').textContent]));
    assert.deepEqual(refs.map((r) => r[0]), ['B1.jpg', 'B3.jpg']);
    for (const [, res] of refs) assert.match(res, /^[+±−]0\.0 s$/);
    // The offset of a group with references is theirs, not to be typed.
    assert.equal(await page.$$eval('#gt-groups .gt-group-offset', (els) => els.filter((e) => e.disabled).length), 1);
    await page.screenshot({ path: path.join(shotsDir(), 'geotagger-groups-en-1100x720.png') });

    // Interpolated: A2 (10:20:30) halfway between the minutes.
    await page.click('#gt-interpolate');
    await until(async () => near((await items(page))['A2.jpg'], lonAt(10, 20) + 0.0005), 'A2 interpolated');
    assert.equal(await page.$eval('#gt-interp-suggest', (e) => e.hidden), true);

    // A removed reference gives the group its single offset back.
    await page.$$eval('#gt-groups .gt-ref', (els) => els.find((e) => e.querySelector('.gt-ref-name').textContent === 'B3.jpg').querySelector('.gt-ref-remove').click());
    await until(async () => /B1\.jpg: \+12m 5\ds$/.test((await groupsShown(page))[1].drift), 'back to one reference');
    await until(async () => near((await items(page))['B3.jpg'], lonAt(11, 30) + 0.001 / 3, 0.00004), 'B3 with the constant offset, 20 s late');

    // The Canon back on the defaults.
    await page.$$eval('#gt-groups .gt-group-reset', (els) => els.find((e) => !e.hidden).click());
    // 12:10 on UTC: past the end of the track, on its last point.
    await until(async () => near((await items(page))['A1.jpg'], lonAt(12, 0)), 'Canon on the default zone');

    // The toasts of the references may still cover the foot of the panel.
  await page.$eval('#gt-raw-sidecar', (e) => e.click());
    await until(async () => (await call('settings_get')).geotagger.raw_sidecar === true, 'sidecar option stored');
    const stored = (await call('settings_get')).geotagger;
    assert.equal(stored.interpolate, true);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  // The German labels are the longest: the panel at the smallest window.
  await withStudio({ settings: { language: 'de' } }, async ({ page, root }) => {
    await addShots(page, root, SHOTS.slice(0, 4));
    await until(async () => (await groupsShown(page)).length === 2, 'two camera groups', 60000);
    await openGroup(page, 'OLYMPUS CORPORATION E-M1');
    await waitMapReady(page, '#gt-map');
    await placeReference(page, 'B1.jpg', lonAt(9, 30));
    await until(async () => /Versatz aus B1\.jpg/.test((await groupsShown(page))[1].drift), 'reference shown');
    await page.$eval('#gt-groups-box', (e) => e.scrollIntoView());
    await sleep(300);
    await page.screenshot({ path: path.join(shotsDir(), 'geotagger-groups-de-1100x720.png') });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight);
    assert.equal(overflow, false);
  });
}
