// The batch dialog in the real browser against the real bridge: a folder of
// two small tracks (one named like markup) rendered as elevation videos at
// 320 × 180 through a preset, the report's rows on the page and on disk,
// then the same batch again (everything skipped) and a folder that is not
// there.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { withStudio, until } from './harness.mjs';
import { writeTrack, shotsDir } from './tools.mjs';

const EVIL = '<img src=x onerror="window.__pwned=1">';

function videoSize(file) {
  return execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim();
}

async function reportRows(page) {
  return page.$$eval('#batch-report tbody tr', (rows) => rows.map((r) => ({ status: r.dataset.status, cells: [...r.cells].map((c) => c.textContent) })));
}

async function runBatch(page) {
  await page.click('.modal .btn.primary');
  await page.waitForSelector('.modal .btn.danger', { timeout: 20000 });
  await page.waitForSelector('#batch-report tbody tr', { timeout: 300000 });
  return reportRows(page);
}

export async function batchDialog() {
  await withStudio({ settings: { language: 'en' }, viewport: { width: 1366, height: 768 } }, async ({ page, root }) => {
    const tracks = path.join(root, 'tracks');
    const out = path.join(root, 'out');
    fs.mkdirSync(tracks);
    writeTrack(path.join(tracks, 'morning.gpx'), { minutes: 30, name: 'Morning' });
    writeTrack(path.join(tracks, `${EVIL}.gpx`), { minutes: 20, name: 'Evening' });
    fs.writeFileSync(path.join(tracks, 'notes.txt.bak'), 'not a track');
    // The preset beside the tracks is no track.
    const preset = path.join(tracks, 'small.json');
    fs.writeFileSync(preset, JSON.stringify({ heightanim: { width: 320, height: 180, fps: 5, duration_s: 1, hold_s: 0 } }));

    await page.waitForSelector('#btn-menu');
    await page.click('#btn-menu');
    await page.click('#page-menu .menu-item[data-menu="batch"]');
    await page.waitForSelector('#batch-tracks');
    assert.equal(await page.$eval('.modal h2', (e) => e.textContent), 'Batch');

    // A folder that is not there: said in the dialog, nothing started.
    await page.type('#batch-tracks', path.join(root, 'nowhere'));
    await page.type('#batch-output', out);
    await page.click('.modal .btn.primary');
    await until(async () => (await page.$eval('#batch-error', (e) => e.textContent)).includes('nowhere'), 'missing folder reported');
    assert.equal(fs.existsSync(path.join(out, 'batch-report.json')), false);

    await page.$eval('#batch-tracks', (e, v) => { e.value = v; }, tracks);
    await page.select('#batch-kind', 'heightanim');
    await page.type('#batch-preset', preset);
    let rows = await runBatch(page);
    await page.screenshot({ path: path.join(shotsDir(), 'batch-en-1366x768.png') });

    const names = ['morning.mp4', `${EVIL}.mp4`].sort();
    assert.deepEqual(rows.map((r) => r.cells[0]).sort(), names);
    assert.deepEqual(rows.map((r) => r.status), ['done', 'done']);
    for (const n of names) assert.equal(videoSize(path.join(out, n)), '320,180', n);
    const report = JSON.parse(fs.readFileSync(path.join(out, 'batch-report.json'), 'utf8'));
    assert.deepEqual(report.jobs.map((j) => [j.job, j.status]).sort(), names.map((n) => [n, 'done']));
    assert.match(fs.readFileSync(path.join(out, 'batch-report.csv'), 'utf8'), /morning\.mp4,done/);
    assert.match(await page.$eval('#batch-status', (e) => e.textContent), /2 done, 0 failed/);
    assert.equal(await page.$eval('.batch-progress .progress-fill', (e) => e.style.width), '100%');
    assert.equal(await page.$eval('#batch-report-path', (e) => e.textContent), `Report: ${path.join(out, 'batch-report.json')}`);
    // The markup in the file name stayed text.
    assert.equal(await page.$$eval('.modal img', (x) => x.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // The same batch again: the outputs are up to date.
    rows = await runBatch(page);
    assert.deepEqual(rows.map((r) => r.status), ['skipped', 'skipped']);
    assert.deepEqual(rows.map((r) => r.cells[1]), ['skipped (up to date)', 'skipped (up to date)']);
  });
}
