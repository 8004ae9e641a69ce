// The Providers view against the real core. The local providers answer
// through a proxy on loopback that the test runs (the core takes proxies from
// the standard variables); every HTTPS request ends there too, refused, so
// nothing leaves the machine. Run through scripts/with-keyring.sh the core
// reads key states from a throw-away Secret Service; without it the keyring
// calls fail, which the view must take as "no key stored".
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { bootMain, launch, nullArguments, text, waitText, waitToast } from "./browser.mjs";

const inKeyring = process.env.KELTO_TEST_KEYRING === "1";
const needsKeyring = { skip: !inKeyring && "needs scripts/with-keyring.sh" };

// What the fake local servers answer, by the address the core asks for.
const LOCAL = {
  "http://localhost:1234/v1/models": [200, { data: [{ id: "qwen-coder" }, { id: "llama-3" }] }],
  "http://localhost:11434/api/tags": [200, { models: [{ name: "mistral:7b" }] }],
  "http://localhost:8080/v1/models": [500, { error: "model not loaded" }],
};

let browser;
let proxy;
let ENV;
before(async () => {
  proxy = createServer((req, res) => {
    const [status, body] = LOCAL[req.url] ?? [404, {}];
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  });
  // HTTPS goes through CONNECT, which the proxy refuses.
  proxy.on("connect", (_req, socket) => socket.end("HTTP/1.1 403 Forbidden\r\n\r\n"));
  await new Promise((r) => proxy.listen(0, "127.0.0.1", r));
  const address = `http://127.0.0.1:${proxy.address().port}`;
  ENV = { http_proxy: address, https_proxy: address, HOME: process.env.HOME };
  if (inKeyring) {
    ENV.XDG_RUNTIME_DIR = process.env.XDG_RUNTIME_DIR;
    ENV.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  } else {
    ENV.DBUS_SESSION_BUS_ADDRESS = "unix:path=/nonexistent-kelto-bus";
  }
  browser = await launch();
});
after(async () => {
  await browser?.close();
  proxy?.closeAllConnections();
  await new Promise((r) => (proxy ? proxy.close(r) : r()));
});

// The main window booted with the view shown. `fakes` answers commands in
// the test's place ({ok} or {err}; a function of the arguments may decide).
async function openView(fakes = {}, options = {}) {
  const fake = (cmd, args) => (typeof fakes[cmd] === "function" ? fakes[cmd](args) : fakes[cmd]);
  const s = await bootMain(browser, { env: ENV, home: null, fake, ...options });
  if (options.beforeView) await options.beforeView(s);
  await s.page.keyboard.press("Control+3");
  await waitText(s.page, "#kt-status-route", "route: providers");
  return s;
}

const card = (page, id) => page.locator("article.kt-card").filter({ has: page.locator(`code:text-is("${id}")`) });
const calls = (s, cmd) => s.bridge.calls.filter((c) => c.cmd === cmd);
const answered = (s, cmd, n) => s.bridge.until(() => calls(s, cmd).filter((c) => c.answer).length >= n, `${n} ${cmd}`);

// What a card shows, as text and classes.
async function shownCard(page, id) {
  return card(page, id).evaluate((c) => ({
    title: c.querySelector(".kt-card-titlerow h3").textContent,
    chip: [c.querySelector(".kt-card-status").className, c.querySelector(".kt-card-status").textContent],
    badges: [...c.querySelectorAll(".kt-badges .kt-badge")].map((b) => `${b.className.replace("kt-badge kt-badge-", "")}:${b.textContent}`),
    terms: [...c.querySelectorAll(".kt-kv dt")].map((dt) => `${dt.textContent}=${dt.nextElementSibling.textContent}`),
    meta: c.querySelector(".kt-card-meta").textContent,
    buttons: [...c.querySelectorAll(".kt-card-actions button")].map((b) => b.textContent),
    models: c.querySelector(".kt-model-list").hidden ? null : [...c.querySelectorAll(".kt-model-list li")].map((li) => li.textContent),
  }));
}
async function waitChip(page, id, want) {
  await page.waitForFunction(
    ([i, w]) =>
      [...document.querySelectorAll("article.kt-card")]
        .find((c) => c.querySelector("code").textContent === i)
        ?.querySelector(".kt-card-status").textContent === w,
    [id, want],
    { timeout: 30000 },
  );
}
const waitLoaded = (page, ready = 3) => waitText(page, ".kt-providers-summary", `9 providers · ${ready} ready`);
const cardCount = (page) => page.locator("article.kt-card").count();

