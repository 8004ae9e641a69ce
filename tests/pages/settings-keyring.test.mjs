// The key editor against a real Secret Service: run through
// scripts/with-keyring.sh (skipped without it). Test all is left out: with
// keys stored it would reach the providers' public hosts.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch, openMain, waitToast } from "./browser.mjs";

const inKeyring = process.env.KELTO_TEST_KEYRING === "1";
const KEYED = ["anthropic", "nvidia_nim", "open_router", "deepseek", "kimi", "digitalocean"];

let browser;
before(async () => {
  if (inKeyring) browser = await launch();
});
after(async () => browser?.close());

const chips = (page) =>
  page.locator(".kt-settings-row .kt-card-status").evaluateAll((cs) => cs.map((c) => [c.className.replace("kt-card-status kt-status-", ""), c.textContent]));
async function waitChips(page, want) {
  await page.waitForFunction(
    (w) => JSON.stringify([...document.querySelectorAll(".kt-settings-row .kt-card-status")].map((c) => c.textContent)) === JSON.stringify(w),
    want,
    { timeout: 30000 },
  );
}
const others = (text) => KEYED.slice(1).map(() => text);

test("keys saved, shown again, kept or replaced by the import, and cleared", { skip: !inKeyring && "needs scripts/with-keyring.sh" }, async () => {
  const env = {
    HOME: process.env.HOME,
    XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
    ANTHROPIC_API_KEY: " sk-ant-from-env ",
  };
  const s = await openMain(browser, { env, label: "settings", path: "settings.html?tab=providers" });
  const anthropic = s.page.locator(".kt-settings-row").first();
  const field = anthropic.locator("input");
  const stored = async () => (await s.bridge.hostCall("secrets_get", { service: "kelto", account: "anthropic-api-key" })).ok;
  try {
    await s.bridge.until(() => s.bridge.state.shown, "the window to be shown");
    await waitChips(s.page, ["missing", ...others("missing")]);

    await field.fill("  sk-ant-typed  ");
    await anthropic.locator("button:text-is('Save')").click();
    await waitToast(s.page, "Saved Anthropic key");
    await waitChips(s.page, ["saved", ...others("missing")]);
    assert.equal(await stored(), "sk-ant-typed");
    assert.equal(await field.inputValue(), "  sk-ant-typed  ");

    s.bridge.emit("kelto:settings-tab", "providers");
    await waitChips(s.page, ["configured", ...others("missing")]);
    assert.equal(await s.page.locator(".kt-settings-row").first().locator("input").inputValue(), "sk-ant-typed");
    assert.deepEqual((await chips(s.page))[0], ["ok", "configured"]);

    await s.page.click(".kt-settings-actions > button:text-is('Import from env')");
    await waitToast(s.page, "Imported 0/6 provider keys from env");
    await waitChips(s.page, ["configured", ...others("missing")]);
    assert.equal(await field.inputValue(), "sk-ant-typed");

    await s.page.click(".kt-settings-actions > button:text-is('Import from env (overwrite)')");
    await waitToast(s.page, "Imported 1/6 provider keys from env");
    await waitChips(s.page, ["imported", ...others("missing")]);
    assert.equal(await field.inputValue(), "sk-ant-from-env");
    assert.equal(await stored(), "sk-ant-from-env");

    await anthropic.locator("button:text-is('Clear')").click();
    await waitToast(s.page, "Cleared Anthropic key");
    await waitChips(s.page, ["cleared", ...others("missing")]);
    assert.equal(await field.inputValue(), "");
    assert.equal(await stored(), null);
  } finally {
    await s.close();
  }
});
