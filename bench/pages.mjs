// Page benchmarks in the real browser: the main window's view switch (against
// the real core through the test host), and the terminal view's rendering rate
// against the terminal widget alone fed the same bytes from memory.
//   node bench/pages.mjs            (after a build: dist/ and build/tests/kelto-test-host)
import { rm } from "node:fs/promises";
import { startBridge } from "../tests/pages/bridge.mjs";
import { bootMain, launch } from "../tests/pages/browser.mjs";
import { buildUnits } from "../tests/pages/units/build.mjs";
import { switch_views } from "./view_switch.mjs";

const MIB = 1024 * 1024;
// The widget drops input once 50 MB wait unparsed, and the view (like the
// native side's pump) adds no flow control of its own: stay below that.
const TOTAL = 40 * MIB;
const CHUNK = 64 * 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await launch();
try {
  // Boot: from the page's navigation start to its call that shows the window.
  const boots = [];
  for (let i = 0; i < 10; i++) {
    const b = await bootMain(browser, { env: { HOME: "/tmp" }, home: "/tmp" });
    boots.push(await b.page.evaluate(() => window.__shownAt));
    await b.close();
  }
  console.log(`boot to shown median: ${median(boots).toFixed(1)} ms (${boots.length} loads)`);

  // View switch: key press to the next frame with the new view mounted.
  const s = await bootMain(browser, { env: { HOME: "/tmp" }, home: "/tmp" });
  const switches = await s.page.evaluate(switch_views);
  await s.close();
  console.log(`view switch median: ${median(switches).toFixed(1)} ms (${switches.length} switches)`);

  // Terminal: 40 MiB of output lines, as Base64 data messages into the view
  // versus raw bytes written into a bare widget of the same size.
  const root = await buildUnits();
  const bridge = await startBridge({ root });
  const page = await browser.context.newPage();
  await page.goto(bridge.url);
  await page.waitForFunction(() => "kt" in window);
  const rates = await page.evaluate(
    async ({ TOTAL, CHUNK }) => {
      const line = "0123456789 the quick brown fox jumps over the lazy dog \x1b[32mok\x1b[0m\r\n";
      const enc = new TextEncoder().encode(line.repeat(Math.ceil(CHUNK / line.length))).slice(0, CHUNK);
      const count = TOTAL / CHUNK;
      let bin = "";
      for (const b of enc) bin += String.fromCharCode(b);
      const b64 = btoa(bin);
      const area = () => {
        const el = document.createElement("main");
        el.style.cssText = "display:flex;flex-direction:column;width:900px;height:500px";
        document.body.append(el);
        return el;
      };

      const measureBare = async () => {
      const box = area();
      // The view's own settings; same container, fitted the same way.
      const bare = new window.kt.Terminal({ scrollback: 5000, fontSize: 13, cursorBlink: true });
      const fit = new window.kt.FitAddon();
      bare.loadAddon(fit);
      bare.open(box);
      fit.fit();
      const t0 = performance.now();
      for (let i = 0; i < count; i++) bare.write(enc);
      await new Promise((r) => bare.write("", r));
      const bareMs = performance.now() - t0;
      bare.dispose();
      box.remove();
      return bareMs;
      };

      const measureView = async () => {
      let channel = null;
      const real = window.__KELTO__;
      window.__KELTO__ = {
        ...real,
        invoke: (cmd, args) => {
          if (cmd === "pty_open") channel = args.onEvent;
          return Promise.resolve(cmd === "pty_open" ? 1 : null);
        },
      };
      const viewArea = area();
      const cleanup = window.kt.TerminalView(viewArea);
      while (!channel) await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => requestAnimationFrame(r));
      const t0 = performance.now();
      for (let i = 0; i < count; i++) channel.onmessage({ type: "data", data: b64 });
      channel.onmessage({ type: "exit", code: 0 });
      const rows = viewArea.querySelector(".xterm-rows");
      await new Promise((resolve) => {
        const check = () => (rows.textContent.includes("[process exited code=0]") ? resolve() : requestAnimationFrame(check));
        check();
      });
      const viewMs = performance.now() - t0;
      cleanup();
      viewArea.remove();
      window.__KELTO__ = real;
      return viewMs;
      };
      // Alternating rounds, best of each: the first rounds also warm up.
      let bareMs = Infinity;
      let viewMs = Infinity;
      for (let round = 0; round < 3; round++) {
        bareMs = Math.min(bareMs, await measureBare());
        viewMs = Math.min(viewMs, await measureView());
      }
      return { bareMs, viewMs };
    },
    { TOTAL, CHUNK },
  );
  await page.close();
  await bridge.close();
  await rm(root, { recursive: true, force: true });
  const mibs = (ms) => (TOTAL / MIB / (ms / 1000)).toFixed(1);
  console.log(`terminal widget alone: ${mibs(rates.bareMs)} MiB/s`);
  console.log(`terminal view (Base64 messages): ${mibs(rates.viewMs)} MiB/s`);
  console.log(`ratio view/widget: ${(rates.bareMs / rates.viewMs).toFixed(2)}`);
} finally {
  await browser.close();
}
