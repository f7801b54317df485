// The studio as a new user meets it, in the real browser against the real
// bridge: switches that take every click, a shell that fits small windows,
// figures that agree with the command line, the camera's time zone found
// by itself, downloads in a browser, and the render's remaining time.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withStudio, loadSample, waitForPreview, openGroup, setNumber, until, sleep, SOURCE_DIR } from './harness.mjs';
import { MAPS, waitMapReady, writeTrack, lonAt, shotsDir } from './tools.mjs';

export const MODULE_IDS = ['animator', 'tourmap', 'heightanim', 'geotagger', 'inspector', 'routes'];

// Waits until a module shows what it draws (its preview page or its map).
export async function waitModule(page, m) {
  if (MAPS[m]) await waitMapReady(page, MAPS[m]);
  else if (m === 'heightanim') {
    await page.waitForFunction(() => {
      const f = document.querySelector('#module-heightanim iframe.preview-frame:not(.loading)');
      return !!(f && f.contentWindow._ready);
    }, { timeout: 30000 });
  } else await waitForPreview(page, m);
}

// Every switch of the video modules, clicked as a user clicks: on its
// middle, on its knob and on its label. Each click must turn it.
export async function switches() {
  await withStudio({ viewport: { width: 1366, height: 900 } }, async ({ page }) => {
    await loadSample(page);
    let clicked = 0;
    for (const m of ['animator', 'tourmap', 'heightanim']) {
      await page.click(`#tab-${m}`);
      await page.$$eval(`#module-${m} .group`, (gs) => gs.forEach((g) => { if (!g.classList.contains('open')) g.querySelector('.group-head').click(); }));
      const keys = await page.$$eval(`#module-${m} .ctl-row.kind-toggle`, (rows) => rows.map((r) => r.dataset.key));
      assert.ok(keys.length >= 4, `${m}: ${keys}`);
      for (const key of keys) {
        const row = `#module-${m} .ctl-row.kind-toggle[data-key="${key}"]`;
        if (await page.$eval(row, (r) => r.classList.contains('disabled') || r.hidden)) continue;
        const state = () => page.$eval(`${row} input`, (e) => e.checked);
        // Centre, knob, label, and the centre again: the switch ends as it began.
        for (const where of ['centre', 'knob', 'label', 'centre']) {
          const before = await state();
          await page.$eval(row, (r) => r.scrollIntoView({ block: 'center' }));
          const box = await (await page.$(where === 'label' ? `${row} .ctl-label` : `${row} .switch`)).boundingBox();
          // The knob is 14 px wide, 2 px in from the left; on, it moves 14 px right.
          const x = where === 'knob' ? box.x + 2 + 7 + (before ? 14 : 0) : box.x + box.width / 2;
          await page.mouse.click(x, box.y + box.height / 2);
          await until(async () => (await state()) !== before, `${m} ${key}: a click on its ${where}`, 3000, 50);
          const stored = await page.evaluate((mod, k) => {
            const s = window.__studio.state;
            return ((s.project || s.settings)[mod] || {})[k];
          }, m, key);
          assert.equal(stored, !before, `${m} ${key} stored after a click on its ${where}`);
          clicked++;
        }
      }
    }
    console.log(`switches: ${clicked} clicks`);
  });
}

// The elements of the shell that must be wholly on the screen: the top
// bar's, the panel heads', the bars' and the tool bars' controls, and the
// panel's scroll area itself (what it holds is reached by scrolling).
async function clippedElements(page) {
  return page.evaluate(() => {
    const out = [];
    const W = innerWidth, H = innerHeight;
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const selector = '.topbar :is(button, select, input, [role=tab]), .module:not([hidden]) :is(.side-head, .renderbar, .tool-bar, .transport, .stage-tools) :is(button, select, input), .module:not([hidden]) .side-scroll, .module:not([hidden]) .stage-wrap, .module:not([hidden]) .tool-stage';
    for (const el of document.querySelectorAll(selector)) {
      if (!visible(el) || el.closest('[hidden]')) continue;
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5 || r.width < 4 || r.height < 4) {
        out.push(`${el.id || el.className || el.tagName} ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)}`);
      }
    }
    if (document.documentElement.scrollWidth > W || document.documentElement.scrollHeight > H) out.push('the page scrolls');
    return out;
  });
}

