// The route video's live view takes a change of look in the page it shows
// (paint, tilt, overlay boxes, size) and builds a new page only for what
// needs one. The times from the input to the change on screen are printed,
// beside the time a new page takes; they are not checked (speed targets
// live in the benchmarks).
import assert from 'node:assert/strict';
import { withStudio, loadSample, openGroup, setNumber, until } from './harness.mjs';

const FRAME = '#module-animator iframe.preview-frame:not(.loading)';

// Marks the shown frame, makes the change, and waits (polling every
// animation frame) until the shown page has it. Answers the milliseconds
// and whether the same page took it.
async function timed(page, change, shown, arg) {
  await page.$eval(FRAME, (f) => { f.dataset.mark = 'shown'; });
  const t0 = await page.evaluate(() => performance.now());
  await change();
  await page.waitForFunction((sel, src, a) => {
    const f = document.querySelector(sel);
    if (!f || !f.contentWindow || !f.contentWindow.isReady || !f.contentWindow.isReady()) return false;
    // eslint-disable-next-line no-new-func
    return new Function('w', 'd', 'f', 'a', src)(f.contentWindow, f.contentDocument, f, a);
  }, { polling: 'raf', timeout: 60000 }, FRAME, shown, arg);
  const t1 = await page.evaluate(() => performance.now());
  const same = await page.$eval(FRAME, (f) => f.dataset.mark === 'shown');
  return { ms: Math.round(t1 - t0), same };
}

const setValue = (page, sel, value, events = ['input', 'change']) => page.$eval(sel, (el, v, evs) => {
  el.value = v;
  for (const e of evs) el.dispatchEvent(new Event(e, { bubbles: true }));
}, value, events);

const row = (key) => `#module-animator .ctl-row[data-key="${key}"]`;

export async function liveview() {
  await withStudio({ viewport: { width: 1366, height: 768 } }, async ({ page }) => {
    await loadSample(page);
    for (const g of ['line', 'camera', 'overlays', 'output']) await openGroup(page, 'animator', g);
    // Let the first frame settle before timing anything.
    await until(async () => page.$eval(FRAME, (f) => f.contentWindow.map.loaded()), 'map loaded', 30000);

    const cases = [
      ['colour', () => setValue(page, `${row('line_color')} input[type=color]`, '#12ab34'),
        "return w.map.getPaintProperty('track-line', 'line-color') === '#12ab34'"],
      ['tilt', () => setValue(page, `${row('pitch')} input[type=range]`, '62'),
        'return Math.abs(w.map.getPitch() - 62) < 0.01'],
      ['overlay position', () => setValue(page, `${row('overlay_totals_position')} select`, 'br', ['change']),
        "const b = d.getElementById('overlay-totals'); return !!b && b.classList.contains('pos-br')"],
      ['overlay fields', () => page.$eval(`${row('overlay_live_fields')} input[id*="-speed-"]`, (b) => b.click()),
        "return w.eval('OVERLAYS').live.some((f) => f.field === 'speed')"],
      ['size', () => setValue(page, '#module-animator .ctl-size select', '1280x720', ['change']),
        "return w.map.getCanvas().clientWidth === 1280 && w.map.getCanvas().clientHeight === 720"],
    ];
    const lines = [];
    for (const [name, change, shown] of cases) {
      const r = await timed(page, change, shown);
      assert.ok(r.same, `${name}: the shown page took the change (no new page)`);
      lines.push(`${name} ${r.ms} ms in place`);
    }
    assert.equal(await page.$$eval('#module-animator iframe.preview-frame', (fs) => fs.length), 1);

    // Another number of points drawn is another track: a new page.
    const rebuilt = await timed(page, () => setNumber(page, 'animator', 'point_count', 300),
      "return f.dataset.mark !== 'shown' && w.map.loaded()");
    assert.equal(rebuilt.same, false);
    lines.push(`new page (points drawn) ${rebuilt.ms} ms`);
    console.log('live view: ' + lines.join(', '));
  });
}
