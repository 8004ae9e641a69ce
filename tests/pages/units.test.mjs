// The pages' helpers, wrappers and toasts in the real browser, on a helper
// page built from the same sources.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { startBridge } from "./bridge.mjs";
import { launch, watchPageErrors } from "./browser.mjs";
import { buildUnits } from "./units/build.mjs";

let browser;
let root;
before(async () => {
  [browser, root] = await Promise.all([launch(), buildUnits()]);
});
after(async () => {
  await browser?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

// The fake clock belongs to the whole browser context: pages that use it get
// a browser of their own.
async function unitsPage({ clock = false } = {}) {
  const bridge = await startBridge({ root });
  const own = clock ? await launch() : null;
  const page = await (own ?? browser).context.newPage();
  const checkPageErrors = watchPageErrors(page);
  if (clock) await page.clock.install({ time: 0 });
  await page.goto(bridge.url);
  await page.waitForFunction(() => "kt" in window);
  // From here on time moves only when the test says so.
  if (clock) await page.clock.pauseAt(60_000);
  return {
    page,
    async close() {
      await page.close();
      await own?.close();
      await bridge.close();
      checkPageErrors();
    },
  };
}

describe("text helpers", () => {
  let s;
  before(async () => (s = await unitsPage()));
  after(() => s.close());

  test("format_size", async () => {
    const cases = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      [10199, "10.0 KB"],
      [10240, "10 KB"],
      [1048575, "1024 KB"],
      [1048576, "1.0 MB"],
      [10485760, "10 MB"],
      [1024 ** 4 * 5, "5.0 TB"],
      [1024 ** 5 * 3, "3072 TB"],
    ];
    const got = await s.page.evaluate((c) => c.map(([n]) => window.kt.format_size(n)), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  test("Base64 decodes straight to bytes and refuses what is not Base64", async () => {
    const got = await s.page.evaluate(() => {
      const bytes = Array.from({ length: 768 }, (_, i) => (i * 7) % 256);
      const same = [];
      for (const n of [0, 1, 2, 3, 4, 5, 767, 768]) {
        const text = btoa(String.fromCharCode(...bytes.slice(0, n)));
        same.push(window.kt.decode_base64_table(text).join() === bytes.slice(0, n).join());
      }
      const bad = ["Zm8", "Zm9v=", "Z!8=", "Zg=a", "Zé8=", "Z\u0141==", "="].map((t) => {
        try {
          window.kt.decode_base64_table(t);
          return "accepted";
        } catch (e) {
          return e.name;
        }
      });
      return { same, bad };
    });
    assert.deepEqual(got.same, Array(8).fill(true));
    assert.deepEqual(got.bad, Array(7).fill("SyntaxError"));
  });

  test("trimming removes exactly the Unicode White_Space set", async () => {
    const cases = [
      ["\u0085 a b\u3000", "a b"],
      ["\t\n\u000b\f\r x \u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "x"],
      ["\ufeffx\ufeff", "\ufeffx\ufeff"],
      ["\u200bx", "\u200bx"],
      ["   ", ""],
    ];
    const got = await s.page.evaluate((c) => c.map(([t]) => window.kt.trim_white_space(t)), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  test("cutting never splits a character", async () => {
    const cases = [
      ["a\u{1F600}b", 2, "a\u{1F600}"],
      ["\u{1F600}\u{1F600}", 1, "\u{1F600}"],
      ["abc", 3, "abc"],
      ["abc", 5, "abc"],
      ["é".repeat(300), 240, "é".repeat(240)],
    ];
    const got = await s.page.evaluate((c) => c.map(([t, n]) => window.kt.cut_code_points(t, n)), cases);
    assert.deepEqual(got, cases.map(([, , want]) => want));
  });

  test("entry paths collapse runs of slashes", async () => {
    const got = await s.page.evaluate(() => [
      window.kt.entry_path("/", "x"),
      window.kt.entry_path("/a//b/", "c"),
      window.kt.entry_path("/a", "b"),
    ]);
    assert.deepEqual(got, ["/x", "/a/b/c", "/a/b"]);
  });

  test("palette result toasts", async () => {
    const got = await s.page.evaluate(() => {
      const tests = (ok, total) => Array.from({ length: total }, (_, i) => ({ providerId: `p${i}`, ok: i < ok }));
      const imports = (n, total) => Array.from({ length: total }, (_, i) => ({ imported: i < n }));
      return [
        window.kt.test_all_summary(tests(2, 9)),
        window.kt.test_all_summary(tests(9, 9)),
        window.kt.import_summary(imports(0, 6)),
        window.kt.import_summary(imports(1, 6)),
      ];
    });
    assert.deepEqual(got, [
      ["Provider test: 2/9 OK", { kind: "warn" }],
      ["Provider test: 9/9 OK", { kind: "success" }],
      ["Imported 0/6 keys from env", { kind: "warn" }],
      ["Imported 1/6 keys from env", { kind: "success" }],
    ]);
  });

  test("error messages of any error value", async () => {
    const got = await s.page.evaluate(() => [
      window.kt.error_message("plain text"),
      window.kt.error_message(new TypeError("typed")),
      window.kt.error_message({}),
      typeof window.kt.error_message(Object.create(null)),
      window.kt.error_message(undefined),
    ]);
    assert.deepEqual(got, ["plain text", "typed", "[object Object]", "string", "undefined"]);
  });
});

describe("command wrappers", () => {
  test("send exactly their argument keys, never null, and pass answers through", async () => {
    const s = await unitsPage();
    try {
      const got = await s.page.evaluate(async () => {
        const sent = [];
        const real = window.__KELTO__;
        window.__KELTO__ = {
          ...real,
          invoke: (cmd, args) => {
            sent.push([cmd, JSON.parse(JSON.stringify(args))]);
            return cmd === "pty_close" ? Promise.reject("no such session") : Promise.resolve(`answer of ${cmd}`);
          },
        };
        const c = window.kt.CommandClient;
        const answers = await Promise.all([
          c.app_about(),
          c.fs_read_dir("/a"),
          c.fs_read_file("/a/b"),
          c.providers_catalog(),
          c.providers_key_status(),
          c.providers_key_status(null),
          c.provider_list_models("openai"),
          c.providers_test_all(),
          c.secrets_import_from_env(),
          c.secrets_import_from_env(true),
          c.secrets_get("kelto", "acct"),
          c.secrets_set("kelto", "acct", "pw"),
          c.secrets_delete("kelto", "acct"),
          c.native_capabilities_catalog(),
          c.pty_open(80, 24, () => {}),
          c.pty_write(3, "ls\r"),
          c.pty_resize(3, 100, 30),
          c.open_settings_window(),
          c.open_settings_window("providers"),
        ]);
        const rejected = await c.pty_close(3).catch((e) => e);
        window.__KELTO__ = real;
        return { sent, answers, rejected };
      });
      const channel = got.sent.find(([cmd]) => cmd === "pty_open")[1].onEvent;
      assert.match(channel, /^__CHANNEL__:\d+$/);
      assert.deepEqual(got.sent, [
        ["app_about", {}],
        ["fs_read_dir", { path: "/a" }],
        ["fs_read_file", { path: "/a/b" }],
        ["providers_catalog", {}],
        ["providers_key_status", {}],
        ["providers_key_status", {}],
        ["provider_list_models", { providerId: "openai" }],
        ["providers_test_all", {}],
        ["secrets_import_from_env", { overwrite: false }],
        ["secrets_import_from_env", { overwrite: true }],
        ["secrets_get", { service: "kelto", account: "acct" }],
        ["secrets_set", { service: "kelto", account: "acct", password: "pw" }],
        ["secrets_delete", { service: "kelto", account: "acct" }],
        ["native_capabilities_catalog", {}],
        ["pty_open", { cols: 80, rows: 24, onEvent: channel }],
        ["pty_write", { id: 3, data: "ls\r" }],
        ["pty_resize", { id: 3, cols: 100, rows: 30 }],
        ["open_settings_window", {}],
        ["open_settings_window", { tab: "providers" }],
        ["pty_close", { id: 3 }],
      ]);
      assert.equal(got.answers[1], "answer of fs_read_dir");
      assert.equal(got.rejected, "no such session");
    } finally {
      await s.close();
    }
  });
});

describe("toasts", () => {
  const toasts = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll("#kt-toast-host > *")].map((t) => ({
        text: t.textContent,
        className: t.className,
        role: t.getAttribute("role"),
      })),
    );

  test("an error toast reads context and error text and stays 8000 ms", async () => {
    const s = await unitsPage({ clock: true });
    try {
      await s.page.evaluate(() => window.kt.show_error_toast("pty_write failed", "no such session"));
      await s.page.clock.runFor(100);
      assert.deepEqual(await toasts(s.page), [
        { text: "pty_write failed: no such session", className: "kt-toast kt-toast-error kt-toast-enter", role: "status" },
      ]);
      await s.page.clock.runFor(7899);
      assert.equal((await toasts(s.page))[0].className, "kt-toast kt-toast-error kt-toast-enter");
      await s.page.clock.runFor(1);
      // Leaving, or already gone when the real transition has ended meanwhile.
      const leaving = await toasts(s.page);
      assert.ok(leaving.length === 0 || leaving[0].className.includes("kt-toast-leave"), leaving[0]?.className);
      await s.page.clock.runFor(1000);
      assert.deepEqual(await toasts(s.page), []);
    } finally {
      await s.close();
    }
  });

  test("other kinds stay 4000 ms; kind null is info; the text is never markup", async () => {
    const s = await unitsPage({ clock: true });
    try {
      await s.page.evaluate(() => {
        window.kt.show_toast("<b>first</b>", { kind: null });
        window.kt.show_toast("second", { kind: "success", timeoutMs: null });
      });
      await s.page.clock.runFor(3999);
      const shown = await toasts(s.page);
      assert.deepEqual(
        shown.map((t) => [t.text, t.className]),
        [
          ["<b>first</b>", "kt-toast kt-toast-info kt-toast-enter"],
          ["second", "kt-toast kt-toast-success kt-toast-enter"],
        ],
      );
      assert.equal(await s.page.locator("#kt-toast-host b").count(), 0);
      await s.page.clock.runFor(1);
      assert.ok((await toasts(s.page)).every((t) => t.className.includes("kt-toast-leave")));
    } finally {
      await s.close();
    }
  });

  test("a click dismisses at once, the leaving toast takes no clicks, the time-out changes nothing", async () => {
    const s = await unitsPage({ clock: true });
    try {
      await s.page.evaluate(() => {
        window.kt.show_toast("clicked");
        window.kt.show_toast("kept", { timeoutMs: 60000 });
      });
      await s.page.clock.runFor(50);
      // Read in the same task as the click: the real transition may end soon after.
      const [className, pointerEvents] = await s.page.evaluate(() => {
        const t = [...document.querySelectorAll(".kt-toast")].find((e) => e.textContent === "clicked");
        t.click();
        return [t.className, getComputedStyle(t).pointerEvents];
      });
      assert.match(className, /kt-toast-leave/);
      assert.equal(pointerEvents, "none");
      await s.page.clock.runFor(5000);
      assert.deepEqual((await toasts(s.page)).map((t) => t.text), ["kept"]);
    } finally {
      await s.close();
    }
  });

  test("a zero time-out toast is removed although no transition ever runs", async () => {
    const s = await unitsPage();
    try {
      await s.page.evaluate(() => window.kt.show_toast("gone", { timeoutMs: 0 }));
      await s.page.waitForFunction(() => document.querySelectorAll(".kt-toast").length === 0);
    } finally {
      await s.close();
    }
  });

  test("a removed host is made anew; newer toasts stand below older ones", async () => {
    const s = await unitsPage();
    try {
      const got = await s.page.evaluate(() => {
        window.kt.show_toast("one", { timeoutMs: 60000 });
        document.getElementById("kt-toast-host").remove();
        window.kt.show_toast("two", { timeoutMs: 60000 });
        window.kt.show_toast("three", { timeoutMs: 60000 });
        const hosts = document.querySelectorAll(".kt-toast-host");
        return {
          hosts: hosts.length,
          id: hosts[0].id,
          last: document.body.lastElementChild === hosts[0],
          texts: [...hosts[0].children].map((t) => t.textContent),
        };
      });
      assert.deepEqual(got, { hosts: 1, id: "kt-toast-host", last: true, texts: ["two", "three"] });
    } finally {
      await s.close();
    }
  });
});

describe("terminal view on a scripted session", () => {
  test("the view holds its channel while the widget is 4 MiB behind and lets go once it has caught up", async () => {
    const s = await unitsPage();
    try {
      const got = await s.page.evaluate(async () => {
        const real = window.__KELTO__;
        window.__KELTO__ = {
          ...real,
          invoke: (cmd, args) => {
            if (cmd === "pty_open") window.__channel = args.onEvent;
            return Promise.resolve(cmd === "pty_open" ? 7 : null);
          },
        };
        const area = document.createElement("main");
        area.style.cssText = "display:flex;flex-direction:column;width:600px;height:300px";
        document.body.append(area);
        const cleanup = window.kt.TerminalView(area);
        while (!window.__channel) await new Promise((r) => setTimeout(r, 0));
        const c = window.__channel;
        // 64 KiB of lines per message; 100 messages, handed over at once.
        const data = btoa(("y".repeat(62) + "\r\n").repeat(1024));
        const answers = [];
        for (let i = 0; i < 100; i++) answers.push(c.onmessage({ type: "data", data }));
        const held = answers.map((a, i) => (a ? i : -1)).filter((i) => i >= 0);
        const settled = await Promise.race([answers[held[0]].then(() => true), new Promise((r) => setTimeout(() => r(false), 20000))]);
        c.onmessage({ type: "exit", code: 0 });
        const rows = area.querySelector(".xterm-rows");
        while (!rows.textContent.includes("[process exited code=0]")) await new Promise((r) => requestAnimationFrame(r));
        cleanup();
        window.__KELTO__ = real;
        return { first: held[0], count: held.length, same: answers.slice(held[0]).every((a) => a === answers[held[0]]), settled };
      });
      // Past 4 MiB waiting (the 65th message) every answer is the one promise,
      // and it settles once the widget has parsed its way down.
      assert.deepEqual(got, { first: 64, count: 36, same: true, settled: true });
    } finally {
      await s.close();
    }
  });

  test("a character split across two data messages is shown once and whole; exit code -1", async () => {
    const s = await unitsPage();
    try {
      await s.page.evaluate(async () => {
        const sent = (window.__sent = []);
        const real = window.__KELTO__;
        window.__KELTO__ = {
          ...real,
          invoke: (cmd, args) => {
            sent.push([cmd, args]);
            if (cmd === "pty_open") window.__channel = args.onEvent;
            return Promise.resolve(cmd === "pty_open" ? 7 : null);
          },
        };
        const area = document.createElement("main");
        area.style.cssText = "display:flex;flex-direction:column;width:600px;height:300px";
        document.body.append(area);
        window.__cleanup = window.kt.TerminalView(area);
        while (!window.__channel) await new Promise((r) => setTimeout(r, 0));
        const b64 = (bytes) => btoa(String.fromCharCode(...bytes));
        const c = window.__channel;
        c.onmessage({ type: "data", data: b64([0x61, 0xc3]) });
        c.onmessage({ type: "data", data: b64([0xa9, 0x62, 0xf0, 0x9f]) });
        c.onmessage({ type: "data", data: b64([0x98, 0x80]) });
        c.onmessage({ type: "exit", code: -1 });
      });
      await s.page.waitForFunction(() =>
        [...document.querySelectorAll(".xterm-rows > div")].some((r) => r.textContent.includes("[process exited code=-1]")),
      );
      const lines = await s.page.locator(".xterm-rows > div").evaluateAll((rows) => rows.map((r) => r.textContent.trimEnd()));
      assert.deepEqual(lines.slice(0, 2), ["aéb\u{1F600}", "[process exited code=-1]"]);
      const sent = await s.page.evaluate(() => {
        window.__cleanup();
        return window.__sent.map(([cmd, args]) => [cmd, cmd === "pty_open" ? Object.keys(args) : args]);
      });
      // The session's own calls (the terminal's menu is built beside them).
      const pty = sent.filter(([cmd]) => cmd.startsWith("pty_"));
      assert.deepEqual(pty[0], ["pty_open", ["cols", "rows", "onEvent"]]);
      assert.deepEqual(pty.at(-1), ["pty_close", { id: 7 }]);
    } finally {
      await s.close();
    }
  });
});