describe("loading", () => {
  test("nine cards in catalogue order with their key state, badges and details", async () => {
    let release;
    const s = await openView({}, { beforeView: (s) => (release = s.bridge.hold((c) => c.cmd === "providers_catalog")) });
    try {
      await waitText(s.page, ".kt-providers-summary", "Loading…");
      assert.equal(await s.page.getAttribute("#kt-main", "class"), "kt-panel kt-panel-providers");
      assert.deepEqual(
        await s.page.locator("#kt-main > .kt-panel-header > *").evaluateAll((es) => es.map((e) => `${e.tagName}.${e.className}:${e.textContent}`)),
        ["H2.:Providers", "SPAN.kt-subtle kt-providers-summary:Loading…", "BUTTON.:Reload", "BUTTON.:Test all", "BUTTON.:Manage keys"],
      );
      release();
      await waitLoaded(s.page);
      const catalog = (await s.bridge.hostCall("providers_catalog", {})).ok;
      assert.deepEqual(
        await s.page.locator("#kt-main > .kt-card-grid > article.kt-card code").allTextContents(),
        catalog.map((p) => p.id),
      );
      // A keyring that answers names the account of every provider with a key.
      const account = (name) => (inKeyring ? [`Keyring account=${name}`] : []);
      const idle = ["kt-card-status kt-status-idle", "idle"];
      assert.deepEqual(await shownCard(s.page, "kimi"), {
        title: "Kimi",
        chip: idle,
        badges: ["warn:no key", "neutral:chat", "neutral:streaming", "neutral:tools"],
        terms: ["Transport=openai_chat", "Model list=openai_models", "Default base URL=https://api.moonshot.ai/v1",
          "Env var=KIMI_API_KEY", "Key prefix=sk-", ...account("kimi-api-key")],
        meta: "",
        buttons: ["Test", "List models", "Copy id"],
        models: null,
      });
      assert.deepEqual((await shownCard(s.page, "ollama")).badges,
        ["neutral:local", "ok:keyless", "neutral:chat", "neutral:streaming", "neutral:tools"]);
      assert.deepEqual((await shownCard(s.page, "ollama")).terms,
        ["Transport=anthropic_messages", "Model list=ollama_tags", "Default base URL=http://localhost:11434"]);
      const agent = await shownCard(s.page, "digitalocean");
      assert.deepEqual(agent.badges, ["warn:no key", "neutral:chat", "neutral:streaming", "neutral:tools", "warn:base url required"]);
      assert.deepEqual(agent.terms, ["Transport=openai_chat", "Model list=digitalocean_agent", "Default base URL=—",
        "Env var=DO_AGENT_ACCESS_KEY", ...account("digitalocean-agent-access-key")]);
      assert.deepEqual(calls(s, "providers_key_status").map((c) => c.args), [{}]);
      assert.deepEqual(nullArguments(s.bridge.calls), []);
    } finally {
      await s.close();
    }
  });

  test("a stored key shows as set and counts as ready; the account comes from the key status", needsKeyring, async () => {
    let bridge;
    const s = await openView({
      // The catalogue names another account than the key status does.
      providers_catalog: async () => {
        const real = await bridge.hostCall("providers_catalog", {});
        return { ok: real.ok.map((p) => (p.id === "kimi" ? { ...p, keyringAccount: "catalogue-account" } : p)) };
      },
    }, {
      beforeView: async (s) => {
        bridge = s.bridge;
        await bridge.hostCall("secrets_set", { service: "kelto", account: "kimi-api-key", password: "sk-kimi" });
      },
    });
    try {
      await waitLoaded(s.page, 4);
      const kimi = await shownCard(s.page, "kimi");
      assert.deepEqual(kimi.badges.slice(0, 1), ["ok:key set"]);
      assert.equal(kimi.terms.at(-1), "Keyring account=kimi-api-key");
    } finally {
      await s.bridge.hostCall("secrets_delete", { service: "kelto", account: "kimi-api-key" });
      await s.close();
    }
  });

  test("a failing catalogue empties the grid and says so; Test all then does nothing", async () => {
    const s = await openView({ providers_catalog: { err: "catalogue unreadable" } });
    try {
      await waitText(s.page, ".kt-providers-summary", "load failed");
      await waitToast(s.page, "providers_catalog failed: catalogue unreadable");
      assert.equal(await s.page.locator(".kt-toast-error").count(), 1);
      assert.equal(await cardCount(s.page), 0);
      await s.page.click("button:text-is('Test all')");
      assert.equal(await text(s.page, "button:text-is('Test all')"), "Test all");
      assert.equal(calls(s, "providers_test_all").length, 0);
    } finally {
      await s.close();
    }
  });

  test("Reload twice quickly gives one set of cards, whatever order the answers come in", async () => {
    const s = await openView();
    try {
      await waitLoaded(s.page);
      const first = s.bridge.hold((c) => c.cmd === "providers_catalog");
      const second = s.bridge.hold((c) => c.cmd === "providers_catalog");
      await s.page.click("button:text-is('Reload')");
      await s.page.click("button:text-is('Reload')");
      await s.bridge.until(() => calls(s, "providers_catalog").length === 3, "both reloads");
      assert.equal(await text(s.page, ".kt-providers-summary"), "Loading…");
      assert.equal(await cardCount(s.page), 0);
      second();
      first();
      await answered(s, "providers_catalog", 3);
      await waitLoaded(s.page);
      // Answers are drawn in the order they come; give the stale one its turn.
      await s.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
      assert.equal(await cardCount(s.page), 9);
      assert.equal(await text(s.page, ".kt-providers-summary"), "9 providers · 3 ready");
    } finally {
      await s.close();
    }
  });
});

