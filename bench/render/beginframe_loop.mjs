// The strongest loop a user could write with Puppeteer on the same page:
// the browser started with begin-frame control, one
// HeadlessExperimental.beginFrame with a JPEG screenshot per frame (taken
// again while the map reports the draw incomplete, as our renderer does),
// the page calls our renderer made (LT_KEEP_FRAME_CALLS) and the same
// ffmpeg command. A part of the frames into a file of its own makes the
// two-process split.
//
//   node beginframe_loop.mjs PLAN.json [FIRST LAST OUTPUT]
//
// PLAN: {executable, args, page_url, viewport: {width, height,
// deviceScaleFactor}, settle_ms, prewarm, begin_frames, frame_done,
// redraw, max_draws, jpeg_quality, ffmpeg}. Prints one JSON line:
// {seconds, loop_seconds, frames}.
import { readFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { encodeFrames, openPage, sleep } from './loop_common.mjs';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const first = process.argv[3] !== undefined ? Number(process.argv[3]) : 0;
const last = process.argv[4] !== undefined ? Number(process.argv[4]) : plan.begin_frames.length;
const ffmpegArgs = plan.ffmpeg.slice();
if (process.argv[5]) ffmpegArgs[ffmpegArgs.length - 1] = process.argv[5];

const started = performance.now();
const browser = await puppeteer.launch({
  executablePath: plan.executable,
  ignoreDefaultArgs: true,
  args: [...plan.args.filter((a) => a !== 'about:blank'),
    '--enable-begin-frame-control', '--run-all-compositor-stages-before-draw', 'about:blank'],
  pipe: true,
  defaultViewport: null,
});
let pumping = true;
try {
  const root = await browser.target().createCDPSession();
  const { targetId } = await root.send('Target.createTarget', { url: 'about:blank', enableBeginFrameControl: true });
  const target = await browser.waitForTarget((t) => t._targetId === targetId);
  const page = await target.page();
  const client = await page.createCDPSession();
  // Until the loop takes over, frames come as a display would send them.
  const pump = (async () => {
    while (pumping) {
      const r = await client.send('HeadlessExperimental.beginFrame', {});
      if (!r.hasDamage) await sleep(16);
    }
  })();
  await openPage(page, plan);
  pumping = false;
  await pump;

  const shot = { screenshot: { format: 'jpeg', quality: plan.jpeg_quality, optimizeForSpeed: true } };
  await encodeFrames(ffmpegArgs, first, last, async (i) => {
    await page.evaluate(plan.begin_frames[i]);
    let jpeg = null;
    for (let draw = 1; ; draw++) {
      const r = await client.send('HeadlessExperimental.beginFrame', shot);
      if (r.screenshotData) jpeg = r.screenshotData;
      const done = await page.evaluate(plan.frame_done);
      if ((done && jpeg) || draw >= plan.max_draws) break;
      await page.evaluate(plan.redraw);
    }
    if (!jpeg) throw new Error(`frame ${i + 1}: no picture`);
    return Buffer.from(jpeg, 'base64');
  }, started);
} finally {
  pumping = false;
  await browser.close();
}