// The shell fits down to 1024 × 600 in both languages; module names show at
// 1366 px; toasts cover no control; the keyframe time reads as typed.
export async function layout() {
  for (const lang of ['en', 'de']) {
    await withStudio({ viewport: { width: 1366, height: 768 }, settings: { language: lang } }, async ({ page }) => {
      await loadSample(page);
      const hidden = await page.$$eval('.module-tab .tab-label', (ls) => ls.filter((l) => getComputedStyle(l).display === 'none').map((l) => l.textContent));
      assert.deepEqual(hidden, [], `${lang}: module names hidden at 1366 px`);
      // Narrow, the names of the other tabs give way, never the buttons.
      await page.setViewport({ width: 1024, height: 600 });
      await until(() => page.$eval('.topbar', (b) => b.classList.contains('compact')), `${lang}: compact tabs at 1024 px`, 5000);
      for (const m of MODULE_IDS) {
        await page.click(`#tab-${m}`);
        await waitModule(page, m);
        await sleep(300);
        assert.deepEqual(await clippedElements(page), [], `${lang} ${m} at 1024×600`);
      }
      await page.screenshot({ path: path.join(shotsDir(), `layout-routes-${lang}-1024x600.png`) });
    });
  }

  await withStudio({ viewport: { width: 1024, height: 600 } }, async ({ page }) => {
    await loadSample(page);
    // A toast lies over the stage, clear of the panel, the bars and the timeline.
    await page.evaluate(async () => { (await import(new URL('frame/modal.js', location.href).href)).toast('A message long enough to need some room on the screen', 'ok', 8000); });
    const overlaps = await page.evaluate(() => {
      const t = document.querySelector('.toast').getBoundingClientRect();
      const hit = (sel) => [...document.querySelectorAll(sel)].filter((e) => e.getClientRects().length && !e.closest('[hidden]')).some((e) => {
        const r = e.getBoundingClientRect();
        return !(r.right <= t.left || r.left >= t.right || r.bottom <= t.top || r.top >= t.bottom);
      });
      return ['.topbar', '#module-animator .side', '#module-animator .renderbar', '#module-animator .timeline'].filter(hit);
    });
    assert.deepEqual(overlaps, [], 'the toast covers controls');

    // A keyframe one frame on: its time reads 0.03, not 0.0333…
    await page.focus('body');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.click('.tl-label .add[data-lane="pitch"]');
    await page.waitForSelector('#kf-time');
    assert.equal(await page.$eval('#kf-time', (e) => e.value), '0.03');

    // The elevation video: its own name for the drawing time, and the
    // scrubber runs over the whole video, hold included (12 + 2 s).
    await page.click('#tab-heightanim');
    await waitModule(page, 'heightanim');
    const label = await page.$eval('#module-heightanim .ctl-row[data-key="duration_s"] .ctl-label', (e) => e.textContent);
    assert.doesNotMatch(label, /Flight/);
    await page.keyboard.press('End');
    await until(() => page.$eval('#module-heightanim .tl-time', (e) => e.textContent === '0:14.00 / 0:14.00'), 'scrubber over 14 s');
    // Round steps on the chart's elevation axis.
    const ticks = await page.evaluate(() => {
      const w = document.querySelector('#module-heightanim iframe.preview-frame:not(.loading)').contentWindow;
      return [...w.document.querySelectorAll('.ylabel')].map((e) => parseFloat(e.textContent));
    });
    assert.ok(ticks.length >= 3 && ticks.every((v) => v % 100 === 0), `elevation ticks ${ticks}`);
  });
}