describe("tests", () => {
  test("Test all: two local servers pass, one fails, the providers without a key say so", async () => {
    const s = await openView();
    try {
      await waitLoaded(s.page);
      const release = s.bridge.hold((c) => c.cmd === "providers_test_all");
      await s.page.click("button:text-is('Test all')");
      await s.bridge.until(() => calls(s, "providers_test_all").length === 1, "the test");
      const button = s.page.locator(".kt-panel-header button").nth(1);
      assert.equal(await button.textContent(), "Testing…");
      assert.equal(await button.isDisabled(), true);
      assert.deepEqual(
        [...new Set(await s.page.locator(".kt-card-status").evaluateAll((cs) => cs.map((c) => `${c.className}|${c.textContent}`)))],
        ["kt-card-status kt-status-pending|running"],
      );
      release();
      await waitText(s.page, ".kt-providers-summary", "2/9 providers OK");
      await waitToast(s.page, "Provider test complete: 2/9 OK");
      assert.equal(await s.page.locator(".kt-toast-warn").count(), 1);
      assert.equal(await button.textContent(), "Test all");
      assert.equal(await button.isDisabled(), false);
      assert.deepEqual(calls(s, "providers_test_all")[0].args, {});

      const results = new Map(calls(s, "providers_test_all")[0].answer.ok.map((r) => [r.providerId, r]));
      const lm = results.get("lmstudio");
      assert.deepEqual((await shownCard(s.page, "lmstudio")).chip, ["kt-card-status kt-status-ok", "OK"]);
      assert.equal((await shownCard(s.page, "lmstudio")).meta, `2 models in ${lm.latencyMs}ms · llama-3`);
      assert.equal((await shownCard(s.page, "ollama")).meta, `1 models in ${results.get("ollama").latencyMs}ms · mistral:7b`);
      const llama = await shownCard(s.page, "llamacpp");
      assert.deepEqual(llama.chip, ["kt-card-status kt-status-fail", "FAIL"]);
      assert.equal(llama.meta, results.get("llamacpp").error);
      assert.match(llama.meta, /HTTP 500/);
      for (const id of ["anthropic", "kimi", "digitalocean"]) {
        const shown = await shownCard(s.page, id);
        assert.deepEqual(shown.chip, ["kt-card-status kt-status-warn", "no key"], id);
        assert.equal(shown.meta, results.get(id).error, id);
      }
    } finally {
      await s.close();
    }
  });

  test("Test all that fails leaves the cards running and reports it", async () => {
    const s = await openView({ providers_test_all: { err: "runtime stopped" } });
    try {
      await waitLoaded(s.page);
      await s.page.click("button:text-is('Test all')");
      await waitToast(s.page, "providers_test_all failed: runtime stopped");
      assert.equal(await text(s.page, ".kt-providers-summary"), "9 providers · 3 ready");
      assert.equal(await s.page.locator(".kt-status-pending").count(), 9);
      assert.equal(await text(s.page, ".kt-panel-header button:nth-of-type(2)"), "Test all");
    } finally {
      await s.close();
    }
  });

  test("a card's own test: passing, failing, without a key, and an error cut to 240 characters", async () => {
    const long = "é".repeat(100) + "\u{1F600}".repeat(200);
    const s = await openView({ provider_list_models: (args) => (args.providerId === "open_router" ? { err: long } : undefined) });
    try {
      await waitLoaded(s.page);
      const release = s.bridge.hold((c) => c.cmd === "provider_list_models" && c.args.providerId === "lmstudio");
      await card(s.page, "lmstudio").locator("button:text-is('Test')").click();
      await waitChip(s.page, "lmstudio", "running");
      assert.equal(await card(s.page, "lmstudio").locator("button:text-is('Test')").isDisabled(), true);
      release();
      await waitChip(s.page, "lmstudio", "OK");
      assert.match((await shownCard(s.page, "lmstudio")).meta, /^2 models in \d+ms · llama-3$/);
      assert.equal(await card(s.page, "lmstudio").locator("button:text-is('Test')").isDisabled(), false);

      const cases = [
        ["llamacpp", "kt-status-fail", "FAIL"],
        ["kimi", "kt-status-warn", "no key"],
        ["open_router", "kt-status-warn", "no key"],
      ];
      for (const [id, tone, chip] of cases) {
        await card(s.page, id).locator("button:text-is('Test')").click();
        await waitChip(s.page, id, chip);
        const shown = await shownCard(s.page, id);
        const err = calls(s, "provider_list_models").findLast((c) => c.args.providerId === id).answer.err;
        assert.deepEqual(shown.chip, [`kt-card-status ${tone}`, chip], id);
        assert.equal(shown.meta, id === "open_router" ? "é".repeat(100) + "\u{1F600}".repeat(140) : err, id);
      }
      for (const c of calls(s, "provider_list_models")) assert.deepEqual(Object.keys(c.args), ["providerId"]);
    } finally {
      await s.close();
    }
  });
});

