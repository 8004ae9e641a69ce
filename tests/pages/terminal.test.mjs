// The terminal view running a real shell through the real core. The session
// tests skip while the host answers that the terminal commands are not in
// this build; the failure and keyboard tests run either way.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { UNAVAILABLE } from "./bridge.mjs";
import { bootMain, launch, nullArguments } from "./browser.mjs";

let browser;
let home;
before(async () => {
  browser = await launch();
  home = await mkdtemp(join(tmpdir(), "kelto-term-"));
});
after(async () => {
  await browser?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

const ENV = () => ({ HOME: home, SHELL: "/bin/bash", TERM: "dumb" });

async function session() {
  return bootMain(browser, { env: ENV(), home });
}

// Opens a session on the host directly to learn whether terminals exist here.
async function ptyAnswer(bridge) {
  const answer = await bridge.hostCall("pty_open", { cols: 80, rows: 24, onEvent: "__CHANNEL__:9999" });
  if ("ok" in answer) await bridge.hostCall("pty_close", { id: answer.ok });
  return answer;
}

async function unavailable(t, bridge) {
  const answer = await ptyAnswer(bridge);
  if ("err" in answer && UNAVAILABLE.test(answer.err)) {
    t.skip(answer.err);
    return true;
  }
  return false;
}

async function waitLine(page, want) {
  try {
    await page.waitForFunction(
      (w) => [...document.querySelectorAll(".xterm-rows > div")].some((r) => r.textContent.replace(/\s+$/, "") === w),
      want,
      { timeout: 30000 },
    );
  } catch (error) {
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent.replace(/\s+$/, "")).filter(Boolean),
    );
    throw new Error(`no line ${JSON.stringify(want)} in the terminal; its lines: ${JSON.stringify(rows)}`, { cause: error });
  }
}

const closedIds = (bridge) => bridge.calls.filter((c) => c.cmd === "pty_close").map((c) => c.args.id);