// The inspector's figures are those of `lumotrek info` for the same track
// (they once disagreed: 995 m of ascent against 657 m).
export async function figures() {
  await withStudio({}, async ({ page, root }) => {
    await loadSample(page);
    const sample = await page.evaluate(() => window.__studio.state.track.gpx_path);
    const env = { ...process.env, HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'info-data') };
    const info = JSON.parse(execFileSync(process.env.LT_LUMOTREK, ['info', sample, '--json'], { encoding: 'utf8', env }));
    await page.click('#tab-inspector');
    await waitModule(page, 'inspector');
    await page.waitForSelector('#gi-stats[data-points]');
    const shown = await page.$$eval('#gi-stats .stat', (s) => Object.fromEntries(s.map((x) => [x.querySelector('dt').textContent, x.querySelector('dd').textContent])));
    const n = (v, d = 0) => new Intl.NumberFormat('en', { minimumFractionDigits: d, maximumFractionDigits: d }).format(v);
    const hms = (s) => { s = Math.floor(s); const p = (x) => String(x).padStart(2, '0'); return `${Math.floor(s / 3600)}:${p(Math.floor(s / 60) % 60)}:${p(s % 60)}`; };
    assert.deepEqual(shown, {
      Distance: `${n(info.distance_m / 1000, 1)} km`,
      'Duration (total)': hms(info.duration_s),
      'Moving time': hms(info.moving_time_s),
      'Avg. speed': `${n(info.distance_m / 1000 / (info.moving_time_s / 3600), 1)} km/h`,
      'Max. speed': `${n(info.max_speed_kmh, 1)} km/h`,
      Ascent: `${n(info.ascent_m)} m`,
      Descent: `${n(info.descent_m)} m`,
      Elevation: `${n(info.ele_min)} – ${n(info.ele_max)} m`,
      Points: n(info.n_points),
    });
    // The header says its time is the whole duration.
    assert.match(await page.$eval('.track-figures', (e) => e.textContent), new RegExp(`${hms(info.duration_s)} total`));
  });
}

