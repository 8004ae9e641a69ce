// The pages' figures in the real app (WebKitGTK, the real core), under an X
// display with a window manager (bench/real_app.sh provides one):
//  1. process start to the main window shown by its own page after boot;
//  2. view switches in the main window (Ctrl+digit to the next frame);
//  3. the terminal view showing `cat` of 50 MiB from a real shell, against
//     the terminal widget alone fed the same bytes from memory in the same
//     page, laid over the view at its size; rounds alternating;
//  4. view switches again, with the terminal kept (hidden) since 3;
//  5. listings of 3000 and 100,000 entries: a real click on the folder to
//     the frame with its rows drawn, against fs_read_dir of the same folder
//     called from the page; then scrolling the big listing frame by frame.
//   node bench/real_app.mjs   (after a build: dist/ and build/tests/kelto-desk-test)
//   PARTS=boot,switch,terminal,listing picks the parts (all by default).
import { execSync, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { switch_views } from "./view_switch.mjs";

const ROOT = fileURLToPath(new URL("..", import.meta.url));
const APP = join(ROOT, "build/tests/kelto-desk-test");
const MIB = 1024 * 1024;
const TOTAL = 50 * MIB;
const CHUNK = 64 * 1024;
const BOOTS = Number(process.env.BOOTS || 10);
const ROUNDS = Number(process.env.ROUNDS || 5);
const PARTS = new Set((process.env.PARTS || "boot,switch,terminal,listing").split(","));
const LISTINGS = [3000, 100000];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The session's drop notice, as the page receives it.
const NOTICE = Buffer.from("\x1bc\x1b[2m[kelto: dropped output due to backpressure]\x1b[0m\r\n");
const LINE = "0123456789 the quick brown fox jumps over the lazy dog \x1b[32mok\x1b[0m\n";

class App {
  constructor(pages, home) {
    this.t0 = performance.now();
    this.child = spawn(APP, [pages], {
      env: { ...process.env, HOME: home, SHELL: "/bin/bash", LANG: "C.UTF-8", NO_AT_BRIDGE: "1" },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.child.stderr.resume();
    this.next = 1;
    this.waiting = new Map();
    this.ready = new Promise((resolve) => {
      createInterface({ input: this.child.stdout }).on("line", (line) => {
        let msg;
        try {
          msg = JSON.parse(line);
        } catch {
          return;
        }
        if (msg.ready) resolve();
        const w = this.waiting.get(msg.id);
        if (w) {
          this.waiting.delete(msg.id);
          w(msg);
        }
      });
    });
  }
  op(request) {
    const id = this.next++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ ...request, id }) + "\n");
    });
  }
  async value(window, js) {
    const r = await this.op({ op: "eval", window, js });
    if (!r.ok || !("value" in r.ok)) throw new Error(`${window}: ${JSON.stringify(r)}`);
    return r.ok.value;
  }
  async until(window, expression) {
    while (!(await this.value(window, `return !!(${expression});`))) await sleep(20);
  }
  async xid(window) {
    return (await this.op({ op: "xid", window })).ok;
  }
  async keys(window, command) {
    execSync(`xdotool windowactivate --sync ${await this.xid(window)} >/dev/null 2>&1; ${command}`);
  }
  async close() {
    this.child.stdin.end();
    await new Promise((r) => this.child.once("exit", r));
  }
}

// xterm and its fit addon from the pages' build tool, served to the app as a
// test page; the main page imports it for the bare widget.
async function build_bare_page() {
  const outDir = await mkdtemp(join(tmpdir(), "kelto-bench-pages-"));
  await build({
    root: join(ROOT, "tests/pages/units"),
    base: "/__test__/",
    configFile: false,
    logLevel: "silent",
    build: { outDir, emptyOutDir: true, target: "es2021" },
  });
  return outDir;
}