describe("terminal view", () => {
  test("mounts the widget and reports a failed start in the terminal itself", async (t) => {
    const s = await session();
    try {
      const answer = await ptyAnswer(s.bridge);
      if ("ok" in answer) return t.skip("terminals are available: the failure cannot be shown");
      await s.page.keyboard.press("Control+2");
      await waitLine(s.page, `Failed to start PTY: ${answer.err}`);
      assert.equal(await s.page.getAttribute("#kt-main", "class"), "kt-panel kt-panel-terminal");
      assert.equal(await s.page.locator("#kt-main > .kt-term-wrap > .xterm").count(), 1);
      const toasts = await s.page.locator(".kt-toast").allTextContents();
      assert.deepEqual(toasts.filter((t) => t.includes("pty")), []);
      const open = s.bridge.calls.find((c) => c.cmd === "pty_open");
      assert.deepEqual(Object.keys(open.args), ["cols", "rows", "onEvent"]);
      assert.deepEqual([open.args.cols, open.args.rows], [80, 24]);
      await s.page.keyboard.type("ls");
      assert.ok(!s.bridge.calls.some((c) => c.cmd === "pty_write"));
    } finally {
      await s.close();
    }
  });

  test("in the terminal Ctrl+letter stays the shell's; Ctrl+Shift+K, Ctrl+digit and Ctrl+, are the app's", async () => {
    const s = await session();
    try {
      await s.page.keyboard.press("Control+2");
      await s.page.waitForSelector(".xterm-helper-textarea");
      await s.page.waitForFunction(() => document.activeElement?.classList.contains("xterm-helper-textarea"));
      await s.page.keyboard.press("Control+k");
      assert.equal(await s.page.locator(".kt-palette-overlay:not([hidden])").count(), 0);
      await s.page.keyboard.press("Control+Shift+K");
      await s.page.waitForSelector(".kt-palette-overlay:not([hidden])");
      await s.page.keyboard.press("Escape");
      // Focus goes back to the terminal.
      await s.page.waitForFunction(() => document.activeElement?.classList.contains("xterm-helper-textarea"));
      const prevented = await s.page.evaluate(() => {
        const e = new KeyboardEvent("keydown", { key: ",", ctrlKey: true, bubbles: true, cancelable: true });
        document.activeElement.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(prevented, true);
      await s.page.keyboard.press("Control+4");
      await s.page.waitForSelector(".kt-panel-capabilities");
      assert.ok(!s.bridge.calls.some((c) => c.cmd === "pty_write" && /[1-5,]/.test(c.args.data)));
    } finally {
      await s.close();
    }
  });

  test("runs a real shell: typed input, output, the exit line; leaving closes the session", async (t) => {
    const s = await session();
    try {
      if (await unavailable(t, s.bridge)) return;
      await s.page.keyboard.press("Control+2");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_open" && c.answer), "pty_open");
      const open = s.bridge.calls.find((c) => c.cmd === "pty_open");
      assert.ok("ok" in open.answer, open.answer.err);
      const id = open.answer.ok;
      assert.deepEqual(Object.keys(open.args), ["cols", "rows", "onEvent"]);
      // The fitted size follows the answer.
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_resize" && c.args.id === id), "pty_resize");

      await s.page.locator(".xterm-helper-textarea").focus();
      await s.page.keyboard.type("echo h''i\r");
      await waitLine(s.page, "hi");
      assert.ok(s.bridge.calls.some((c) => c.cmd === "pty_write" && c.args.id === id));

      await s.page.keyboard.type("exit 3\r");
      await waitLine(s.page, "[process exited code=3]");
      const dim = await s.page.evaluate(() =>
        [...document.querySelectorAll(".xterm-rows span")].some(
          (span) => span.textContent.includes("[process exited") && span.className.includes("xterm-dim"),
        ),
      );
      assert.ok(dim, "the exit line is dim");

      await s.page.keyboard.press("Control+5");
      await s.bridge.until(() => closedIds(s.bridge).includes(id), "pty_close");
      const close = s.bridge.calls.find((c) => c.cmd === "pty_close");
      await s.bridge.until(() => close.answer !== undefined, "the pty_close answer");
      assert.equal(await s.page.locator(".xterm").count(), 0);
      assert.deepEqual(nullArguments(s.bridge.calls), []);

      // Coming back opens another session.
      await s.page.keyboard.press("Control+2");
      await s.bridge.until(() => s.bridge.calls.filter((c) => c.cmd === "pty_open" && c.answer).length === 2);
      const second = s.bridge.calls.filter((c) => c.cmd === "pty_open")[1].answer.ok;
      assert.notEqual(second, id);
    } finally {
      await s.close();
    }
  });

  test("leaving by key, sidebar or palette keeps the session: same shell, its output, its size; focus back in it", async (t) => {
    const s = await session();
    try {
      if (await unavailable(t, s.bridge)) return;
      await s.page.keyboard.press("Control+2");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_resize"), "pty_resize");
      const id = s.bridge.calls.find((c) => c.cmd === "pty_open").answer.ok;
      await s.page.locator(".xterm-helper-textarea").focus();
      await s.page.keyboard.type("KELTO_MARK=kept-$((6*7)); echo $KELTO_MARK\r");
      await waitLine(s.page, "kept-42");
      const size = s.bridge.calls.find((c) => c.cmd === "pty_resize").args;

      const inTerminal = () => document.activeElement?.classList.contains("xterm-helper-textarea") === true;
      const palette = async (label) => {
        await s.page.keyboard.press(label === "Go: Terminal" ? "Control+K" : "Control+Shift+K");
        await s.page.waitForSelector(".kt-palette-overlay:not([hidden])");
        await s.page.keyboard.type(label);
        await s.page.keyboard.press("Enter");
      };
      const ways = [
        ["Ctrl+digit", () => s.page.keyboard.press("Control+1"), () => s.page.keyboard.press("Control+2")],
        [
          "sidebar",
          () => s.page.click(".kt-nav[data-route=workspace]"),
          () => s.page.click(".kt-nav[data-route=terminal]"),
        ],
        ["palette", () => palette("Go: Workspace"), () => palette("Go: Terminal")],
      ];
      for (const [i, [way, leave, back]] of ways.entries()) {
        // Output the shell writes while the view is away is there on return.
        await s.page.keyboard.type(`sleep 0.3; echo later-$((${i}+100))\r`);
        await leave();
        await s.page.waitForSelector("#kt-main.kt-panel-workspace");
        assert.equal(await s.page.locator("#kt-main .xterm").count(), 0, way);
        await back();
        await s.page.waitForSelector("#kt-main.kt-panel-terminal > .kt-term-wrap > .xterm");
        await waitLine(s.page, `later-${i + 100}`);
        await s.page.waitForFunction(inTerminal, undefined, { timeout: 30000 });
        assert.equal(await s.page.locator(".xterm").count(), 1, way);
      }
      // The same shell: its variable is still set.
      await s.page.keyboard.type('echo "again-$KELTO_MARK"\r');
      await waitLine(s.page, "again-kept-42");
      assert.equal(s.bridge.calls.filter((c) => c.cmd === "pty_open").length, 1);
      assert.deepEqual(closedIds(s.bridge), []);
      // Hidden, the widget kept its size: no other size reached the session.
      const sizes = s.bridge.calls.filter((c) => c.cmd === "pty_resize").map((c) => c.args);
      assert.deepEqual(sizes, sizes.map(() => ({ ...size, id })));
    } finally {
      await s.close();
    }
  });

  test("a click on the title bar, status bar or empty space keeps the keys in the terminal; the sidebar and the gear give them back", async () => {
    const s = await session();
    try {
      await s.page.keyboard.press("Control+2");
      await s.page.waitForSelector("#kt-main .xterm-helper-textarea");
      const focus = () =>
        s.page.evaluate(() => {
          const a = document.activeElement;
          return a?.classList.contains("xterm-helper-textarea") && a.closest("#kt-main") ? "terminal" : a?.outerHTML.slice(0, 60);
        });
      await s.page.waitForFunction(() => document.activeElement?.classList.contains("xterm-helper-textarea"));
      // Spots that are no control: the title bar's drag region and name, the
      // status bar and its text, the sidebar below its items, the view's margin.
      const spots = {
        "title bar": async () => {
          const r = await s.page.locator(".kt-titlebar .kt-spacer").boundingBox();
          return [r.x + r.width / 2, r.y + r.height / 2];
        },
        "app name": async () => {
          const r = await s.page.locator(".kt-brand").boundingBox();
          return [r.x + r.width / 2, r.y + r.height / 2];
        },
        "status bar": async () => {
          const r = await s.page.locator("#kt-statusbar .kt-spacer").boundingBox();
          return [r.x + r.width / 2, r.y + r.height / 2];
        },
        "status text": async () => {
          const r = await s.page.locator("#kt-status-route").boundingBox();
          return [r.x + 4, r.y + r.height / 2];
        },
        "sidebar space": async () => {
          const r = await s.page.locator("#kt-sidebar").boundingBox();
          return [r.x + r.width / 2, r.y + r.height - 20];
        },
        "view margin": async () => {
          const r = await s.page.locator("#kt-main").boundingBox();
          return [r.x + r.width / 2, r.y + 2];
        },
      };
      for (const [spot, where] of Object.entries(spots)) {
        const [x, y] = await where();
        for (const button of ["left", "middle", "right"]) {
          await s.page.mouse.click(x, y, { button });
          if (button === "right") await s.page.keyboard.press("Escape");
          assert.equal(await focus(), "terminal", `after a ${button} click on the ${spot}`);
        }
      }
      // Controls used with the pointer hand the keys back to the view.
      await s.page.click(".kt-nav[data-route=workspace]");
      await s.page.click(".kt-nav[data-route=terminal]");
      assert.equal(await focus(), "terminal", "after the sidebar");
      await s.page.click(".kt-nav[data-route=terminal]");
      assert.equal(await focus(), "terminal", "after the current view's sidebar item");
      await s.page.click("#kt-titlebar-settings");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "open_settings_window"), "open_settings_window");
      assert.equal(await focus(), "terminal", "after the gear");
    } finally {
      await s.close();
    }
  });

  test("a middle click pastes the shell's primary selection, and reaches a program that reads the mouse instead", async (t) => {
    const s = await bootMain(browser, {
      env: ENV(),
      home,
      fake: (cmd) => (cmd === "plugin:selection|read_primary" ? { ok: "from-primary" } : undefined),
    });
    try {
      if (await unavailable(t, s.bridge)) return;
      await s.page.keyboard.press("Control+2");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_resize"), "pty_resize");
      const written = () => s.bridge.calls.filter((c) => c.cmd === "pty_write").map((c) => c.args.data);
      // The shell asks for bracketed paste.
      const pastes = () => written().filter((d) => d === "\x1b[200~from-primary\x1b[201~").length;
      const reads = () => s.bridge.calls.filter((c) => c.cmd === "plugin:selection|read_primary").length;
      const box = await s.page.locator("#kt-main .xterm-screen").boundingBox();
      const middle = async (modifiers = []) => {
        for (const m of modifiers) await s.page.keyboard.down(m);
        await s.page.mouse.click(box.x + 40, box.y + 40, { button: "middle" });
        for (const m of modifiers) await s.page.keyboard.up(m);
      };
      await middle();
      await s.bridge.until(() => pastes() === 1, "the primary selection written");
      assert.equal(reads(), 1);

      // With mouse reports on (SGR form), the click is the program's;
      // Shift+click pastes.
      await s.page.keyboard.press("Control+u");
      await s.page.keyboard.type("printf '\\033[?1000;1006h'; echo mouse-$((6*7))\r");
      await waitLine(s.page, "mouse-42");
      const before = written().length;
      await middle();
      await s.bridge.until(() => written().length > before, "the mouse report");
      assert.match(written().at(-1), /^\x1b\[<1;/);
      assert.equal(reads(), 1);
      // The shell may not have asked for bracketed paste again yet: the
      // text with or without the brackets.
      const primary = () => written().filter((d) => d.includes("from-primary")).length;
      await middle(["Shift"]);
      await s.bridge.until(() => reads() === 2 && primary() === 2, "the Shift+click paste");
    } finally {
      await s.close();
    }
  });

  test("at every window height the last row lies wholly inside the view area, and the rows fill it", async () => {
    const s = await session();
    try {
      await s.page.setViewportSize({ width: 800, height: 600 });
      await s.page.keyboard.press("Control+2");
      await s.page.waitForSelector(".xterm-rows > div");
      for (const height of [420, 467, 500, 533, 567, 600, 644, 733]) {
        await s.page.setViewportSize({ width: 800, height });
        const got = await s.page.evaluate(async () => {
          // The widget refits on the size change and renders on a later frame.
          for (let i = 0; i < 6; i++) await new Promise((r) => requestAnimationFrame(r));
          const area = document.querySelector("#kt-main");
          const rows = [...document.querySelectorAll("#kt-main .xterm-rows > div")];
          const last = rows.at(-1).getBoundingClientRect();
          return {
            areaBottom: area.getBoundingClientRect().bottom,
            lastBottom: last.bottom,
            rowHeight: last.height,
            scrolls: area.scrollHeight > area.clientHeight,
          };
        });
        const where = `at 800x${height}: ${JSON.stringify(got)}`;
        assert.ok(got.lastBottom <= got.areaBottom, where);
        assert.equal(got.scrolls, false, where);
        // No whole row is left unused below the last one (beside the margin).
        assert.ok(got.areaBottom - got.lastBottom < got.rowHeight + 8, where);
      }
    } finally {
      await s.close();
    }
  });

  test("Ctrl+Shift+C copies the selection and never reaches the shell", async (t) => {
    const s = await session();
    try {
      if (await unavailable(t, s.bridge)) return;
      await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: s.bridge.url });
      await s.page.keyboard.press("Control+2");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_resize"), "pty_resize");
      await s.page.locator(".xterm-helper-textarea").focus();
      await s.page.keyboard.type("echo kelto-copy-$((6*7))\r");
      await waitLine(s.page, "kelto-copy-42");
      await s.page.evaluate(() => navigator.clipboard.writeText("before"));
      const writes = () => s.bridge.calls.filter((c) => c.cmd === "pty_write").length;
      const before = writes();

      // Without a selection the clipboard keeps what it had.
      await s.page.keyboard.press("Control+Shift+C");
      assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), "before");

      // A double click selects the output's word.
      const row = s.page.locator(".xterm-rows > div", { hasText: /^kelto-copy-42\s*$/ });
      const box = await row.boundingBox();
      await s.page.mouse.dblclick(box.x + 20, box.y + box.height / 2);
      await s.page.waitForFunction(() => document.querySelector(".xterm-selection div") !== null);
      await s.page.keyboard.press("Control+Shift+C");
      await s.page.waitForFunction(async () => (await navigator.clipboard.readText()) !== "before");
      assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), "kelto-copy-42");
      assert.equal(writes(), before, "Ctrl+Shift+C wrote to the shell");
    } finally {
      await browser.context.clearPermissions();
      await s.close();
    }
  });

  test("leaving the terminal quickly, again and again, leaves no error behind", async () => {
    const s = await session();
    try {
      for (let round = 0; round < 15; round++) {
        await s.page.keyboard.press("Control+2");
        await s.page.keyboard.press("Control+1");
      }
      // The widget's timers (cursor blink, refresh) would have run by now.
      await s.page.waitForTimeout(1500);
      // One widget, kept hidden, and one session behind it.
      assert.equal(await s.page.locator(".xterm").count(), 1);
      assert.equal(await s.page.locator("#kt-main .xterm").count(), 0);
      assert.equal(s.bridge.calls.filter((c) => c.cmd === "pty_open").length, 1);
    } finally {
      await s.close();
    }
  });

  test("leaving before pty_open answers keeps the late session: back in the view it is sized and typed into", async (t) => {
    const s = await session();
    try {
      if (await unavailable(t, s.bridge)) return;
      const release = s.bridge.hold((c) => c.cmd === "pty_open");
      await s.page.keyboard.press("Control+2");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_open"), "pty_open");
      await s.page.keyboard.press("Control+5");
      await s.page.waitForSelector(".kt-about-card");
      release();
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_open" && c.answer), "the pty_open answer");
      const id = s.bridge.calls.find((c) => c.cmd === "pty_open").answer.ok;
      await s.page.keyboard.press("Control+2");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "pty_resize" && c.args.id === id), "pty_resize");
      await s.page.keyboard.type("echo late-$((6*7))\r");
      await waitLine(s.page, "late-42");
      assert.deepEqual(closedIds(s.bridge), []);
      assert.equal(s.bridge.calls.filter((c) => c.cmd === "pty_open").length, 1);
    } finally {
      await s.close();
    }
  });
});