describe("model lists", () => {
  test("List models shows the list, with thinking tags, and Hide models hides it", async () => {
    const s = await openView({ provider_list_models: (args) => (args.providerId === "ollama" ? { ok: [] } : undefined) });
    try {
      await waitLoaded(s.page);
      const anthropic = card(s.page, "anthropic");
      const listButton = anthropic.locator(".kt-card-actions button").nth(1);
      const release = s.bridge.hold((c) => c.cmd === "provider_list_models");
      await listButton.click();
      await s.page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Loading…" && b.disabled));
      release();
      await s.page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Hide models"));
      const models = calls(s, "provider_list_models")[0].answer.ok;
      assert.ok(models.length > 0 && models.every((m) => m.supportsThinking === true));
      assert.deepEqual((await shownCard(s.page, "anthropic")).models, models.map((m) => `${m.modelId} thinking`));
      assert.equal(await anthropic.locator(".kt-model-list li .kt-tag").count(), models.length);
      assert.equal(await listButton.isDisabled(), false);
      await listButton.click();
      assert.equal((await shownCard(s.page, "anthropic")).models, null);
      assert.equal(await listButton.textContent(), "List models");
      // Shown again, it is fetched again.
      await listButton.click();
      await answered(s, "provider_list_models", 2);
      await s.page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Hide models"));

      await card(s.page, "lmstudio").locator(".kt-card-actions button").nth(1).click();
      await answered(s, "provider_list_models", 3);
      await s.page.waitForFunction(() => document.querySelectorAll(".kt-model-list:not([hidden])").length === 2);
      assert.deepEqual((await shownCard(s.page, "lmstudio")).models, ["llama-3", "qwen-coder"]);

      await card(s.page, "ollama").locator(".kt-card-actions button").nth(1).click();
      await s.page.waitForFunction(() => document.querySelectorAll(".kt-model-list:not([hidden])").length === 3);
      assert.deepEqual((await shownCard(s.page, "ollama")).models, ["(no models returned)"]);
      assert.equal(await card(s.page, "ollama").locator(".kt-model-list li.kt-empty").count(), 1);
    } finally {
      await s.close();
    }
  });

  test("a failing list is a toast and the button reads List models again", async () => {
    const s = await openView();
    try {
      await waitLoaded(s.page);
      const button = card(s.page, "llamacpp").locator(".kt-card-actions button").nth(1);
      await button.click();
      await answered(s, "provider_list_models", 1);
      const err = calls(s, "provider_list_models")[0].answer.err;
      await waitToast(s.page, `provider_list_models(llamacpp) failed: ${err}`);
      assert.equal(await button.textContent(), "List models");
      assert.equal(await button.isDisabled(), false);
      assert.equal((await shownCard(s.page, "llamacpp")).models, null);
    } finally {
      await s.close();
    }
  });
});

