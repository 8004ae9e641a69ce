// The main window's page against the real core: boot, the five views by every
// road, the palette, the About and Capabilities views, failure toasts.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { bootMain, launch, nullArguments, openMain, text, waitText, waitToast } from "./browser.mjs";

const ROUTES = ["workspace", "terminal", "providers", "capabilities", "about"];
// HOME is a throw-away folder; the start folder the page learns is a missing
// folder inside it, so the first listing fails.
let ENV;
let MISSING;
let browser;
let scratch;
before(async () => {
  scratch = await mkdtemp(join(tmpdir(), "kelto-main-"));
  MISSING = join(scratch, "missing");
  ENV = { HOME: scratch, DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent-kelto-bus" };
  browser = await launch();
});
after(async () => {
  await browser?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

async function session(options = {}) {
  return bootMain(browser, { env: ENV, home: MISSING, ...options });
}

async function shown(page) {
  return page.evaluate(() => ({
    route: document.getElementById("kt-status-route").textContent,
    panel: document.getElementById("kt-main").className,
    active: [...document.querySelectorAll(".kt-nav-active")].map((b) => b.dataset.route),
  }));
}

async function waitRoute(page, route) {
  await waitText(page, "#kt-status-route", `route: ${route}`);
  assert.deepEqual(await shown(page), {
    route: `route: ${route}`,
    panel: `kt-panel kt-panel-${route}`,
    active: [route],
  });
}

describe("boot", () => {
  test("wires, listens, mounts the workspace and then shows the window", async () => {
    const s = await session();
    try {
      const about = (await s.bridge.hostCall("app_about", {})).ok;
      await waitText(
        s.page,
        "#kt-status-build",
        `${about.name} ${about.version} · ${about.releaseChannel} · ${about.target} · ${about.gitSha}`,
      );
      await waitRoute(s.page, "workspace");
      const order = s.bridge.calls.map((c) => c.cmd);
      assert.equal(order[0], "plugin:event|listen");
      assert.deepEqual(s.bridge.calls[0].args.event, "kelto:nav");
      assert.ok(order.indexOf("plugin:window|show") > order.indexOf("app_about"));
      assert.equal(await s.page.title(), "Kelto Desk");
      assert.equal(await s.page.getAttribute("body", "data-window"), "main");
      assert.equal(await text(s.page, ".kt-brand"), "Kelto\u00a0Desk");
      assert.notEqual(await s.page.getAttribute(".kt-titlebar", "data-shell-drag-region"), null);
      assert.deepEqual(
        await s.page.locator(".kt-nav").evaluateAll((bs) => bs.map((b) => [b.dataset.route, b.textContent])),
        [
          ["workspace", "\u{1F4C2}WorkspaceCtrl+1"],
          ["terminal", "\u2328\uFE0ETerminalCtrl+2"],
          ["providers", "\u26A1\uFE0EProvidersCtrl+3"],
          ["capabilities", "\u2692\uFE0ECapabilitiesCtrl+4"],
          ["about", "\u24D8AboutCtrl+5"],
        ],
      );
      assert.equal(await s.page.getAttribute("#kt-titlebar-settings", "title"), "Settings (Ctrl+,)");
      assert.deepEqual(nullArguments(s.bridge.calls), []);
    } finally {
      await s.close();
    }
  });

  test("a failing app_about leaves build unknown and the boot goes on", async () => {
    // A bridge whose page sees app_about fail: the reply is replaced before it leaves.
    const s = await openMain(browser, {
      env: ENV,
      fake: (cmd) => (cmd === "app_about" ? { err: "no build information" } : undefined),
    });
    try {
      await s.bridge.until(() => s.bridge.state.shown, "the window to be shown");
      await waitText(s.page, "#kt-status-build", "build: unknown");
      await waitRoute(s.page, "workspace");
    } finally {
      await s.close();
    }
  });

  test("a failed listener registration stops the boot with the window hidden", async () => {
    const s = await openMain(browser, { env: ENV, failListen: true });
    try {
      await s.page.waitForEvent("console", { predicate: (m) => m.text().startsWith("boot failed:") });
      assert.equal(s.bridge.state.shown, false);
      assert.deepEqual(
        s.bridge.calls.map((c) => c.cmd),
        ["plugin:event|listen"],
      );
      assert.equal(await s.page.locator("#kt-main > *").count(), 0);
    } finally {
      await s.close();
    }
  });
});

describe("navigation", () => {
  let s;
  before(async () => (s = await session()));
  after(() => s.close());

  const roads = {
    sidebar: (route) => s.page.click(`.kt-nav[data-route=${route}]`),
    shortcut: (route) => s.page.keyboard.press(`Control+${ROUTES.indexOf(route) + 1}`),
    palette: async (route) => {
      // The terminal keeps plain Ctrl+letter for the shell.
      const inTerminal = await s.page.evaluate(() => document.activeElement?.closest(".kt-term-wrap") != null);
      await s.page.keyboard.press(inTerminal ? "Control+Shift+K" : "Control+k");
      await s.page.fill(".kt-palette-input", `go: ${route}`);
      await s.page.keyboard.press("Enter");
    },
    "kelto:nav": (route) => s.bridge.emit("kelto:nav", route),
  };

  for (const [road, go] of Object.entries(roads)) {
    test(`reaches the five views by ${road}`, async () => {
      for (const route of [...ROUTES.slice(1), ROUTES[0]]) {
        await go(route);
        await waitRoute(s.page, route);
      }
    });
  }

  // Records what is mounted into the view area from now on.
  const watchMounts = () =>
    s.page.evaluate(() => {
      window.__mounts = [];
      window.__mountObserver?.disconnect();
      window.__mountObserver = new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.__mounts.push(n.className);
      });
      window.__mountObserver.observe(document.getElementById("kt-main"), { childList: true });
    });

  for (const route of ["providers", "capabilities"]) {
    test(`every road to the current view (${route}) mounts nothing again`, async () => {
      await roads.sidebar(route);
      await waitRoute(s.page, route);
      const catalogCalls = s.bridge.calls.filter((c) => c.cmd === "native_capabilities_catalog").length;
      await watchMounts();
      for (const go of Object.values(roads)) await go(route);
      // Events arrive in order: once "about" is shown, the earlier ones were handled.
      s.bridge.emit("kelto:nav", "about");
      await waitRoute(s.page, "about");
      assert.deepEqual(await s.page.evaluate(() => window.__mounts), ["kt-card kt-about-card"]);
      assert.equal(s.bridge.calls.filter((c) => c.cmd === "native_capabilities_catalog").length, catalogCalls);
    });
  }

  test("other key combinations navigate nowhere and keep their default action", async () => {
    await roads.sidebar("about");
    await waitRoute(s.page, "about");
    const got = await s.page.evaluate(() => {
      const seen = [];
      const record = (e) => seen.push([e.key, e.defaultPrevented]);
      window.addEventListener("keydown", record);
      const combos = [
        { key: "3", ctrlKey: true, shiftKey: true },
        { key: "3", ctrlKey: true, altKey: true },
        { key: "3", ctrlKey: true, metaKey: true },
        { key: "6", ctrlKey: true },
        { key: "0", ctrlKey: true },
        { key: "1", metaKey: true },
        { key: "2" },
      ];
      for (const c of combos) document.body.dispatchEvent(new KeyboardEvent("keydown", { ...c, bubbles: true, cancelable: true }));
      window.removeEventListener("keydown", record);
      return seen;
    });
    assert.deepEqual(got.map(([, prevented]) => prevented), [false, false, false, false, false, false, false]);
    assert.deepEqual(await shown(s.page), { route: "route: about", panel: "kt-panel kt-panel-about", active: ["about"] });
  });

  test("kelto:nav ignores payloads that name no route", async () => {
    await roads.sidebar("about");
    await waitRoute(s.page, "about");
    await watchMounts();
    for (const payload of ["general", "providers-tab", 3, null, { route: "workspace" }, ["terminal"], "Workspace"]) {
      s.bridge.emit("kelto:nav", payload);
    }
    s.bridge.emit("kelto:nav", "capabilities");
    await waitRoute(s.page, "capabilities");
    assert.deepEqual(await s.page.evaluate(() => window.__mounts), ["kt-panel-header", "kt-capability-groups"]);
  });
});

describe("command palette", () => {
  let s;
  before(async () => (s = await session()));
  after(() => s.close());

  const rows = () =>
    s.page.locator(".kt-palette-list > *").evaluateAll((els) =>
      els.map((e) => ({
        className: e.className,
        label: e.querySelector(".kt-palette-label")?.textContent ?? e.textContent,
        hint: e.querySelector(".kt-palette-hint")?.textContent ?? null,
      })),
    );
  const open = async () => {
    await s.page.keyboard.press("Control+k");
    await s.page.waitForSelector(".kt-palette-overlay:not([hidden])");
  };
  const isShown = () => s.page.locator(".kt-palette-overlay").evaluate((o) => !o.hidden);

  test("opens with the ten commands in order", async () => {
    await open();
    assert.equal(await s.page.getAttribute(".kt-palette-input", "placeholder"), "Type a command…");
    assert.equal(await s.page.evaluate(() => document.activeElement.className), "kt-palette-input");
    assert.deepEqual(
      (await rows()).map((r) => [r.label, r.hint]),
      [
        ["Go: Workspace", "Ctrl+1"],
        ["Go: Terminal", "Ctrl+2"],
        ["Go: Providers", "Ctrl+3"],
        ["Go: Capabilities", "Ctrl+4"],
        ["Go: About", "Ctrl+5"],
        ["Open Settings", "Ctrl+,"],
        ["Open Settings → Providers", null],
        ["Providers: Test all", "probe model lists"],
        ["Providers: Import keys from env", "non-destructive"],
        ["Providers: Import keys from env (overwrite)", "replaces existing"],
      ],
    );
    assert.deepEqual(
      (await rows()).map((r) => r.className),
      ["kt-palette-row kt-palette-row-active", ...Array(9).fill("kt-palette-row")],
    );
    await s.page.keyboard.press("Escape");
    assert.equal(await isShown(), false);
  });

  test("filters by label and hint, trimmed, in any case", async () => {
    const cases = [
      ["env", ["Providers: Import keys from env", "Providers: Import keys from env (overwrite)"]],
      ["CTRL+3", ["Go: Providers"]],
      ["\u3000go: about\u0085", ["Go: About"]],
      ["settings", ["Open Settings", "Open Settings → Providers"]],
      ["existing", ["Providers: Import keys from env (overwrite)"]],
    ];
    await open();
    for (const [query, want] of cases) {
      await s.page.fill(".kt-palette-input", query);
      assert.deepEqual((await rows()).map((r) => r.label), want, query);
    }
    await s.page.keyboard.press("Escape");
  });

  test("with no match it shows only the empty line and Enter does nothing", async () => {
    await open();
    await s.page.fill(".kt-palette-input", "zzz-no-such");
    assert.deepEqual(await rows(), [
      { className: "kt-palette-empty", label: "No matching commands", hint: null },
    ]);
    const before = s.bridge.calls.length;
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Enter");
    assert.equal(await isShown(), true);
    assert.equal(s.bridge.calls.length, before);
    await s.page.keyboard.press("Escape");
  });

  test("arrow keys stay within the filtered rows; Enter runs the active one", async () => {
    await s.page.click(".kt-nav[data-route=about]");
    await waitRoute(s.page, "about");
    await open();
    await s.page.fill(".kt-palette-input", "go: ");
    await s.page.keyboard.press("ArrowUp");
    assert.match((await rows())[0].className, /kt-palette-row-active/);
    await s.page.fill(".kt-palette-input", "go: c");
    const active = async () => (await rows()).findIndex((r) => r.className.includes("kt-palette-row-active"));
    assert.deepEqual((await rows()).map((r) => r.label), ["Go: Capabilities"]);
    await s.page.fill(".kt-palette-input", "env");
    assert.equal(await active(), 0);
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("ArrowDown");
    assert.equal(await active(), 1);
    await s.page.keyboard.press("ArrowUp");
    assert.equal(await active(), 0);
    await s.page.fill(".kt-palette-input", "go:");
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("ArrowDown");
    assert.equal(await active(), 3);
    await s.page.keyboard.press("Enter");
    assert.equal(await isShown(), false);
    await waitRoute(s.page, "capabilities");
  });

  test("Tab and Shift+Tab stay inside the open palette; Enter then runs the active row only", async () => {
    await s.page.click(".kt-nav[data-route=about]");
    await waitRoute(s.page, "about");
    const settingsCalls = () => s.bridge.calls.filter((c) => c.cmd === "open_settings_window").length;
    const before = settingsCalls();
    await open();
    await s.page.fill(".kt-palette-input", "go:");
    for (let i = 0; i < 3; i++) await s.page.keyboard.press("ArrowDown");
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Tab"]) {
      await s.page.keyboard.press(key);
      const where = await s.page.evaluate(() => document.activeElement?.className);
      assert.equal(where, "kt-palette-input", `after ${key}`);
    }
    assert.equal((await rows()).find((r) => r.className.includes("kt-palette-row-active")).label, "Go: Capabilities");
    await s.page.keyboard.press("Enter");
    await waitRoute(s.page, "capabilities");
    assert.equal(await isShown(), false);
    assert.equal(settingsCalls(), before);
  });

  test("the active row stays in view as the arrows move it, in a small window", async () => {
    await s.page.setViewportSize({ width: 800, height: 600 });
    try {
      await open();
      const inView = () =>
        s.page.evaluate(() => {
          const row = document.querySelector(".kt-palette-row-active").getBoundingClientRect();
          const list = document.querySelector(".kt-palette-list").getBoundingClientRect();
          return row.top >= list.top - 0.5 && row.bottom <= list.bottom + 0.5 && row.bottom <= innerHeight;
        });
      for (let i = 0; i < 9; i++) {
        await s.page.keyboard.press("ArrowDown");
        assert.equal(await inView(), true, `after ${i + 1} ArrowDown`);
      }
      for (let i = 0; i < 9; i++) await s.page.keyboard.press("ArrowUp");
      assert.equal(await inView(), true, "back at the first row");
      await s.page.keyboard.press("Escape");
    } finally {
      await s.page.setViewportSize({ width: 1100, height: 720 });
    }
  });

  test("reopening resets it; a click outside the panel closes it; a row click runs", async () => {
    await open();
    await s.page.fill(".kt-palette-input", "env");
    await s.page.keyboard.press("ArrowDown");
    await s.page.keyboard.press("Control+k");
    assert.equal(await s.page.inputValue(".kt-palette-input"), "");
    assert.equal((await rows()).length, 10);
    assert.match((await rows())[0].className, /kt-palette-row-active/);
    await s.page.mouse.click(5, 5);
    assert.equal(await isShown(), false);
    await open();
    await s.page.click(".kt-palette-row >> text=Go: About");
    await waitRoute(s.page, "about");
    assert.equal(await s.page.locator(".kt-palette-overlay").count(), 1);
  });

  test("a failing command reports itself under its label", async () => {
    const answer = await s.bridge.hostCall("open_settings_window", {});
    await open();
    await s.page.fill(".kt-palette-input", "open settings");
    await s.page.keyboard.press("Enter");
    await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "open_settings_window" && c.answer));
    if ("err" in answer) await waitToast(s.page, `Open Settings failed: ${answer.err}`);
    const call = s.bridge.calls.find((c) => c.cmd === "open_settings_window");
    assert.deepEqual(call.args, {});
  });

  test("importing keys reports the count, or the failure under its label", async () => {
    const answer = await s.bridge.hostCall("secrets_import_from_env", { overwrite: false });
    await open();
    await s.page.fill(".kt-palette-input", "non-destructive");
    await s.page.keyboard.press("Enter");
    if ("err" in answer) {
      await waitToast(s.page, `Providers: Import keys from env failed: ${answer.err}`);
    } else {
      const n = answer.ok.filter((r) => r.imported === true).length;
      await waitToast(s.page, `Imported ${n}/${answer.ok.length} keys from env`);
    }
    const call = s.bridge.calls.findLast((c) => c.cmd === "secrets_import_from_env");
    assert.deepEqual(call.args, { overwrite: false });
  });
});

