// The studio page in the real browser against the real bridge. One case per
// run: node tests/ui/run.mjs CASE (ctest registers each case).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  withStudio, loadSample, waitForPreview, setNumber, openGroup, until, sleep, SOURCE_DIR,
} from './harness.mjs';
import * as tools from './tools.mjs';
import * as shell from './shell.mjs';
import { liveview } from './liveview.mjs';
import { geotaggerGroups } from './geotagger_groups.mjs';
import { batchDialog } from './batch.mjs';
import { freeLabels } from './free_labels.mjs';
import { maplooks, mapNotice } from './maplooks.mjs';

const SKIP = 77;

async function textOnScreen(page) {
  return page.evaluate(() => {
    const parts = [document.body.innerText];
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
      if (el.closest('[hidden]')) continue;
      for (const a of ['title', 'aria-label', 'placeholder']) if (el.getAttribute(a)) parts.push(el.getAttribute(a));
    }
    for (const o of document.querySelectorAll('option')) parts.push(o.textContent);
    return parts.join('\n');
  });
}

async function hasSessions(s) {
  return s.page.evaluate(() => typeof window.lumotrek.api.session_open_for_track === 'function');
}

const GUIDE_SIZE = { width: 1366, height: 768 };
const GUIDE_WIDTH = 800;

async function screenshotRun(lang) {
  const out = process.env.LT_UI_SHOTS || path.join(process.cwd(), 'ui-screenshots');
  const guide = path.join(out, 'guide');
  fs.mkdirSync(guide, { recursive: true });
  for (const vp of [{ width: 1024, height: 600 }, GUIDE_SIZE, { width: 1920, height: 1080 }]) {
    await withStudio({ viewport: vp, settings: { language: lang } }, async ({ page }) => {
      await page.screenshot({ path: path.join(out, `empty-${lang}-${vp.width}x${vp.height}.png`) });
      await loadSample(page);
      for (const m of shell.MODULE_IDS) {
        await page.click(`#tab-${m}`);
        await shell.waitModule(page, m);
        await sleep(1500);
        const file = path.join(out, `${m}-${lang}-${vp.width}x${vp.height}.png`);
        await page.screenshot({ path: file });
        // Nothing may stick out of the window.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight);
        assert.equal(overflow, false, `${m} at ${vp.width}×${vp.height} overflows`);
        if (lang === 'en' && vp === GUIDE_SIZE) {
          execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', file, '-vf', `scale=${GUIDE_WIDTH}:-2`, '-q:v', '6', path.join(guide, `${m}.jpg`)]);
        }
      }
      await page.evaluate(() => { window.openSettingsModal(); });
      await page.waitForSelector('#set-language');
      await sleep(400);
      await page.screenshot({ path: path.join(out, `settings-${lang}-${vp.width}x${vp.height}.png`) });
      await page.keyboard.press('Escape');
      await page.evaluate(() => { window.openAboutModal(); });
      // About shows the app's mark, loaded from beside the page's scripts.
      await page.waitForFunction(() => { const i = document.querySelector('img.about-logo'); return !!(i && i.complete && i.naturalWidth > 0); }, { timeout: 10000 });
      await sleep(300);
      await page.screenshot({ path: path.join(out, `about-${lang}-${vp.width}x${vp.height}.png`) });
    });
  }
  // The guide shows every module with a picture the program ships
  // (scripts/guide-shots copies this run's pictures there).
  const html = fs.readFileSync(path.join(SOURCE_DIR, 'resources/docs/USER_GUIDE.html'), 'utf8');
  for (const m of shell.MODULE_IDS) {
    assert.match(html, new RegExp(`<img src="images/${m}\\.jpg"`), `the guide shows ${m}`);
    const shipped = path.join(SOURCE_DIR, 'resources/docs/images', `${m}.jpg`);
    assert.ok(fs.existsSync(shipped) && fs.statSync(shipped).size < 150 * 1024, `${shipped}: there and small`);
  }
  console.log(`screenshots in ${out}`);
}