const pages = await build_bare_page();
const home = await mkdtemp(join(tmpdir(), "kelto-bench-home-"));
const chunk = Buffer.from(LINE.repeat(Math.ceil(CHUNK / LINE.length))).subarray(0, CHUNK);
if (PARTS.has("terminal")) await writeFile(join(home, "big.txt"), Buffer.concat(Array(TOTAL / CHUNK).fill(chunk)));
if (PARTS.has("listing")) {
  for (const n of LISTINGS) {
    const dir = join(home, `list-${n}`);
    await mkdir(dir);
    for (let i = 0; i < n; i += 1000)
      await Promise.all(Array.from({ length: Math.min(1000, n - i) }, (_, k) => writeFile(join(dir, `entry-${i + k}.txt`), "")));
  }
}

try {
  // 1. Boot: nothing asks the window to show but its own page.
  const boots = [];
  for (let i = 0; i < (PARTS.has("boot") ? BOOTS : 0); i++) {
    const app = new App(pages, home);
    await app.ready;
    while (!(await app.op({ op: "visible", window: "main" })).ok) await sleep(5);
    boots.push(performance.now() - app.t0);
    await app.close();
  }
  if (boots.length) console.log(`process start to main shown, median of ${BOOTS}: ${median(boots).toFixed(0)} ms`);

  const app = new App(pages, home);
  await app.ready;
  while (!(await app.op({ op: "visible", window: "main" })).ok) await sleep(20);
  await app.until("main", "document.getElementById('kt-status-build').textContent !== 'build: …'");

  // 2. View switch, as the page's own key handler sees Ctrl+digit.
  if (PARTS.has("switch")) {
    const switches = await app.value("main", `return await (${switch_views})();`);
    console.log(`view switch median: ${median(switches).toFixed(1)} ms (${switches.length} switches)`);
  }
  if (PARTS.has("terminal")) await terminal_part(app);
  if (PARTS.has("switch")) {
    // The terminal stays mounted, hidden, once it has been shown.
    await app.keys("main", "xdotool key --clearmodifiers ctrl+2");
    await app.until("main", "document.querySelector('#kt-main .xterm') !== null");
    const switches = await app.value("main", `return await (${switch_views})();`);
    const kept = await app.value("main", "return document.querySelectorAll('.xterm').length;");
    console.log(`view switch median, terminal kept (${kept} widget): ${median(switches).toFixed(1)} ms (${switches.length} switches)`);
  }
  if (PARTS.has("listing")) await listing_part(app);
  await app.close();
} finally {
  await rm(pages, { recursive: true, force: true });
  await rm(home, { recursive: true, force: true });
}

