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
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { once } from 'node:events';
import puppeteer from 'puppeteer-core';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
  await page.setViewport(plan.viewport);
  await page.goto(plan.page_url, { waitUntil: 'load' });
  for (let i = 0; i < 300 && !(await page.evaluate('window.isReady()')); i++) await sleep(100);
  await sleep(plan.settle_ms);
  await page.evaluate(`window.prewarmTiles(${JSON.stringify(plan.prewarm)})`);

  const ffmpeg = spawn(plan.ffmpeg[0], plan.ffmpeg.slice(1), { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = once(ffmpeg, 'exit');
  const loop = performance.now();
  for (let i = 0; i < plan.frames.length; i++) {
    await page.evaluate(plan.frames[i]);
    if (i === 0) {
      await sleep(plan.first_frame_extra_ms);
      await page.evaluate('window.waitForRender()');
    }
    const jpeg = await page.screenshot({ type: 'jpeg', quality: plan.jpeg_quality, optimizeForSpeed: true });
    if (!ffmpeg.stdin.write(jpeg)) await once(ffmpeg.stdin, 'drain');
  }
  ffmpeg.stdin.end();
  const [code] = await exited;
  if (code !== 0) throw new Error(`ffmpeg exit ${code}`);
  const now = performance.now();
  console.log(JSON.stringify({
    seconds: (now - started) / 1000,
    loop_seconds: (now - loop) / 1000,
    frames: plan.frames.length,
  }));
} finally {
  await browser.close();
}