describe("copy id and manage keys", () => {
  const clipboards = [
    ["granted", null, "Copied ollama", "success"],
    [
      "refused",
      () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
      },
      "Clipboard write failed: Write permission denied.",
      "error",
    ],
    [
      "missing",
      () => Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined }),
      "Clipboard write failed: the clipboard is not available to this page",
      "error",
    ],
  ];
  for (const [name, script, toast, kind] of clipboards) {
    test(`Copy id with the clipboard ${name}`, async () => {
      const s = await openView({}, {
        beforeLoad: async (page, bridge) => {
          if (script) await page.addInitScript(script);
          else await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.url });
        },
      });
      try {
        await waitLoaded(s.page);
        await card(s.page, "ollama").locator("button:text-is('Copy id')").click();
        await waitToast(s.page, toast);
        assert.equal(await s.page.locator(`.kt-toast-${kind}`).count(), 1);
        if (!script) assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), "ollama");
      } finally {
        await browser.context.clearPermissions();
        await s.close();
      }
    });
  }

  test("Manage keys opens the settings window on its Providers tab, or reports why not", async () => {
    let answer = { ok: null };
    const s = await openView({ open_settings_window: () => answer });
    try {
      await waitLoaded(s.page);
      await s.page.click("button:text-is('Manage keys')");
      await answered(s, "open_settings_window", 1);
      assert.deepEqual(calls(s, "open_settings_window")[0].args, { tab: "providers" });
      answer = undefined; // the test host has no windows
      await s.page.click("button:text-is('Manage keys')");
      await answered(s, "open_settings_window", 2);
      const err = calls(s, "open_settings_window")[1].answer.err;
      assert.ok(err);
      await waitToast(s.page, `open_settings_window failed: ${err}`);
      assert.equal(await s.page.locator(".kt-toast").count(), 1);
    } finally {
      await s.close();
    }
  });
});

describe("answers that come late", () => {
  test("Test all answered after a reload lands on the new cards; a card's own test lands nowhere", async () => {
    const s = await openView();
    try {
      await waitLoaded(s.page);
      const all = s.bridge.hold((c) => c.cmd === "providers_test_all");
      const one = s.bridge.hold((c) => c.cmd === "provider_list_models");
      await s.page.click("button:text-is('Test all')");
      await card(s.page, "ollama").locator("button:text-is('Test')").click();
      await s.bridge.until(() => calls(s, "provider_list_models").length === 1, "the card's test");
      await s.page.click("button:text-is('Reload')");
      await answered(s, "providers_catalog", 2);
      await waitLoaded(s.page);
      one();
      await answered(s, "provider_list_models", 1);
      await s.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
      assert.deepEqual((await shownCard(s.page, "ollama")).chip, ["kt-card-status kt-status-idle", "idle"]);
      all();
      await waitText(s.page, ".kt-providers-summary", "2/9 providers OK");
      await waitChip(s.page, "ollama", "OK");
      assert.equal(await cardCount(s.page), 9);
    } finally {
      await s.close();
    }
  });

  test("leaving the view while it loads and tests draws nothing and raises no error", async () => {
    const s = await openView();
    try {
      await waitLoaded(s.page);
      const all = s.bridge.hold((c) => c.cmd === "providers_test_all");
      const one = s.bridge.hold((c) => c.cmd === "provider_list_models" && c.args.providerId === "ollama");
      const list = s.bridge.hold((c) => c.cmd === "provider_list_models" && c.args.providerId === "llamacpp");
      const load = s.bridge.hold((c) => c.cmd === "providers_catalog");
      await s.page.click("button:text-is('Test all')");
      await card(s.page, "ollama").locator("button:text-is('Test')").click();
      await card(s.page, "llamacpp").locator(".kt-card-actions button").nth(1).click();
      await s.bridge.until(() => calls(s, "provider_list_models").length === 2, "the card's calls");
      await s.page.click("button:text-is('Reload')");
      await s.bridge.until(() => calls(s, "providers_catalog").length === 2, "the reload");
      await s.page.keyboard.press("Control+5");
      await waitText(s.page, "#kt-status-route", "route: about");
      await s.page.waitForSelector(".kt-about-card .kt-kv");
      const about = await s.page.locator("#kt-main").innerHTML();
      for (const release of [all, one, list, load]) release();
      await answered(s, "providers_test_all", 1);
      await answered(s, "provider_list_models", 2);
      await answered(s, "providers_catalog", 2);
      await s.page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal(await s.page.locator("#kt-main").innerHTML(), about);
      assert.equal(await s.page.locator(".kt-toast").count(), 0);
      // (The browser's own request for a page icon is not the view's.)
      assert.deepEqual(s.consoleErrors.filter((e) => !e.startsWith("Failed to load resource")), []);
      // Coming back starts afresh.
      await s.page.keyboard.press("Control+3");
      await waitLoaded(s.page);
      assert.equal(await s.page.locator(".kt-status-idle").count(), 9);
    } finally {
      await s.close();
    }
  });
});
