// The live view is the render page itself: the page the bridge
// generates for a render is written into a frame of exactly the render's
// viewport (CSS pixels) and scaled down to fit the stage, so what the user
// sees is what the video shows. A new page is loaded behind the old one and
// swapped in once it is ready, so editing never flashes an empty stage.
import { h } from './dom.js';

const READY_TIMEOUT_MS = 30000;

export class LiveView {
  constructor(stage, title = 'live view') {
    this.stage = stage;
    this.title = title;
    this.holder = h('div', { class: 'preview-holder' });
    stage.appendChild(this.holder);
    this.frame = null;   // the shown iframe
    this.viewport = { width: 1920, height: 1080 };
    this.loadSeq = 0;
    this.interactive = false;
    this.resizeObserver = new ResizeObserver(() => this.fit());
    this.resizeObserver.observe(stage);
  }

  // Loads `html` at `viewport`; resolves true once the page reports ready
  // (`readyExpr`), false when a newer load replaced it or it never did.
  async load(html, viewport, readyExpr = 'window.isReady && window.isReady()') {
    const seq = ++this.loadSeq;
    const frame = h('iframe', { class: 'preview-frame loading', title: this.title, tabindex: '-1', scrolling: 'no' });
    frame.style.width = viewport.width + 'px';
    frame.style.height = viewport.height + 'px';
    this.holder.appendChild(frame);
    const scale = this.place(frame, viewport);
    const doc = frame.contentDocument;
    // The page draws at the density it is shown at, not at the render's:
    // the same picture for a fraction of the pixels (the map reads the
    // ratio once, when it is created).
    const ratio = Math.max(0.2, Math.min(window.devicePixelRatio || 1, scale * (window.devicePixelRatio || 1)));
    try {
      Object.defineProperty(frame.contentWindow, 'devicePixelRatio', { configurable: true, get: () => ratio });
    } catch (e) { /* keeps the real ratio */ }
    // Writing the page keeps it in this document's origin (no navigation),
    // which both the window and the loopback bridge allow.
    doc.open();
    doc.write(html);
    doc.close();
    const started = performance.now();
    let ready = false;
    while (seq === this.loadSeq && performance.now() - started < READY_TIMEOUT_MS) {
      try {
        ready = !!frame.contentWindow.eval(readyExpr);
      } catch (e) {
        ready = false;
      }
      if (ready) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    if (seq !== this.loadSeq) {
      this.dispose(frame);
      return false;
    }
    const old = this.frame;
    this.frame = frame;
    this.viewport = viewport;
    frame.classList.remove('loading');
    this.setInteractive(this.interactive);
    if (old) this.dispose(old);
    this.fit();
    return ready;
  }

  dispose(frame) {
    try {
      const w = frame.contentWindow;
      if (w && w.map && typeof w.map.remove === 'function') w.map.remove();
    } catch (e) { /* the page may be half-built */ }
    frame.remove();
  }

  clear() {
    this.loadSeq++;
    for (const f of [...this.holder.querySelectorAll('iframe')]) this.dispose(f);
    this.frame = null;
  }

  // Runs page script in the shown page; answers its value or undefined.
  run(script) {
    if (!this.frame) return undefined;
    try {
      return this.frame.contentWindow.eval(script);
    } catch (e) {
      console.warn('live view script', e);
      return undefined;
    }
  }

  window() {
    return this.frame ? this.frame.contentWindow : null;
  }

  // Pointer input reaches the map only while the user adjusts the view.
  setInteractive(on) {
    this.interactive = on;
    this.stage.classList.toggle('interactive', on);
  }

  place(frame, viewport) {
    const r = this.stage.getBoundingClientRect();
    const pad = 0;
    const scale = Math.min((r.width - pad) / viewport.width, (r.height - pad) / viewport.height);
    const s = isFinite(scale) && scale > 0 ? scale : 0.1;
    frame.style.transform = `scale(${s})`;
    frame.style.left = Math.round((r.width - viewport.width * s) / 2) + 'px';
    frame.style.top = Math.round((r.height - viewport.height * s) / 2) + 'px';
    return s;
  }

  fit() {
    for (const f of this.holder.querySelectorAll('iframe')) {
      const vp = f === this.frame ? this.viewport : { width: parseFloat(f.style.width), height: parseFloat(f.style.height) };
      this.place(f, vp);
    }
  }

  // The frame's box inside the stage (for the overlays drawn over it).
  box() {
    if (!this.frame) return null;
    const r = this.stage.getBoundingClientRect();
    const s = Math.min(r.width / this.viewport.width, r.height / this.viewport.height);
    const w = this.viewport.width * s, hgt = this.viewport.height * s;
    return { left: (r.width - w) / 2, top: (r.height - hgt) / 2, width: w, height: hgt };
  }
}