async function listing_part(app) {
  await app.keys("main", "xdotool key --clearmodifiers ctrl+1");
  for (const n of LISTINGS) {
    const dir = `${home}/list-${n}`;
    const times = [];
    const natives = [];
    for (let round = 0; round < ROUNDS; round++) {
      // From the home folder, the folder's row clicked with the real pointer.
      await app.value(
        "main",
        `const crumbs = [...document.querySelectorAll(".kt-breadcrumb > button")];
        if (crumbs.at(-1).textContent.startsWith("list-")) crumbs.at(-2).click();
        return 0;`,
      );
      await app.until("main", `[...document.querySelectorAll(".kt-row-name")].some((r) => r.textContent === "list-${n}")`);
      const box = await app.value(
        "main",
        `const row = [...document.querySelectorAll(".kt-row")].find((r) => r.querySelector(".kt-row-name").textContent === "list-${n}");
        row.scrollIntoView({ block: "center" });
        const r = row.getBoundingClientRect();
        window.__pressed = 0;
        window.addEventListener("mousedown", () => (__pressed = performance.now()), { capture: true, once: true });
        return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), innerHeight];`,
      );
      const id = await app.xid("main");
      const info = execSync(`xwininfo -id ${id}`).toString();
      const above = Number(/Height:\s+(\d+)/.exec(info)[1]) - box[2];
      await app.keys("main", `xdotool mousemove --window ${id} ${box[0]} ${box[1] + above} click 1`);
      times.push(
        await app.value(
          "main",
          `const last = "entry-${n - 1}.txt";
          // Rows drawn: the folder's first rows are in the list, then a frame.
          while (!(document.querySelector(".kt-breadcrumb")?.textContent.endsWith("list-${n}") &&
                   document.querySelector(".kt-row-name")?.textContent.startsWith("entry-")))
            await new Promise((r) => requestAnimationFrame(r));
          await new Promise((r) => requestAnimationFrame(r));
          return performance.now() - __pressed;`,
        ),
      );
      natives.push(
        await app.value(
          "main",
          `const t0 = performance.now();
          const got = await __KELTO__.invoke("fs_read_dir", { path: ${JSON.stringify(dir)} });
          if (got.length !== ${n}) throw new Error("listed " + got.length);
          return performance.now() - t0;`,
        ),
      );
    }
    console.log(
      `listing of ${n} entries, click to rows drawn: ${times.map((t) => t.toFixed(0)).join(", ")} ms (median ${median(times).toFixed(0)}); ` +
        `fs_read_dir from the page: median ${median(natives).toFixed(0)} ms; ratio ${(median(times) / median(natives)).toFixed(1)}`,
    );
    if (n === LISTINGS.at(-1)) {
      // Scrolling by a page a frame, top to bottom: the frame times.
      const frames = await app.value(
        "main",
        `const list = document.querySelector(".kt-file-list");
        list.scrollTop = 0;
        await new Promise((r) => requestAnimationFrame(r));
        const times = [];
        const steps = 120;
        const step = (list.scrollHeight - list.clientHeight) / steps;
        let t = performance.now();
        for (let i = 1; i <= steps; i++) {
          list.scrollTop = step * i;
          await new Promise((r) => requestAnimationFrame(r));
          const now = performance.now();
          times.push(now - t);
          t = now;
        }
        const drawn = [...list.querySelectorAll(".kt-row-name")].some((r) => r.textContent === "entry-${n - 1}.txt" &&
          r.getBoundingClientRect().bottom <= list.getBoundingClientRect().bottom + 1);
        return { times, drawn };`,
      );
      const sorted = [...frames.times].sort((a, b) => a - b);
      console.log(
        `scrolling ${n} entries, a step a frame over 120 steps: frame median ${median(sorted).toFixed(1)} ms, ` +
          `95th ${sorted[Math.floor(sorted.length * 0.95)].toFixed(1)} ms, worst ${sorted.at(-1).toFixed(1)} ms; last row drawn at the end: ${frames.drawn}`,
      );
    }
  }
}