const cases = {
  // The frame: empty state, the menus' functions, the sample, statistics,
  // the preview, settings stored through the bridge, keyboard scrubbing.
  async studio() {
    await withStudio({}, async ({ page, call, support }) => {
      await page.waitForSelector('#btn-sample');
      const globals = await page.evaluate(() => ['openSettingsModal', 'openAboutModal', 'openMapboxHelpModal', 'openBugReportModal',
        'pickGpx', 'exportCurrentGpx', 'exportCurrentCsv', 'exportCurrent'].filter((f) => typeof window[f] !== 'function'));
      assert.deepEqual(globals, [], 'menu functions missing');
      assert.equal(await page.evaluate(() => localStorage.length), 0);

      await loadSample(page);
      assert.equal(await page.$eval('#track-name', (e) => e.textContent), 'Rundtour Hochalm');
      const figures = await page.$eval('.track-figures', (e) => e.textContent);
      assert.match(figures, /km/);
      const settings = await call('settings_get');
      assert.match(settings.last_gpx_path, /mountain_loop\.gpx$/);

      // The preview is the render page: its map shows the whole line at
      // the end of the flight.
      const drawn = await page.evaluate(() => {
        const w = document.querySelector('#module-animator iframe.preview-frame:not(.loading)').contentWindow;
        return w.map.getSource('track')._data.geometry.coordinates.length;
      });
      assert.ok(drawn > 1000, `line drawn: ${drawn}`);

      // Without a token the style menu offers the free looks and the
      // offline map, the Mapbox styles greyed out; a Mapbox style stored
      // reads as the free streets map.
      await openGroup(page, 'animator', 'map');
      const styles = await page.$eval('#module-animator .ctl-row[data-key="map_style"] select', (el) => ({
        value: el.value,
        enabled: [...el.options].filter((o) => !o.disabled).map((o) => o.value),
      }));
      assert.deepEqual(styles.enabled, ['free_streets', 'free_outdoor', 'free_imagery', 'offline']);
      assert.equal(styles.value, 'free_streets');

      // A setting goes through the bridge into the store at once.
      await openGroup(page, 'animator', 'timing');
      await setNumber(page, 'animator', 'duration_s', 7);
      await until(async () => {
        const hash = await page.evaluate(() => window.__studio.state.trackHash);
        if (hash) {
          const sessions = JSON.parse(fs.readFileSync(path.join(support, 'sessions.json'), 'utf8'));
          const p = Object.values(sessions.sessions[hash].projects).find((x) => x.id === sessions.sessions[hash].active_project_id);
          return p.animator.duration_s === 7;
        }
        return (await call('settings_get')).animator.duration_s === 7;
      }, 'duration stored');
      await waitForPreview(page, 'animator');
      await until(() => page.$eval('#tl-time', (e) => e.textContent.endsWith('/ 0:11.97')), 'timeline of 7 + 5 s');

      // Keyboard: End goes to the last frame, Home to the first.
      await page.focus('body');
      await page.keyboard.press('End');
      await until(() => page.$eval('.tl-frame', (e) => { const m = e.textContent.match(/(\d+)\D+(\d+)/); return m && m[1] === m[2]; }), 'last frame');
      await page.keyboard.press('Home');
      await until(() => page.$eval('#tl-time', (e) => e.textContent.startsWith('0:00.00')), 'first frame');
      await page.keyboard.press('ArrowRight');
      await until(() => page.$eval('#tl-time', (e) => e.textContent.startsWith('0:00.03')), 'one frame on');

      // A keyframe at the playhead, edited in the inspector, moves the
      // camera of that frame.
      await page.click('.tl-label .add[data-lane="pitch"]');
      await page.waitForSelector('#kf-value');
      await page.$eval('#kf-value', (el) => { el.value = '63'; el.dispatchEvent(new Event('change', { bubbles: true })); });
      await until(() => page.evaluate(() => {
        const w = document.querySelector('#module-animator iframe.preview-frame:not(.loading)').contentWindow;
        return Math.abs(w.map.getPitch() - 63) < 0.01;
      }), 'pitch keyframe applied');
      assert.equal(await page.$$eval('.tl-lane[data-lane="pitch"] .kf', (k) => k.length), 1);
      await page.click('.tl-inspector .btn.danger');
      assert.equal(await page.$$eval('.tl-lane[data-lane="pitch"] .kf', (k) => k.length), 0);

      // Switching modules keeps the track and builds their previews.
      await page.click('#tab-tourmap');
      await waitForPreview(page, 'tourmap');
      await page.click('#tab-heightanim');
      await page.waitForFunction(() => {
        const f = document.querySelector('#module-heightanim iframe.preview-frame:not(.loading)');
        return !!(f && f.contentWindow._ready);
      }, { timeout: 30000 });
      assert.equal((await call('settings_get')).active_module, 'heightanim');

      // The dialogs open and close.
      for (const [fn, arg] of [['openAboutModal'], ['openMapboxHelpModal'], ['openBugReportModal', 'Feedback (Menü)'], ['openSettingsModal']]) {
        await page.evaluate((f, a) => { window[f](a); }, fn, arg);
        await page.waitForSelector('.modal');
        await sleep(300);
        await page.keyboard.press('Escape');
        await until(async () => !(await page.$('.modal')), `${fn} closed`);
      }
    });
  },

  // Projects: a change lands in the active project; a second project has
  // its own values; switching back restores the first.
  async projects() {
    let skipped = false;
    await withStudio({}, async (s) => {
      const { page, call, support } = s;
      if (!(await hasSessions(s))) { skipped = true; return; }
      await loadSample(page);
      await page.waitForSelector('.project-btn');
      const hash = await page.evaluate(() => window.__studio.state.trackHash);
      const stored = () => {
        const doc = JSON.parse(fs.readFileSync(path.join(support, 'sessions.json'), 'utf8'));
        const session = doc.sessions[hash];
        return { session, active: session.projects[session.active_project_id] };
      };
      await openGroup(page, 'animator', 'camera');
      await setNumber(page, 'animator', 'pitch', 61);
      await until(() => stored().active.animator.pitch === 61, 'pitch in the project');
      const first = stored().active;

      // The menu appears once the bridge has answered about own defaults.
      await page.click('.project-btn');
      await page.waitForSelector('.menu .menu-item');
      await page.evaluate(() => [...document.querySelectorAll('.menu .menu-item')].find((b) => b.textContent.startsWith('New project')).click());
      await page.waitForSelector('#prompt-input');
      await page.$eval('#prompt-input', (el) => { el.value = 'Second'; });
      await page.click('.modal .btn.primary');
      await until(() => stored().active.name === 'Second', 'second project active');
      assert.notEqual(stored().active.animator.pitch, 61);
      await until(() => page.$eval('#project-name', (e) => e.textContent === 'Second'), 'menu shows it');
      const shown = await page.$eval('#module-animator .ctl-row[data-key="pitch"] input[type=number]', (e) => Number(e.value));
      assert.equal(shown, stored().active.animator.pitch);

      await page.click('.project-btn');
      await page.waitForSelector(`.menu .project-item[data-project-id="${first.id}"]`);
      await page.click(`.menu .project-item[data-project-id="${first.id}"]`);
      await until(() => stored().active.id === first.id, 'first project active again');
      await until(() => page.$eval('#module-animator .ctl-row[data-key="pitch"] input[type=number]', (e) => Number(e.value) === 61), 'its pitch shown');
      assert.equal(Object.keys(stored().session.projects).length, 2);
      void call;
    });
    if (skipped) { console.log('SKIP: this build has no project methods (session_open_for_track)'); process.exit(SKIP); }
  },

  // A whole render from the page: progress, then the video in the page.
  async render() {
    // A track's project starts from the own defaults, the page without
    // projects from the settings: both name the small video.
    const small = { width: 320, height: 180, duration_s: 2, hold_s: 0, intro_s: 0, fps: 30 };
    await withStudio({ settings: { animator: small, user_defaults: { animator: small } } }, async ({ page, support }) => {
      await loadSample(page);
      await openGroup(page, 'animator', 'output');
      const size = await page.$eval('#module-animator .ctl-size select', (e) => e.value);
      assert.equal(size, 'custom');
      // Nothing may move when the job's progress appears.
      const layout = () => page.evaluate(() => ['.stage', '.side', '.renderbar'].map((sel) => {
        const r = document.querySelector(`#module-animator ${sel}`).getBoundingClientRect();
        return [sel, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
      }));
      const before = await layout();
      await page.click('#module-animator .render-btn');
      await page.waitForSelector('#module-animator .renderbar[data-state="running"]');
      const progressed = await until(() => page.$eval('#module-animator .renderbar', (e) => {
        const pct = parseFloat(e.querySelector('.progress-fill').style.width) || 0;
        return pct > 0 && /Frame|Bild/.test(e.querySelector('.job-text').textContent) ? e.querySelector('.job-text').textContent : null;
      }), 'progress with frame counts', 120000, 50);
      assert.ok(progressed);
      // The time so far from the start, the time left once ten frames are done.
      await until(() => page.$eval('#module-animator .job-times', (e) => /^\d+:\d\d elapsed · about \d+:\d\d left$/.test(e.textContent)), 'time left', 120000, 50);
      assert.deepEqual(await layout(), before, 'layout moved while rendering');
      const out = process.env.LT_UI_SHOTS || path.join(process.cwd(), 'ui-screenshots');
      fs.mkdirSync(out, { recursive: true });
      await page.screenshot({ path: path.join(out, 'animator-rendering-en-1100x720.png') });
      await page.waitForSelector('#module-animator .renderbar[data-state="done"]', { timeout: 180000 });
      // The result is put up once the media server has answered.
      const video = await page.waitForSelector('#module-animator .stage-overlay.result video', { timeout: 20000 });
      const src = await video.evaluate((v) => v.src);
      assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/media\//);
      const meta = await until(() => page.$eval('#module-animator video', (v) => (v.readyState >= 1 ? { w: v.videoWidth, h: v.videoHeight, d: v.duration } : null)), 'video metadata', 20000);
      assert.deepEqual([meta.w, meta.h], [320, 180]);
      assert.ok(Math.abs(meta.d - 2) < 0.2, `duration ${meta.d}`);
      assert.ok(fs.existsSync(path.join(support, '_renders', 'mountain_loop.mp4')));
      assert.match(await page.$eval('#module-animator .job-times', (e) => e.textContent), /^took \d+:\d\d$/);
      // The measured speed makes the next estimate.
      const speed = (await page.evaluate(() => window.lumotrek.api.settings_get())).render_speed;
      assert.ok(speed && speed.animator.frame_s > 0 && speed.animator.pixels === 320 * 180, JSON.stringify(speed));
      await page.screenshot({ path: path.join(out, 'animator-result-en-1100x720.png') });
    });
  },

  // Switching the language: the whole page speaks English afterwards.
  async language() {
    await withStudio({ settings: { language: 'de' } }, async ({ page }) => {
      await page.waitForSelector('#btn-sample');
      assert.equal(await page.$eval('#tab-animator', (e) => e.textContent), 'Routen-Video');
      await loadSample(page);
      await page.click('#btn-settings');
      await page.waitForSelector('#set-language');
      await page.select('#set-language', 'en');
      await until(() => page.$eval('#tab-animator', (e) => e.textContent === 'Route video'), 'page in English');
      await waitForPreview(page, 'animator');
      const en = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'resources/i18n/en.json'), 'utf8'));
      const de = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'resources/i18n/de.json'), 'utf8'));
      const english = new Set(Object.values(en).filter((v) => typeof v === 'string').flatMap((v) => v.split(/[^\p{L}]+/u)));
      const german = new Set(Object.entries(de).filter(([k, v]) => typeof v === 'string' && v !== en[k])
        .flatMap(([, v]) => v.split(/[^\p{L}]+/u)).filter((w) => w.length >= 4 && !english.has(w)));
      for (const tab of ['animator', 'tourmap', 'heightanim', 'geotagger', 'inspector', 'routes']) {
        await page.click(`#tab-${tab}`);
        await sleep(500);
        // The track's and the project's names are data, not interface text
        // (a track's first project is stored as "Standard").
        const project = await page.evaluate(() => { const e = document.getElementById('project-name'); return e ? e.textContent : ''; });
        let text = (await textOnScreen(page)).replaceAll('Rundtour Hochalm', '');
        if (project) text = text.replaceAll(project, '');
        const words = new Set(text.split(/[^\p{L}]+/u));
        const left = [...german].filter((w) => words.has(w));
        assert.deepEqual(left, [], `German words on the ${tab} screen`);
        assert.doesNotMatch(text, /[äöüÄÖÜß]/, `umlauts on the ${tab} screen`);
      }
    });
  },

  // A track read despite a wrong checksum, or without points off the
  // earth, says so in a notice in the page's language until the next track.
  async track_warnings() {
    const hostile = (f) => path.join(SOURCE_DIR, 'tests/data/imports/hostile', f);
    const out = process.env.LT_UI_SHOTS || path.join(process.cwd(), 'ui-screenshots');
    fs.mkdirSync(out, { recursive: true });
    const notice = (page) => page.evaluate(() => {
      const e = document.getElementById('track-warning-notice');
      return e ? [...e.querySelectorAll('.track-warning')].map((x) => x.textContent) : null;
    });
    await withStudio({ settings: { language: 'de' } }, async ({ page }) => {
      await page.waitForSelector('#btn-sample');
      const r = await page.evaluate((p) => window.__studio.loadTrack(p), hostile('fit-wrong-crc-changed-latitude.fit'));
      assert.deepEqual(r.warnings.map((w) => w.code), ['checksum']);
      await until(async () => (await notice(page)) !== null, 'warning shown');
      assert.deepEqual(await notice(page), ['Prüfsumme falsch – Daten können beschädigt sein']);
      await waitForPreview(page, 'animator');
      await page.screenshot({ path: path.join(out, 'track-warning-de-1100x720.png') });
      // The cached conversion, opened again as the last track is at the
      // next start, still says it.
      await page.evaluate((p) => window.__studio.loadTrack(p), r.gpx_path);
      assert.deepEqual(await notice(page), ['Prüfsumme falsch – Daten können beschädigt sein']);
      await page.evaluate((p) => window.__studio.loadTrack(p), path.join(SOURCE_DIR, 'resources/samples/mountain_loop.gpx'));
      await until(async () => (await notice(page)) === null, 'warning gone with the next track');
    });
    await withStudio({ settings: { language: 'en' } }, async ({ page, root }) => {
      await page.waitForSelector('#btn-sample');
      await page.evaluate((p) => window.__studio.loadTrack(p), hostile('fit-wrong-crc-changed-latitude.fit'));
      await until(async () => (await notice(page)) !== null, 'warning shown');
      assert.deepEqual(await notice(page), ['Checksum wrong – the data may be damaged']);
      const gpx = path.join(root, 'stray.gpx');
      const pts = [[47.1, 11.5], [91, 11.55], [47.2, 11.6], [47.3, 11.7]].map(([lat, lon]) => `<trkpt lat="${lat}" lon="${lon}"/>`);
      fs.writeFileSync(gpx, `<gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>${pts.join('')}</trkseg></trk></gpx>`);
      await page.evaluate((p) => window.__studio.loadTrack(p), gpx);
      await until(async () => JSON.stringify(await notice(page)) === JSON.stringify(['Points without a valid position were left out: 1']),
        'left-out points shown');
      await page.screenshot({ path: path.join(out, 'track-warning-en-1100x720.png') });
    });
  },

  // A broken track's reason reaches the page in the page's language; the
  // bridge keeps the German text beside the id.
  async error_language() {
    const cases = [
      ['en', 'GPX file is not valid XML (line 3): end tag does not match the start tag, or the file is incomplete', ['GPX-Datei', 'Zeile', 'End-Tag']],
      ['de', 'GPX-Datei ist kein gültiges XML (Zeile 3): End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig', ['GPX file', 'line 3']],
    ];
    for (const [lang, want, never] of cases) {
      await withStudio({ settings: { language: lang } }, async ({ page, root }) => {
        await page.waitForSelector('#btn-sample');
        const gpx = path.join(root, 'broken.gpx');
        fs.writeFileSync(gpx, '<?xml version="1.0"?>\n<gpx version="1.1">\n<trk><trkseg></gpx>\n');
        const answer = await page.evaluate((p) => window.lumotrek.api.animator_load_gpx(p), gpx);
        assert.equal(answer.ok, false);
        assert.match(answer.error, /^GPX-Datei ist kein gültiges XML \(Zeile 3\)/);
        assert.equal(answer.error_id, 'track.gpx_not_xml');
        await page.evaluate((p) => window.__studio.loadTrack(p), gpx);
        await until(async () => (await textOnScreen(page)).includes(want), `${lang} reason shown`);
        const text = await textOnScreen(page);
        for (const word of never) assert.ok(!text.includes(word), `${word} in the ${lang} page`);
      });
    }
  },

  // A track whose name is markup is shown as text.
  async escape() {
    await withStudio({}, async ({ page, root }) => {
      const name = '<img src=x onerror="window.__pwned=1">Trek & <b>bold</b>';
      const gpx = fs.readFileSync(path.join(SOURCE_DIR, 'resources/samples/mountain_loop.gpx'), 'utf8')
        .replaceAll('<name>Rundtour Hochalm</name>', `<name>${name.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;')}</name>`);
      const file = path.join(root, 'evil.gpx');
      fs.writeFileSync(file, gpx);
      await page.waitForSelector('#btn-sample');
      // In a browser the File menu uploads the chosen file through the bridge.
      const [chooser] = await Promise.all([page.waitForFileChooser(), page.evaluate(() => { window.pickGpx(); })]);
      await chooser.accept([file]);
      await page.waitForSelector('#track-name', { timeout: 30000 });
      assert.equal(await page.$eval('#track-name', (e) => e.textContent), name);
      assert.equal(await page.$$eval('.topbar img, .topbar b', (x) => x.length), 0);
      await waitForPreview(page, 'animator');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const gpxPath = await page.evaluate(() => window.__studio.state.track.gpx_path);
      assert.match(gpxPath, /_drops\/[0-9a-f]{10}\/evil\.gpx$/);
    });
  },

  // Screenshots of every module at the smallest window, a common laptop and
  // a large screen, for looking at (written to LT_UI_SHOTS); the English
  // ones at 1366 × 768 also become the user guide's pictures.
  async screenshots() { await screenshotRun('en'); },
  async screenshots_de() { await screenshotRun('de'); },
};

for (const name of ['switches', 'layout', 'figures', 'zone', 'downloads', 'estimate']) cases[name] = shell[name];
cases.liveview = liveview;
cases.geotagger = tools.geotagger;
cases.maplooks = maplooks;
cases.map_notice = mapNotice;
cases.geotagger_uploads = tools.geotaggerUploads;
cases.geotagger_groups = geotaggerGroups;
cases.inspector = tools.inspector;
cases.routes = tools.routes;
cases.edition = tools.edition;
cases.services = tools.services;
cases.batch = batchDialog;
cases.free_labels = freeLabels;

const name = process.argv[2];
if (!cases[name]) {
  console.error(`usage: node run.mjs ${Object.keys(cases).join('|')}`);
  process.exit(2);
}
try {
  await cases[name]();
  console.log(`ui ${name}: ok`);
} catch (e) {
  console.error(`ui ${name}: FAILED\n${e.stack || e}`);
  process.exit(1);
}
