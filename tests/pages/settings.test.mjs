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
  const answer = (cmd, args) => {
    seen.push({ cmd, args });
    return answers[cmd]?.(args);
  };
  return { seen, answer };
}

// Notes what the body holds when the page asks for its window to be shown.
function noteBodyAtShow(page) {
  return page.addInitScript(() => {
    const send = window.fetch;
    window.fetch = function (url, init) {
      if (typeof init?.body === "string" && JSON.parse(init.body).cmd === "plugin:window|show") {
        const body = document.getElementById("kt-settings-body");
        window.__atShow = {
          heading: body.querySelector("h2")?.textContent,
          rows: body.querySelectorAll(".kt-settings-row").length,
          values: body.querySelectorAll("dd > code").length,
        };
      }
      return send.apply(this, arguments);
    };
  });
}

async function settings({ query = "", env = {}, answers, wait = true, ...options } = {}) {
  const faked = answers ? fake(answers) : null;
  const s = await openMain(browser, {
    env: { ...ENV, ...env },
    label: "settings",
    path: `settings.html${query}`,
    ...options,
    fake: faked?.answer,
    beforeLoad: async (page, bridge) => {
      await noteBodyAtShow(page);
      await options.beforeLoad?.(page, bridge);
    },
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
      let release;
      // Held before the page loads, so the reply cannot come before the hold.
      const s = await settings({
        query,
        wait: false,
        beforeLoad: (page, bridge) => (release = bridge.hold((c) => c.cmd === waitsFor)),
      });
      try {
        await s.bridge.until(() => callsOf(s, waitsFor).length === 1, waitsFor);
        assert.equal(s.bridge.state.shown, false);
        release();
        await s.bridge.until(() => s.bridge.state.shown, "the window to be shown");
        assert.deepEqual(
          await s.page.evaluate(() => window.__atShow),
          waitsFor === "app_about" ? { heading: "About", rows: 0, values: 6 } : { heading: "Providers", rows: 6, values: 0 },
        );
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

// What each row shows: heading, id, chip (text and class), line, field.
async function rows(page) {
  return page.locator(".kt-settings-providers > article").evaluateAll((as) =>
    as.map((a) => {
      const field = a.querySelector(".kt-card-actions > input");
      return {
        className: a.className,
        label: a.querySelector("header > h3").textContent,
        id: a.querySelector("header > code").textContent,
        chip: [a.querySelector("header > .kt-card-status").className, a.querySelector("header > .kt-card-status").textContent],
        line: a.querySelector(".kt-subtle").textContent,
        field: [field.type, field.placeholder, field.autocomplete, field.spellcheck, field.value],
        buttons: [...a.querySelectorAll(".kt-card-actions > button")].map((b) => b.textContent),
      };
    }),
  );
}
const chips = async (page) => (await rows(page)).map((r) => r.chip);
const row = (page, id) => page.locator(`.kt-settings-row:has(header > code:text-is("${id}"))`);
const action = (page, label) => page.locator(`.kt-settings-actions > button:text-is("${label}")`);

async function waitChips(page, want) {
  await page.waitForFunction(
    (w) => JSON.stringify([...document.querySelectorAll(".kt-settings-row .kt-card-status")].map((c) => [c.className, c.textContent])) === JSON.stringify(w),
    want,
    { timeout: 30000 },
  );
}
const chip = (tone, text) => [`kt-card-status kt-status-${tone}`, text];

describe("providers tab without a Secret Service", () => {
  let s;
  let catalog;
  before(async () => {
    s = await settings({ query: "?tab=providers" });
    catalog = (await s.bridge.hostCall("providers_catalog", {})).ok;
  });
  after(() => s.close());

  test("one row per keyed provider of the real catalogue; every unreadable key reads unavailable", async () => {
    await waitTab(s.page, "Providers");
    const keyed = catalog.filter((p) => p.needsKey && p.keyringAccount);
    assert.deepEqual(keyed.map((p) => p.id), KEYED);
    await waitChips(s.page, KEYED.map(() => chip("fail", "unavailable")));
    assert.deepEqual(
      await rows(s.page),
      keyed.map((p) => ({
        className: "kt-card kt-settings-row",
        label: p.label,
        id: p.id,
        chip: chip("fail", "unavailable"),
        line: `Env: ${p.credentialEnv} · Account: ${p.keyringAccount}` + (p.keyPrefix ? ` · expected prefix ${p.keyPrefix}` : ""),
        field: ["password", `Enter ${p.label} API key`, "off", false, ""],
        buttons: ["Reveal", "Save", "Clear"],
      })),
    );
    assert.equal(
      await s.page.locator("#kt-settings-body > section > p.kt-subtle").textContent(),
      'Keys are stored in the system keyring under service "kelto". "Import from env" reads the listed environment variables from the host process at app launch.',
    );
    assert.deepEqual(await s.page.locator(".kt-settings-actions > button").allTextContents(), [
      "Import from env",
      "Import from env (overwrite)",
      "Test all",
    ]);
    // All read at once, so they reach the host in any order.
    const byAccount = (a, b) => a.account.localeCompare(b.account);
    assert.deepEqual(
      callsOf(s, "secrets_get").map((c) => c.args).sort(byAccount),
      keyed.map((p) => ({ service: "kelto", account: p.keyringAccount })).sort(byAccount),
    );
    // The status call runs beside the reads, without a service, and its failure changes nothing.
    await s.bridge.until(() => callsOf(s, "providers_key_status")[0]?.answer, "the key status");
    assert.deepEqual(callsOf(s, "providers_key_status")[0].args, {});
    assert.ok("err" in callsOf(s, "providers_key_status")[0].answer);
    assert.deepEqual(await toastTexts(s.page), []);
  });

  test("Reveal shows the key as typed and Hide masks it again", async () => {
    const r = row(s.page, "kimi");
    await r.locator("input").fill("sk-secret");
    await r.locator("button:text-is('Reveal')").click();
    assert.equal(await r.locator("input").getAttribute("type"), "text");
    await r.locator("button:text-is('Hide')").click();
    assert.equal(await r.locator("input").getAttribute("type"), "password");
    assert.equal(await r.locator("input").inputValue(), "sk-secret");
  });

  test("saving blanks warns and stores nothing", async () => {
    const r = row(s.page, "deepseek");
    await r.locator("input").fill(" \t\u3000 ");
    await r.locator("button:text-is('Save')").click();
    await waitToast(s.page, "Key is empty; use Clear to remove");
    assert.match(await s.page.locator(".kt-toast").last().getAttribute("class"), /^kt-toast kt-toast-warn/);
    assert.equal(callsOf(s, "secrets_set").length, 0);
  });

  test("a failed save or clear is an error toast; the button comes back and the field keeps its text", async () => {
    const r = row(s.page, "anthropic");
    await r.locator("input").fill("  sk-ant-typed  ");
    const release = s.bridge.hold((c) => c.cmd === "secrets_set");
    await r.locator("button:text-is('Save')").click();
    await s.bridge.until(() => callsOf(s, "secrets_set").length === 1, "the save");
    assert.equal(await r.locator("button:text-is('Save')").isDisabled(), true);
    release();
    const set = callsOf(s, "secrets_set")[0];
    await s.bridge.until(() => set.answer, "the save's answer");
    assert.deepEqual(set.args, { service: "kelto", account: "anthropic-api-key", password: "sk-ant-typed" });
    await waitToast(s.page, `secrets_set(anthropic-api-key) failed: ${set.answer.err}`);
    assert.match(await s.page.locator(".kt-toast").last().getAttribute("class"), /^kt-toast kt-toast-error/);
    assert.equal(await r.locator("button:text-is('Save')").isEnabled(), true);
    assert.equal(await r.locator("input").inputValue(), "  sk-ant-typed  ");

    await r.locator("button:text-is('Clear')").click();
    await s.bridge.until(() => callsOf(s, "secrets_delete")[0]?.answer, "the clear's answer");
    const del = callsOf(s, "secrets_delete")[0];
    assert.deepEqual(del.args, { service: "kelto", account: "anthropic-api-key" });
    await waitToast(s.page, `secrets_delete(anthropic-api-key) failed: ${del.answer.err}`);
    assert.equal(await r.locator("button:text-is('Clear')").isEnabled(), true);
    assert.equal(await r.locator("input").inputValue(), "  sk-ant-typed  ");
    assert.deepEqual((await chips(s.page))[0], chip("fail", "unavailable"));
  });

  test("importing with no variables set imports nothing and says so", async () => {
    for (const [label, overwrite] of [
      ["Import from env", false],
      ["Import from env (overwrite)", true],
    ]) {
      const count = callsOf(s, "secrets_import_from_env").length;
      const release = s.bridge.hold((c) => c.cmd === "secrets_import_from_env");
      await action(s.page, label).click();
      await s.bridge.until(() => callsOf(s, "secrets_import_from_env").length === count + 1, "the import");
      assert.deepEqual(
        await s.page.locator(".kt-settings-actions > button").evaluateAll((bs) => bs.map((b) => [b.textContent, b.disabled])),
        [
          [overwrite ? "Import from env" : "Importing…", !overwrite],
          [overwrite ? "Importing…" : "Import from env (overwrite)", overwrite],
          ["Test all", false],
        ],
      );
      release();
      const call = callsOf(s, "secrets_import_from_env").at(-1);
      await s.bridge.until(() => call.answer, "the import's answer");
      assert.deepEqual(call.args, { overwrite });
      assert.equal(call.answer.ok.length, 6);
      await waitToast(s.page, "Imported 0/6 provider keys from env");
      assert.match(await s.page.locator(".kt-toast").last().getAttribute("class"), /^kt-toast kt-toast-warn/);
      await waitText(s.page, `.kt-settings-actions > button:nth-child(${overwrite ? 2 : 1})`, label);
      assert.equal(await action(s.page, label).isEnabled(), true);
    }
    await waitChips(s.page, KEYED.map(() => chip("fail", "unavailable")));
  });

  test("Test all marks every row running, then sets each chip from the real results", async () => {
    const release = s.bridge.hold((c) => c.cmd === "providers_test_all");
    await action(s.page, "Test all").click();
    await waitChips(s.page, KEYED.map(() => chip("pending", "running")));
    assert.equal(await s.page.locator(".kt-settings-actions > button:nth-child(3)").textContent(), "Testing…");
    assert.equal(await s.page.locator(".kt-settings-actions > button:nth-child(3)").isDisabled(), true);
    release();
    const call = callsOf(s, "providers_test_all")[0];
    await s.bridge.until(() => call.answer, "the test results");
    assert.deepEqual(call.args, {});
    const results = call.answer.ok;
    assert.equal(results.length, 9);
    const ok = results.filter((r) => r.ok).length;
    await waitToast(s.page, `Provider test: ${ok}/9 OK`);
    // No key can be read here, so every keyed provider is untested.
    await waitChips(s.page, KEYED.map(() => chip("warn", "no key")));
    await waitText(s.page, ".kt-settings-actions > button:nth-child(3)", "Test all");
    assert.equal(await action(s.page, "Test all").isEnabled(), true);
    assert.deepEqual(nullArguments(s.bridge.calls), []);
  });
});

describe("providers tab failures and answers the host cannot give here", () => {
  test("a failed catalogue: error toast, no rows, buttons without effect", async () => {
    const s = await settings({ query: "?tab=providers", answers: { providers_catalog: () => ({ err: "catalogue gone" }) } });
    try {
      await waitToast(s.page, "providers_catalog failed: catalogue gone");
      assert.equal(await s.page.locator(".kt-settings-row").count(), 0);
      assert.equal(await s.page.locator(".kt-settings-providers").count(), 1);
      for (const label of ["Import from env", "Import from env (overwrite)", "Test all"]) await action(s.page, label).click();
      // A later tab change proves the clicks were handled.
      await s.page.click('#kt-settings-nav > button:text-is("Updater")');
      await waitTab(s.page, "Updater");
      assert.deepEqual(
        s.seen.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:")),
        ["providers_catalog"],
      );
    } finally {
      await s.close();
    }
  });

  const P = (id, extra = {}) => ({
    id,
    label: `L-${id}`,
    needsKey: true,
    keyringAccount: `${id}-acct`,
    credentialEnv: `${id.toUpperCase()}_KEY`,
    keyPrefix: null,
    ...extra,
  });
  const CATALOG = [
    P("a", { keyPrefix: "sk-a-" }),
    P("b", { credentialEnv: null }),
    P("local", { needsKey: false, keyringAccount: null, credentialEnv: null }),
    P("c"),
    P("noacct", { keyringAccount: null }),
  ];

  test("rows, lines and chips from stored keys and key statuses", async () => {
    let statusGate;
    const statusHeld = new Promise((r) => (statusGate = r));
    const stored = { "a-acct": { ok: "sk-a-stored" }, "b-acct": { ok: null }, "c-acct": { ok: "" } };
    const s = await settings({
      query: "?tab=providers",
      answers: {
        providers_catalog: () => ({ ok: CATALOG }),
        secrets_get: (args) => stored[args.account],
        providers_key_status: async () => {
          await statusHeld;
          return {
            ok: [
              { providerId: "a", configured: false },
              { providerId: "b", configured: true },
              { providerId: "local", configured: true },
              { providerId: "noacct", configured: true },
            ],
          };
        },
      },
    });
    try {
      await waitChips(s.page, [chip("ok", "configured"), chip("warn", "missing"), chip("warn", "missing")]);
      assert.deepEqual(
        (await rows(s.page)).map((r) => [r.id, r.line, r.field[4]]),
        [
          ["a", "Env: A_KEY · Account: a-acct · expected prefix sk-a-", "sk-a-stored"],
          ["b", "Env: (no env var) · Account: b-acct", ""],
          ["c", "Env: C_KEY · Account: c-acct", ""],
        ],
      );
      assert.equal(await row(s.page, "a").locator("input").getAttribute("type"), "password");
      // The status answers last: it marks configured rows, never unmarks one.
      statusGate();
      await waitChips(s.page, [chip("ok", "configured"), chip("ok", "configured"), chip("warn", "missing")]);
    } finally {
      await s.close();
    }
  });

  test("saving and clearing report success; import reads imported keys back", async () => {
    const stored = { "a-acct": { ok: null }, "b-acct": { err: "locked" }, "c-acct": { ok: null } };
    let reads = 0;
    const s = await settings({
      query: "?tab=providers",
      answers: {
        providers_catalog: () => ({ ok: CATALOG }),
        providers_key_status: () => ({ ok: [] }),
        secrets_get: (args) => (reads++, stored[args.account]),
        secrets_set: () => ({ ok: null }),
        secrets_delete: () => ({ ok: null }),
        secrets_import_from_env: () => ({
          ok: [
            { providerId: "a", imported: true },
            { providerId: "b", imported: true },
            { providerId: "c", imported: false },
            { providerId: "noacct", imported: true },
          ],
        }),
      },
    });
    try {
      await waitChips(s.page, [chip("warn", "missing"), chip("fail", "unavailable"), chip("warn", "missing")]);
      const b = row(s.page, "b");
      await b.locator("input").fill(" sk-b ");
      await b.locator("button:text-is('Save')").click();
      await waitToast(s.page, "Saved L-b key");
      assert.match(await s.page.locator(".kt-toast").last().getAttribute("class"), /^kt-toast kt-toast-success/);
      assert.deepEqual(s.seen.find((c) => c.cmd === "secrets_set").args, { service: "kelto", account: "b-acct", password: "sk-b" });
      assert.equal(await b.locator("input").inputValue(), " sk-b ");
      const c = row(s.page, "c");
      await c.locator("input").fill("sk-c");
      await c.locator("button:text-is('Clear')").click();
      await waitToast(s.page, "Cleared L-c key");
      assert.equal(await c.locator("input").inputValue(), "");
      await waitChips(s.page, [chip("warn", "missing"), chip("ok", "saved"), chip("warn", "cleared")]);

      stored["a-acct"] = { ok: "sk-a-from-env" };
      const readsBefore = reads;
      await action(s.page, "Import from env").click();
      await waitToast(s.page, "Imported 3/4 provider keys from env");
      assert.match(await s.page.locator(".kt-toast").last().getAttribute("class"), /^kt-toast kt-toast-success/);
      // Imported rows are read again (a failed read still marks the row); others are left as they were.
      assert.equal(reads - readsBefore, 2);
      await waitChips(s.page, [chip("ok", "imported"), chip("ok", "imported"), chip("warn", "cleared")]);
      assert.deepEqual((await rows(s.page)).map((r) => r.field[4]), ["sk-a-from-env", " sk-b ", ""]);
      assert.deepEqual(s.seen.find((c) => c.cmd === "secrets_import_from_env").args, { overwrite: false });
    } finally {
      await s.close();
    }
  });

  test("Test all: chips by result, the count over all results, failure keeps running", async () => {
    let answer;
    const s = await settings({
      query: "?tab=providers",
      answers: {
        providers_catalog: () => ({ ok: CATALOG }),
        secrets_get: () => ({ ok: null }),
        providers_test_all: () => answer,
        secrets_import_from_env: () => ({ err: "keyring locked" }),
      },
    });
    const R = (providerId, ok, configured, modelCount = 0) => ({ providerId, ok, configured, modelCount });
    try {
      await waitChips(s.page, [chip("warn", "missing"), chip("warn", "missing"), chip("warn", "missing")]);
      const cases = [
        [[R("a", true, true, 12), R("b", false, true), R("c", false, false), R("local", true, true, 3)], "Provider test: 2/4 OK", "warn",
          [chip("ok", "OK · 12 models"), chip("fail", "FAIL"), chip("warn", "no key")]],
        [[R("a", true, true, 0), R("b", true, true, 1), R("c", true, true, 2), R("local", true, true), R("noacct", true, false)], "Provider test: 5/5 OK", "success",
          [chip("ok", "OK · 0 models"), chip("ok", "OK · 1 models"), chip("ok", "OK · 2 models")]],
      ];
      for (const [results, toast, kind, want] of cases) {
        answer = { ok: results };
        await action(s.page, "Test all").click();
        await waitToast(s.page, toast);
        assert.match(await s.page.locator(".kt-toast").last().getAttribute("class"), new RegExp(`^kt-toast kt-toast-${kind}`));
        await waitChips(s.page, want);
      }
      answer = { err: "pool stopped" };
      await action(s.page, "Test all").click();
      await waitToast(s.page, "providers_test_all failed: pool stopped");
      await waitChips(s.page, [chip("pending", "running"), chip("pending", "running"), chip("pending", "running")]);
      await waitText(s.page, ".kt-settings-actions > button:nth-child(3)", "Test all");
      assert.equal(await action(s.page, "Test all").isEnabled(), true);

      await action(s.page, "Import from env (overwrite)").click();
      await waitToast(s.page, "secrets_import_from_env failed: keyring locked");
      await waitText(s.page, ".kt-settings-actions > button:nth-child(2)", "Import from env (overwrite)");
      assert.equal(await action(s.page, "Import from env (overwrite)").isEnabled(), true);
      assert.deepEqual(s.seen.find((c) => c.cmd === "secrets_import_from_env").args, { overwrite: true });
      assert.deepEqual(nullArguments(s.seen), []);
    } finally {
      await s.close();
    }
  });
});

describe("providers tab with a variable set but no Secret Service", () => {
  test("import fails with the keyring's own error", async () => {
    const s = await settings({ query: "?tab=providers", env: { ANTHROPIC_API_KEY: "sk-ant-from-env" } });
    try {
      await waitChips(s.page, KEYED.map(() => chip("fail", "unavailable")));
      await action(s.page, "Import from env").click();
      await s.bridge.until(() => callsOf(s, "secrets_import_from_env")[0]?.answer, "the import's answer");
      const answer = callsOf(s, "secrets_import_from_env")[0].answer;
      assert.ok("err" in answer);
      await waitToast(s.page, `secrets_import_from_env failed: ${answer.err}`);
      await waitText(s.page, ".kt-settings-actions > button:nth-child(1)", "Import from env");
    } finally {
      await s.close();
    }
  });
});