describe("title bar and settings key", () => {
  test("the settings button reports a failure; Ctrl+, does not", async () => {
    const s = await session();
    try {
      const answer = await s.bridge.hostCall("open_settings_window", {});
      await s.page.click("#kt-titlebar-settings");
      await s.bridge.until(() => s.bridge.calls.filter((c) => c.cmd === "open_settings_window" && c.answer).length === 1);
      if ("err" in answer) await waitToast(s.page, `open_settings_window failed: ${answer.err}`);
      // Every toast made from here on is recorded, whether or not it is still shown later.
      await s.page.evaluate(() => {
        window.__newToasts = [];
        new MutationObserver((records) => {
          for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains("kt-toast")) window.__newToasts.push(n.textContent);
        }).observe(document.body, { childList: true, subtree: true });
      });
      const prevented = await s.page.evaluate(() => {
        const e = new KeyboardEvent("keydown", { key: ",", ctrlKey: true, bubbles: true, cancelable: true });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(prevented, true);
      await s.bridge.until(() => s.bridge.calls.filter((c) => c.cmd === "open_settings_window" && c.answer).length === 2);
      // A route change after the answer: the page has handled it by then.
      await s.page.keyboard.press("Control+5");
      await waitRoute(s.page, "about");
      assert.deepEqual(await s.page.evaluate(() => window.__newToasts), []);
      assert.deepEqual(
        s.bridge.calls.filter((c) => c.cmd === "open_settings_window").map((c) => c.args),
        [{}, {}],
      );
    } finally {
      await s.close();
    }
  });
});

describe("about and capabilities", () => {
  let s;
  before(async () => (s = await session()));
  after(() => s.close());

  test("the About view shows the real build information", async () => {
    const about = (await s.bridge.hostCall("app_about", {})).ok;
    await s.page.keyboard.press("Control+5");
    await waitText(s.page, ".kt-about-card h3", `${about.name} v${about.version}`);
    assert.equal(await s.page.getAttribute("#kt-main > section", "class"), "kt-card kt-about-card");
    assert.equal(await text(s.page, ".kt-about-card .kt-subtle"), about.identifier);
    assert.equal(await s.page.getAttribute(".kt-about-card dl", "class"), "kt-kv kt-kv-wide");
    const rows = await s.page.locator(".kt-about-card dl > *").allTextContents();
    assert.deepEqual(rows, [
      "Release channel",
      about.releaseChannel,
      "Build profile",
      about.buildProfile,
      "Target",
      about.target,
      "Git SHA",
      about.gitSha,
    ]);
    assert.equal(await s.page.locator(".kt-about-card dd > code").count(), 4);
  });

  test("the Capabilities view shows the nine groups with only Filesystem open", async () => {
    const catalog = (await s.bridge.hostCall("native_capabilities_catalog", {})).ok;
    await s.page.keyboard.press("Control+4");
    await waitText(
      s.page,
      ".kt-panel-header .kt-subtle",
      `runtime=${catalog.runtime} · lsp=${catalog.lsp_runtime_image}`,
    );
    assert.equal(await text(s.page, ".kt-panel-header h2"), "Native Capabilities");
    assert.match(await text(s.page, ".kt-panel-header .kt-subtle"), /lsp=keltons\/lsp-runtime:latest$/);
    const groups = await s.page.locator(".kt-cap-group").evaluateAll((gs) =>
      gs.map((g) => ({
        open: g.open,
        summary: g.querySelector("summary").textContent,
        bold: g.querySelector("summary strong").textContent,
        items: [...g.querySelectorAll(".kt-cap-list > li")].map((li) => [
          li.querySelector("code").textContent,
          li.querySelector(".kt-subtle").textContent,
        ]),
      })),
    );
    assert.equal(groups.length, 9);
    assert.deepEqual(
      groups.filter((g) => g.open).map((g) => g.bold),
      ["Filesystem"],
    );
    assert.deepEqual(
      groups.map((g) => [g.summary, g.items]),
      catalog.groups.map((g) => [
        `${g.label} (${g.capabilities.length})`,
        g.capabilities.map((c) => [c.command, c.description]),
      ]),
    );
  });
});

describe("failure toasts", () => {
  test("the start folder's failed listing is a toast and the view stays empty", async () => {
    const s = await session();
    try {
      const answer = await s.bridge.hostCall("fs_read_dir", { path: MISSING });
      assert.ok("err" in answer);
      await waitToast(s.page, `Read ${MISSING} failed: ${answer.err}`);
      const toast = s.page.locator(".kt-toast").first();
      assert.match(await toast.getAttribute("class"), /^kt-toast kt-toast-error( |$)/);
      assert.equal(await s.page.locator(".kt-breadcrumb > *").count(), 0);
      assert.equal(await s.page.locator(".kt-file-list > *").count(), 0);
      assert.equal(await text(s.page, ".kt-preview-body"), "Select a file to preview.");
      await toast.click();
      await s.page.waitForFunction(() => document.querySelectorAll(".kt-toast").length === 0);
    } finally {
      await s.close();
    }
  });
});
