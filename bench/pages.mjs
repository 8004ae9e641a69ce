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
// The widget drops input once 50 MB wait unparsed, and the view adds no flow
// control of its own: stay below that (refusals are counted all the same).
const TOTAL = 40 * MIB;
const CHUNK = 64 * 1024;
const ROUNDS = Number(process.env.ROUNDS || 5);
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
  const rounds = await page.evaluate(
    async ({ TOTAL, CHUNK, ROUNDS }) => {
      const line = "0123456789 the quick brown fox jumps over the lazy dog \x1b[32mok\x1b[0m\r\n";
      const enc = new TextEncoder().encode(line.repeat(Math.ceil(CHUNK / line.length))).slice(0, CHUNK);
      const count = TOTAL / CHUNK;
      let bin = "";
      for (const b of enc) bin += String.fromCharCode(b);
      const b64 = btoa(bin);
      // The widget refuses a write (by throwing) once 50 MB wait unparsed;
      // count such losses on both sides.
      let refused = 0;
      const E = window.Error;
      window.Error = new Proxy(E, {
        construct(target, args) {
          if (String(args[0]).includes("write data discarded")) refused++;
          return Reflect.construct(target, args);
        },
      });
      const area = () => {
        const el = document.createElement("main");
        el.style.cssText = "display:flex;flex-direction:column;width:900px;height:500px";
        document.body.append(el);
        return el;
      };
      // Both sides end the same way: a last line drawn on screen.
      const drawn = (box, text) =>
        new Promise((resolve) => {
          const rows = box.querySelector(".xterm-rows");
          const check = () => (rows.textContent.includes(text) ? resolve() : requestAnimationFrame(check));
          check();
        });

      const measureBare = async () => {
        const box = area();
        // The view's own settings; same container, fitted the same way.
        const bare = new window.kt.Terminal({ scrollback: 5000, fontSize: 13, cursorBlink: true });
        const fit = new window.kt.FitAddon();
        bare.loadAddon(fit);
        bare.open(box);
        fit.fit();
        await new Promise((r) => requestAnimationFrame(r));
        const before = refused;
        const t0 = performance.now();
        for (let i = 0; i < count; i++) bare.write(enc);
        bare.write("\r\n[bare done]\r\n");
        await drawn(box, "[bare done]");
        const ms = performance.now() - t0;
        bare.dispose();
        box.remove();
        return { ms, bytes: (count - (refused - before)) * CHUNK };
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
        const before = refused;
        const t0 = performance.now();
        for (let i = 0; i < count; i++) channel.onmessage({ type: "data", data: b64 });
        channel.onmessage({ type: "exit", code: 0 });
        await drawn(viewArea, "[process exited code=0]");
        const ms = performance.now() - t0;
        cleanup();
        viewArea.remove();
        window.__KELTO__ = real;
        return { ms, bytes: (count - (refused - before)) * CHUNK };
      };
      // Alternating rounds; the first also warm up.
      await measureBare();
      await measureView();
      const out = [];
      for (let round = 0; round < ROUNDS; round++) out.push({ bare: await measureBare(), view: await measureView() });
      return out;
    },
    { TOTAL, CHUNK, ROUNDS },
  );
  await page.close();
  await bridge.close();
  await rm(root, { recursive: true, force: true });
  const rate = (r) => r.bytes / MIB / (r.ms / 1000);
  const list = (side) => rounds.map((r) => rate(r[side]).toFixed(1)).join(", ");
  const lost = (side) => rounds.reduce((n, r) => n + (TOTAL - r[side].bytes), 0);
  const bare = median(rounds.map((r) => rate(r.bare)));
  const view = median(rounds.map((r) => rate(r.view)));
  console.log(`terminal widget alone, bytes drawn: ${list("bare")} MiB/s (median ${bare.toFixed(1)})`);
  console.log(`terminal view (Base64 messages), bytes drawn: ${list("view")} MiB/s (median ${view.toFixed(1)})`);
  console.log(`bytes the widget refused, all rounds: widget alone ${lost("bare")}, view ${lost("view")}`);
  console.log(`ratio of the medians view/widget: ${(view / bare).toFixed(2)}`);
} finally {
  await browser.close();
}