async function terminal_part(app) {

  // 3. Terminal: a real Ctrl+2, a real shell, the command typed key by key.
  // What the view is handed is counted as it arrives: the bytes of its data
  // messages and the messages that begin with the session's drop notice
  // (its first 54 bytes encode to a fixed prefix).
  await app.value(
    "main",
    `window.__got = { bytes: 0, notices: 0 };
    const NOTICE = ${JSON.stringify(Buffer.from(NOTICE.subarray(0, 54)).toString("base64"))};
    const C = window.__KELTO__.Channel;
    const d = Object.getOwnPropertyDescriptor(C.prototype, "onmessage");
    Object.defineProperty(C.prototype, "onmessage", {
      configurable: true,
      get: d.get,
      set(fn) {
        d.set.call(this, typeof fn !== "function" ? fn : (m) => {
          if (m && m.type === "data") {
            const t = m.data;
            __got.bytes += (t.length / 4) * 3 - (t.endsWith("==") ? 2 : t.endsWith("=") ? 1 : 0);
            if (t.startsWith(NOTICE)) __got.notices++;
          }
          return fn(m);
        });
      },
    });
    return typeof Uint8Array.fromBase64;`,
  ).then((native) => console.log(`Uint8Array.fromBase64 in this WebKitGTK: ${native}`));
  await app.keys("main", "xdotool key --clearmodifiers ctrl+2");
  await app.until("main", "(document.querySelector('#kt-main .xterm-rows')?.textContent ?? '').match(/[#$]/)");
  await app.value(
    "main",
    `window.__enter = 0;
    window.addEventListener("keydown", (e) => { if (e.key === "Enter") __enter = performance.now(); }, true);
    // The widget refuses a write (by throwing) once 50 MB wait unparsed; the
    // view drops such chunks without a word, so count them here.
    window.__discarded = 0;
    const E = window.Error;
    window.Error = new Proxy(E, { construct(target, args) {
      if (String(args[0]).includes("write data discarded")) __discarded++;
      return Reflect.construct(target, args);
    } });`,
  );
  const units = /src="(\/__test__\/assets\/[^"]+\.js)"/.exec(await readFile(join(pages, "index.html"), "utf8"))[1];
  await app.value("main", `await import(${JSON.stringify(units)});`);

  const view_round = async (round) => {
    const marker = `DONE-${1000 + round}`;
    await app.keys("main", `xdotool type --delay 5 'cat ~/big.txt; echo DONE-$((1000+${round}))'`);
    await sleep(300);
    await app.value("main", "__got.bytes = 0; __got.notices = 0; return 0;");
    await app.keys("main", "xdotool key Return");
    return app.value(
      "main",
      `const rows = document.querySelector("#kt-main .xterm-rows");
      while (!rows.textContent.includes(${JSON.stringify(marker)})) await new Promise((r) => requestAnimationFrame(r));
      return { ms: performance.now() - __enter, refused: __discarded, bytes: __got.bytes, notices: __got.notices };`,
    );
  };
  const bare_round = () =>
    app.value(
      "main",
      `const r = document.querySelector(".kt-term-wrap").getBoundingClientRect();
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;z-index:10;background:#000;left:" + r.x + "px;top:" + r.y +
        "px;width:" + r.width + "px;height:" + r.height + "px";
      document.body.append(box);
      // The view's own settings.
      const term = new kt.Terminal({ fontFamily: "ui-monospace, SFMono-Regular, 'SF Mono', Menlo, Consolas, monospace",
        fontSize: 13, cursorBlink: true, scrollback: 5000, convertEol: false });
      const fit = new kt.FitAddon();
      term.loadAddon(fit);
      term.open(box);
      fit.fit();
      // What the terminal view receives: the file with the line discipline's CR LF.
      const line = ${JSON.stringify(LINE)};
      const text = line.repeat(Math.ceil(${CHUNK} / line.length)).slice(0, ${CHUNK}).replaceAll("\\n", "\\r\\n");
      const bytes = new TextEncoder().encode(text);
      await new Promise((r) => requestAnimationFrame(r));
      const t0 = performance.now();
      // The widget drops input once 50 MB wait unparsed: keep well below.
      let parsed = 0, wake = null;
      for (let i = 0; i < ${TOTAL / CHUNK}; i++) {
        term.write(bytes, () => { parsed++; if (wake) wake(); });
        while ((i + 1 - parsed) * bytes.length > 16 * 1024 * 1024) await new Promise((r) => (wake = r));
      }
      await new Promise((r) => term.write("", r));
      await new Promise((r) => requestAnimationFrame(r));
      const ms = performance.now() - t0;
      term.dispose();
      box.remove();
      return ms;`,
    );

  // Bytes drawn per second: all the widget alone was given; what the view
  // was handed (the file with the terminal's CR LF, the echo, the marker).
  const views = [];
  const bares = [];
  // A first round of each warms up; then alternating rounds.
  await bare_round();
  await view_round(ROUNDS);
  await sleep(200);
  for (let round = 0; round < ROUNDS; round++) {
    const ms = await bare_round();
    bares.push({ ms, bytes: TOTAL });
    views.push(await view_round(round));
    await sleep(200);
  }
  const rate = (r) => r.bytes / MIB / (r.ms / 1000);
  const fmt = (xs) => xs.map((r) => rate(r).toFixed(1)).join(", ");
  const expected = TOTAL + chunk.filter((b) => b === 10).length * (TOTAL / CHUNK);
  console.log(`terminal widget alone, from memory, bytes drawn: ${fmt(bares)} MiB/s`);
  console.log(`terminal view, cat through a real shell, bytes drawn: ${fmt(views)} MiB/s`);
  console.log(`terminal view, bytes handed to it per round: ${views.map((r) => r.bytes).join(", ")} (the file with CR LF: ${expected})`);
  console.log(`drop notices per round: ${views.map((r) => r.notices).join(", ")}`);
  console.log(`chunks the view's widget refused (lost), all rounds: ${views.at(-1).refused}`);
  console.log(`ratio of the medians view/widget (bytes drawn per second): ${(median(views.map(rate)) / median(bares.map(rate))).toFixed(2)}`);
}
