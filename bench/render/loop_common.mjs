// What the two Puppeteer comparison loops share: the page opened as our
// renderer opens it, and the frames piped into the same ffmpeg command,
// timed the same way.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The page at the plan's size, ready, settled and with the camera path's
// tiles loaded.
export async function openPage(page, plan) {
  await page.setViewport(plan.viewport);
  await page.goto(plan.page_url, { waitUntil: 'load' });
  for (let i = 0; i < 300 && !(await page.evaluate('window.isReady()')); i++) await sleep(100);
  await sleep(plan.settle_ms);
  await page.evaluate(`window.prewarmTiles(${JSON.stringify(plan.prewarm)})`);
}

// Frames `first` to `last` (exclusive), each a JPEG Buffer from
// `frame(i)`, into `ffmpegArgs`; prints the one JSON line of the timings
// ({seconds since `started`, loop_seconds, frames}).
export async function encodeFrames(ffmpegArgs, first, last, frame, started) {
  const ffmpeg = spawn(ffmpegArgs[0], ffmpegArgs.slice(1), { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = once(ffmpeg, 'exit');
  const loop = performance.now();
  for (let i = first; i < last; i++) {
    const jpeg = await frame(i);
    if (!ffmpeg.stdin.write(jpeg)) await once(ffmpeg.stdin, 'drain');
  }
  ffmpeg.stdin.end();
  const [code] = await exited;
  if (code !== 0) throw new Error(`ffmpeg exit ${code}`);
  const now = performance.now();
  console.log(JSON.stringify({
    seconds: (now - started) / 1000,
    loop_seconds: (now - loop) / 1000,
    frames: last - first,
  }));
}