// JPEGs taken on 1 June 2024: [[name, 'hh:mm:ss', offset tag or '']].
function makeShots(dir, shots) {
  fs.mkdirSync(dir, { recursive: true });
  const base = path.join(dir, '.base.jpg');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=160x120', '-frames:v', '1', base]);
  for (const [name, time, offset] of shots) {
    const file = path.join(dir, name);
    fs.copyFileSync(base, file);
    execFileSync('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=2024:06:01 ${time}`, ...(offset ? [`-OffsetTimeOriginal=${offset}`] : []), file]);
  }
  fs.rmSync(base);
}

async function placedAt(page) {
  return page.$$eval('#gt-photos .photo-item', (els) => Object.fromEntries(els.filter((e) => /placed/.test(e.className))
    .map((e) => [e.querySelector('.pname').textContent, Number(e.dataset.lon)])));
}

async function geotagFolder(page, root, shots, beforePhotos) {
  const photos = path.join(root, 'cam');
  makeShots(photos, shots);
  const gpx = path.join(root, 'uhr.gpx');
  // An hour, 09:00 to 10:00 UTC, so that a wrong zone puts photos off it.
  writeTrack(gpx, { minutes: 60 });
  await page.waitForSelector('#btn-sample');
  await page.evaluate((p) => window.__studio.loadTrack(p), gpx);
  await page.click('#tab-geotagger');
  await page.waitForSelector('#gt-folder');
  if (beforePhotos) await beforePhotos();
  await page.$eval('#gt-folder', (el, v) => { el.value = v; }, photos);
  await page.click('#gt-add-folder');
}

// The camera's zone without asking: the place of the track (47° N, 11° E in
// June: UTC+02:00) for photos that store no zone; the zone a phone's photos
// store for the camera's beside them. A zone chosen by hand that leaves the
// photos off the track earns the whole-hour hint.
export async function zone() {
  await withStudio({}, async ({ page, root }) => {
    // A track but no photos yet: no zone to name.
    await geotagFolder(page, root, [['A.jpg', '11:10:00'], ['B.jpg', '11:40:00']], async () => {
      await until(async () => /^No hint yet/.test(await page.$eval('#gt-tz-note', (e) => e.textContent)), 'zone note');
      assert.equal(await page.$eval('#gt-tz option[value="auto"]', (e) => e.textContent), 'Automatic');
    });
    await until(async () => Object.keys(await placedAt(page)).length === 2, 'both placed');
    const at = await placedAt(page);
    assert.ok(Math.abs(at['A.jpg'] - lonAt(9, 10)) < 1e-6 && Math.abs(at['B.jpg'] - lonAt(9, 40)) < 1e-6, JSON.stringify(at));
    assert.equal(await page.$eval('#gt-tz', (e) => e.value), 'auto');
    assert.equal(await page.$eval('#gt-tz option[value="auto"]', (e) => e.textContent), 'Automatic: UTC+02:00');
    assert.match(await page.$eval('#gt-tz-note', (e) => e.textContent), /^UTC\+02:00: Europe\/\w+, where the track was when the photos were taken\.$/);
    assert.equal(await page.$eval('#gt-shift-note', (e) => e.hidden), true);
    await waitMapReady(page, '#gt-map');
    await page.screenshot({ path: path.join(shotsDir(), 'geotagger-zone-en-1100x720.png') });

    // UTC by hand: the photos fall after the track, two hours off.
    await page.select('#gt-tz', '0');
    await page.waitForSelector('#gt-shift-note:not([hidden])');
    assert.match(await page.$eval('#gt-shift-note', (e) => e.textContent), /^2 more photos fall on the track with the camera clock shifted by −2 h\./);
    assert.match(await page.$eval('#gt-tz-note', (e) => e.textContent), /^Suggested: UTC\+02:00/);
    await until(async () => Object.keys(await placedAt(page)).length === 0, 'both off the track');
    await page.screenshot({ path: path.join(shotsDir(), 'geotagger-shift-en-1100x720.png') });
    await page.click('#gt-shift-apply');
    await until(async () => (await page.$eval('#gt-offset', (e) => e.value)) === '-2:00:00', 'offset of −2 h');
    await until(async () => Object.keys(await placedAt(page)).length === 2, 'placed again');
    assert.ok(Math.abs((await placedAt(page))['A.jpg'] - lonAt(9, 10)) < 1e-6);
    await page.waitForSelector('#gt-shift-note[hidden]');
  });

  await withStudio({}, async ({ page, root }) => {
    await geotagFolder(page, root, [['PHONE_1.jpg', '14:40:00', '+05:30'], ['PHONE_2.jpg', '14:50:00', '+05:30'], ['CAM.jpg', '14:30:00', '']]);
    await until(async () => Object.keys(await placedAt(page)).length === 3, 'all three placed');
    assert.match(await page.$eval('#gt-tz-note', (e) => e.textContent), /^UTC\+05:30, the zone 2 of the photos store, for the 1 that store none\.$/);
    const at = await placedAt(page);
    assert.ok(Math.abs(at['CAM.jpg'] - lonAt(9, 0)) < 1e-6 && Math.abs(at['PHONE_1.jpg'] - lonAt(9, 10)) < 1e-6, JSON.stringify(at));
  });
}

// What only the window's menus offered is in the page in a browser: About,
// the bug report, the exports; and results come as downloads instead of a
// folder the browser cannot show.
export async function downloads() {
  const settings = { heightanim: { width: 320, height: 180, duration_s: 1, hold_s: 0, fps: 10 }, user_defaults: { heightanim: { width: 320, height: 180, duration_s: 1, hold_s: 0, fps: 10 } } };
  await withStudio({ settings }, async ({ page, root, support }) => {
    const into = path.join(root, 'downloads');
    fs.mkdirSync(into);
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: into });
    const downloaded = (name) => until(() => fs.existsSync(path.join(into, name)) && fs.statSync(path.join(into, name)).size > 0 && name, `${name} downloaded`, 30000);

    await page.waitForSelector('#btn-menu');
    for (const [label, modal] of [['About Lumotrek Studio', '.modal'], ['Feedback / Report a Bug…', '.modal']]) {
      await page.click('#btn-menu');
      await page.waitForSelector('#page-menu');
      await page.evaluate((l) => [...document.querySelectorAll('#page-menu .menu-item')].find((b) => b.textContent === l).click(), label);
      await page.waitForSelector(modal);
      await page.keyboard.press('Escape');
      await until(async () => !(await page.$('.modal')), `${label} closed`);
    }

    await loadSample(page);
    const sample = await page.evaluate(() => window.__studio.state.track.gpx_path);
    await page.click('#btn-menu');
    await page.click('#page-menu .menu-item[data-export="kml"]');
    await downloaded('mountain_loop.kml');
    assert.match(fs.readFileSync(path.join(into, 'mountain_loop.kml'), 'utf8'), /<kml/);
    await page.click('#btn-menu');
    await page.click('#page-menu .menu-item[data-export="gpx"]');
    await downloaded('mountain_loop.gpx');
    assert.equal(fs.readFileSync(path.join(into, 'mountain_loop.gpx'), 'utf8'), fs.readFileSync(sample, 'utf8'));

    // A finished elevation video offers itself, not its folder.
    await page.click('#tab-heightanim');
    await waitModule(page, 'heightanim');
    await page.click('#module-heightanim .render-btn');
    await page.waitForSelector('#module-heightanim .renderbar[data-state="done"]', { timeout: 120000 });
    assert.equal(await page.$$eval('#module-heightanim .renderbar .job-actions button', (b) => b.map((x) => x.textContent).join('|')), 'Download');
    await page.click('#module-heightanim .renderbar .download-btn');
    await downloaded('mountain_loop_height.mp4');
    assert.deepEqual(fs.readFileSync(path.join(into, 'mountain_loop_height.mp4')), fs.readFileSync(path.join(support, '_renders', 'mountain_loop_height.mp4')));

    // The sample's healed copy lies in the support folder and comes down too.
    await page.click('#tab-inspector');
    await waitModule(page, 'inspector');
    await page.waitForSelector('#gi-stats[data-points]');
    await page.click('#gi-save');
    await page.waitForSelector('#gi-download-healed:not([hidden])');
    assert.ok(fs.existsSync(path.join(support, 'samples', 'mountain_loop_geheilt.gpx')));
    assert.ok(!fs.existsSync(path.join(SOURCE_DIR, 'resources', 'samples', 'mountain_loop_geheilt.gpx')), 'nothing written into the program');
    await page.click('#gi-download-healed');
    await downloaded('mountain_loop_geheilt.gpx');
  });
}

