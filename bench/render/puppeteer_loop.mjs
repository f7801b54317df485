// The comparison loop of bench_render: the route-video page driven by
// Puppeteer the usual way, with the page calls our renderer made
// (LT_KEEP_FRAME_CALLS): per frame the move-and-wait script, a JPEG
// screenshot, and the JPEG into the same ffmpeg command.
//
//   node puppeteer_loop.mjs PLAN.json
//
// PLAN: {executable, args, page_url, viewport: {width, height,
// deviceScaleFactor}, settle_ms, first_frame_extra_ms, prewarm, frames,
// jpeg_quality, ffmpeg}. Prints one JSON line: {seconds, loop_seconds,
// frames}.
import { readFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { encodeFrames, openPage, sleep } from './loop_common.mjs';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const started = performance.now();
const browser = await puppeteer.launch({
  executablePath: plan.executable,
  // Exactly the switches our renderer starts the browser with.
  ignoreDefaultArgs: true,
  args: plan.args,
  pipe: true,
  defaultViewport: null,
});
try {
  const page = await browser.newPage();
  await openPage(page, plan);
  await encodeFrames(plan.ffmpeg, 0, plan.frames.length, async (i) => {
    await page.evaluate(plan.frames[i]);
    if (i === 0) {
      await sleep(plan.first_frame_extra_ms);
      await page.evaluate('window.waitForRender()');
    }
    return page.screenshot({ type: 'jpeg', quality: plan.jpeg_quality, optimizeForSpeed: true });
  }, started);
} finally {
  await browser.close();
}
