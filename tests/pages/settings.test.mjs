// The settings window's page against the real core: boot and showing, the tab
// from the address and from "kelto:settings-tab", the General, Updater and
// About tabs, and the key editor of the Providers tab. The host has no Secret
// Service, so every keyring command fails; answers the core cannot give here
// are put in place of the real ones on the way back to the page.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { ROOT } from "./bridge.mjs";
import { launch, nullArguments, openMain, toastTexts, waitText, waitToast } from "./browser.mjs";

const TABS = [
  ["general", "General"],
  ["providers", "Providers"],
  ["updater", "Updater"],
  ["about", "About"],
];
const KEYED = ["anthropic", "nvidia_nim", "open_router", "deepseek", "kimi", "digitalocean"];

let ENV;
let browser;
let scratch;
before(async () => {
  scratch = await mkdtemp(join(tmpdir(), "kelto-settings-"));
  ENV = { HOME: scratch, DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent-kelto-bus" };
  browser = await launch();
});
after(async () => {
  await browser?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

// Replies with answers[cmd](args) ({ok} or {err}, or a promise of one) in
// place of the host's; undefined lets the call through. Returns what the page
// sent, in order.
function fake(answers) {
  const seen = [];
  const beforeLoad = (page) =>
    page.route("**/__invoke", async (route) => {
      const body = route.request().postDataJSON();
      seen.push(body);
      const answer = answers[body.cmd] ? await answers[body.cmd](body.args) : undefined;
      if (answer === undefined) return route.continue();
      return route.fulfill({ json: answer });
    });
  return { seen, beforeLoad };
}

async function settings({ query = "", env = {}, answers, wait = true, ...options } = {}) {
  const faked = answers ? fake(answers) : null;
  const s = await openMain(browser, {
    env: { ...ENV, ...env },
    label: "settings",
    path: `settings.html${query}`,
    beforeLoad: faked?.beforeLoad,
    ...options,
  });
  s.seen = faked?.seen;
  if (wait) await s.bridge.until(() => s.bridge.state.shown, "the window to be shown");
  return s;
}

async function tabs(page) {
  return page.locator("#kt-settings-nav > button").evaluateAll((bs) =>
    bs.map((b) => [b.textContent, b.classList.contains("kt-tab-active")]),
  );
}

// Waits until the body holds exactly one section, headed `heading`.
async function waitTab(page, heading) {
  await page.waitForFunction(
    (h) => {
      const body = document.getElementById("kt-settings-body");
      return body.children.length === 1 && body.querySelector("h2")?.textContent === h;
    },
    heading,
    { timeout: 30000 },
  );
  const active = (await tabs(page)).filter(([, on]) => on).map(([label]) => label);
  assert.deepEqual(active, [heading]);
}

const callsOf = (s, cmd) => s.bridge.calls.filter((c) => c.cmd === cmd);

describe("boot", () => {
  test("listens, draws the tab list and General, then shows the window", async () => {
    const s = await settings();
    try {
      await waitTab(s.page, "General");
      assert.equal(await s.page.title(), "Kelto Desk — Settings");
      assert.equal(await s.page.getAttribute("html", "lang"), "en");
      assert.equal(await s.page.getAttribute("body", "data-window"), "settings");
      assert.notEqual(await s.page.getAttribute(".kt-titlebar", "data-shell-drag-region"), null);
      assert.equal(await s.page.locator(".kt-titlebar > *").count(), 2);
      assert.equal(await s.page.locator(".kt-titlebar .kt-traffic-spacer").textContent(), "");
      assert.equal(await s.page.locator(".kt-titlebar .kt-brand").textContent(), "Settings");
      assert.equal(await s.page.getAttribute(".kt-settings > nav#kt-settings-nav", "aria-label"), "Settings sections");
      assert.equal(await s.page.getAttribute(".kt-settings > section#kt-settings-body", "class"), "kt-settings-body");
      assert.deepEqual(await tabs(s.page), [
        ["General", true],
        ["Providers", false],
        ["Updater", false],
        ["About", false],
      ]);
      assert.deepEqual(
        await s.page.locator("#kt-settings-body > section > *").evaluateAll((es) => es.map((e) => [e.tagName, e.className, e.textContent])),
        [
          ["H2", "", "General"],
          [
            "P",
            "kt-subtle",
            "App-wide preferences live here. The desktop bundle persists window state automatically via the window-state plugin.",
          ],
        ],
      );
      assert.deepEqual(
        s.bridge.calls.map((c) => c.cmd),
        ["plugin:event|listen", "plugin:window|show"],
      );
      assert.equal(s.bridge.calls[0].args.event, "kelto:settings-tab");
      assert.deepEqual(s.bridge.calls[1].args, { label: "settings" });
    } finally {
      await s.close();
    }
  });

  const addresses = [
    ["?tab=updater", "Updater"],
    ["?tab=about", "About"],
    ["?tab=providers", "Providers"],
    ["?tab=general", "General"],
    ["?tab=nope", "General"],
    ["?tab=Providers", "General"],
    ["?tab=", "General"],
    ["?other=about", "General"],
    ["", "General"],
  ];
  for (const [query, heading] of addresses) {
    test(`settings.html${query} opens on ${heading}`, async () => {
      const s = await settings({ query });
      try {
        await waitTab(s.page, heading);
      } finally {
        await s.close();
      }
    });
  }

  test("the window is shown only once the first tab's commands have answered", async () => {
    for (const [query, waitsFor] of [
      ["?tab=about", "app_about"],
      ["?tab=providers", "providers_catalog"],
    ]) {
      const s = await settings({ query, wait: false });
      try {
        let release;
        // Held before the page asks: the first call the page makes is the listener.
        release = s.bridge.hold((c) => c.cmd === waitsFor);
        await s.bridge.until(() => callsOf(s, waitsFor).length === 1, waitsFor);
        assert.equal(s.bridge.state.shown, false);
        release();
        await s.bridge.until(() => s.bridge.state.shown, "the window to be shown");
        const order = s.bridge.calls.map((c) => c.cmd);
        assert.ok(order.indexOf("plugin:window|show") > order.indexOf(waitsFor));
        if (waitsFor === "providers_catalog") {
          // The rows were built before the window was shown.
          assert.equal(order.slice(0, order.indexOf("plugin:window|show")).filter((c) => c === "secrets_get").length, 6);
        }
        assert.deepEqual(nullArguments(s.bridge.calls), []);
      } finally {
        await s.close();
      }
    }
  });

  test("a failed listener registration leaves the window hidden and the page empty", async () => {
    const s = await settings({ failListen: true, wait: false });
    try {
      await s.page.waitForEvent("console", { predicate: (m) => m.text().startsWith("boot failed:") });
      assert.equal(s.bridge.state.shown, false);
      assert.deepEqual(
        s.bridge.calls.map((c) => c.cmd),
        ["plugin:event|listen"],
      );
      assert.equal(await s.page.locator("#kt-settings-nav > *, #kt-settings-body > *").count(), 0);
    } finally {
      await s.close();
    }
  });
});

describe("tabs", () => {
  let s;
  before(async () => (s = await settings()));
  after(() => s.close());

  // Records the sections put into the body from now on.
  const watchBody = () =>
    s.page.evaluate(() => {
      window.__drawn = [];
      window.__bodyObserver?.disconnect();
      window.__bodyObserver = new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.__drawn.push(n.querySelector("h2")?.textContent ?? n.textContent);
      });
      window.__bodyObserver.observe(document.getElementById("kt-settings-body"), { childList: true });
    });
  const drawn = () => s.page.evaluate(() => window.__drawn);

  test("a click on any tab, the current one too, draws it anew", async () => {
    await watchBody();
    for (const [, label] of [...TABS.slice(1), TABS[0], TABS[0]]) {
      await s.page.click(`#kt-settings-nav > button:text-is("${label}")`);
      await waitTab(s.page, label);
    }
    assert.deepEqual(await drawn(), ["Providers", "Updater", "About", "General", "General"]);
  });

  test("the event draws the named tab, even the current one, and reads every key again", async () => {
    s.bridge.emit("kelto:settings-tab", "providers");
    await waitTab(s.page, "Providers");
    await s.page.waitForFunction(() => document.querySelectorAll(".kt-settings-row").length === 6);
    const reads = callsOf(s, "secrets_get").length;
    const catalogs = callsOf(s, "providers_catalog").length;
    await watchBody();
    s.bridge.emit("kelto:settings-tab", "providers");
    await s.bridge.until(() => callsOf(s, "secrets_get").length === reads + 6, "the keys to be read again");
    await waitTab(s.page, "Providers");
    assert.equal(callsOf(s, "providers_catalog").length, catalogs + 1);
    assert.deepEqual(await drawn(), ["Providers"]);
    for (const [id, label] of TABS) {
      s.bridge.emit("kelto:settings-tab", id);
      await waitTab(s.page, label);
    }
  });

  test("the event ignores payloads that name no tab", async () => {
    s.bridge.emit("kelto:settings-tab", "about");
    await waitTab(s.page, "About");
    await watchBody();
    for (const payload of ["General", "workspace", "providers ", "", 2, null, { tab: "general" }, ["updater"], true]) {
      s.bridge.emit("kelto:settings-tab", payload);
    }
    // Events arrive in order: once Updater is drawn, the others were handled.
    s.bridge.emit("kelto:settings-tab", "updater");
    await waitTab(s.page, "Updater");
    assert.deepEqual(await drawn(), ["Updater"]);
  });

  test("a tab that is left while it loads never lands under the next one", async () => {
    const release = s.bridge.hold((c) => c.cmd === "providers_catalog");
    const catalogs = callsOf(s, "providers_catalog").length;
    await s.page.click('#kt-settings-nav > button:text-is("Providers")');
    await s.bridge.until(() => callsOf(s, "providers_catalog").length === catalogs + 1, "the catalogue call");
    await s.page.click('#kt-settings-nav > button:text-is("General")');
    await waitTab(s.page, "General");
    await watchBody();
    release();
    await s.bridge.until(() => callsOf(s, "providers_catalog").at(-1).answer !== undefined, "the catalogue answer");
    // The rows' key reads start once the catalogue is in; they end the late build.
    await s.bridge.until(() => callsOf(s, "secrets_get").every((c) => c.answer !== undefined), "the key reads");
    await s.page.click('#kt-settings-nav > button:text-is("Updater")');
    await waitTab(s.page, "Updater");
    assert.deepEqual(await drawn(), ["Updater"]);
  });
});

describe("General, Updater and About", () => {
  test("Updater names the signing key and the configured update feed", async () => {
    const config = await readFile(join(ROOT, "src/app/config.cpp"), "utf8");
    const feed = config.match(/kUpdateFeed\s*=\s*"([^"]+)"/)[1];
    assert.match(feed, /^https:\/\/.*\/kelto\/latest\.json$/);
    const s = await settings({ query: "?tab=updater" });
    try {
      await waitTab(s.page, "Updater");
      const line = s.page.locator("#kt-settings-body > section > p");
      assert.equal(await line.getAttribute("class"), "kt-subtle");
      assert.equal(
        await line.textContent(),
        `Updater artifacts are produced when UPDATER_SIGNING_PRIVATE_KEY is set at build time. Endpoint: ${feed}.`,
      );
      assert.deepEqual(await line.locator("code").allTextContents(), ["UPDATER_SIGNING_PRIVATE_KEY", feed]);
    } finally {
      await s.close();
    }
  });

  test("About shows the real build information, each value as code", async () => {
    const s = await settings({ query: "?tab=about" });
    try {
      const about = (await s.bridge.hostCall("app_about", {})).ok;
      await waitTab(s.page, "About");
      assert.equal(await s.page.getAttribute("#kt-settings-body dl", "class"), "kt-kv kt-kv-wide");
      assert.deepEqual(await s.page.locator("#kt-settings-body dl > *").allTextContents(), [
        "Product",
        `${about.name} v${about.version}`,
        "Identifier",
        about.identifier,
        "Release channel",
        about.releaseChannel,
        "Build profile",
        about.buildProfile,
        "Target",
        about.target,
        "Git SHA",
        about.gitSha,
      ]);
      assert.equal(await s.page.locator("#kt-settings-body dd > code").count(), 6);
      assert.deepEqual(callsOf(s, "app_about")[0].args, {});
    } finally {
      await s.close();
    }
  });

  test("a failing app_about leaves only the failure line, without a toast", async () => {
    const s = await settings({ query: "?tab=about", answers: { app_about: () => ({ err: "no build information" }) } });
    try {
      assert.deepEqual(
        await s.page.locator("#kt-settings-body > section > *").evaluateAll((es) => es.map((e) => [e.tagName, e.className, e.textContent])),
        [["P", "kt-subtle", "Failed to load build metadata."]],
      );
      assert.deepEqual(await toastTexts(s.page), []);
      assert.equal(await s.page.locator("#kt-toast-host").count(), 0);
    } finally {
      await s.close();
    }
  });

  test("values are shown as text, never read as markup", async () => {
    const about = { name: "<b>x</b>", version: "1&amp;2", identifier: "<img src=x>", gitSha: "a", buildProfile: "b", target: "c", releaseChannel: "d" };
    const s = await settings({ query: "?tab=about", answers: { app_about: () => ({ ok: about }) } });
    try {
      assert.equal(await s.page.locator("#kt-settings-body dd > code").first().textContent(), "<b>x</b> v1&amp;2");
      assert.equal(await s.page.locator("#kt-settings-body img, #kt-settings-body b").count(), 0);
    } finally {
      await s.close();
    }
  });
});