// A long render is announced with quicker sizes before it starts; one click
// takes one.
export async function estimate() {
  await withStudio({}, async ({ page }) => {
    await loadSample(page);
    await page.waitForSelector('#module-animator .renderbar.long-render');
    const text = await page.$eval('#module-animator .job-text', (e) => e.textContent);
    assert.match(text, /^This render takes about \d+ min at 3840 × 2160\.$/);
    assert.deepEqual(await page.$$eval('#module-animator .size-offer button', (b) => b.map((x) => x.textContent)), ['720p', '1080p', '4K']);
    await page.click('#module-animator .size-offer button[data-size="1920x1080"]');
    await until(() => page.evaluate(() => { const a = window.__studio.state.project.animator; return a.width === 1920 && a.height === 1080; }), '1080p taken');
    await openGroup(page, 'animator', 'output');
    assert.equal(await page.$eval('#module-animator .ctl-size select', (e) => e.value), '1920x1080');
    // A short video needs no offer.
    await openGroup(page, 'animator', 'timing');
    await setNumber(page, 'animator', 'duration_s', 1);
    await setNumber(page, 'animator', 'hold_s', 0);
    await until(() => page.$eval('#module-animator .renderbar', (e) => !e.classList.contains('long-render')), 'no offer for a short video');
    assert.equal(await page.$eval('#module-animator .job-text', (e) => e.textContent), 'Ready to render.');
  });
}
