// Headless Debian chromium with a fresh profile, kept off the network.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startBridge, UNAVAILABLE } from "./bridge.mjs";

export const CHROMIUM = process.env.KELTO_CHROMIUM ?? "/usr/bin/chromium";

export async function launch() {
  const profile = await mkdtemp(join(tmpdir(), "kelto-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1100, height: 720 },
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Collects the page's uncaught errors; the returned check fails on any.
export function watchPageErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.stack ?? String(e)));
  return () => assert.deepEqual(errors, [], "uncaught errors in the page");
}

// One bridge (with its own host) and one page per test; options.path is the
// page's address under the served root (the main page when absent). The page's console
// errors are kept for the test to read; closing fails on an uncaught page error.
export async function openMain(browser, options = {}) {
  const bridge = await startBridge(options);
  const page = await browser.context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  const checkPageErrors = watchPageErrors(page);
  if (options.beforeLoad) await options.beforeLoad(page, bridge);
  await page.goto(bridge.url + (options.path ?? ""));
  return {
    page,
    bridge,
    consoleErrors,
    async close() {
      await page.close();
      await bridge.close();
      checkPageErrors();
    },
  };
}

// Opens the main window and waits until its boot has shown it.
export async function bootMain(browser, options = {}) {
  const session = await openMain(browser, options);
  await session.bridge.until(() => session.bridge.state.shown, "the window to be shown");
  return session;
}

// Skips a test while the host answers "{name} is not available in this build".
export async function skipUnless(t, bridge, cmd, args) {
  const answer = await bridge.hostCall(cmd, args);
  if ("err" in answer && UNAVAILABLE.test(answer.err)) {
    t.skip(answer.err);
    return null;
  }
  return answer;
}

export async function text(page, selector) {
  return page.locator(selector).first().textContent();
}

// Waits until the element's text equals `want`.
export async function waitText(page, selector, want) {
  await page.waitForFunction(
    ([s, w]) => document.querySelector(s)?.textContent === w,
    [selector, want],
    { timeout: 30000 },
  );
}

export async function toastTexts(page) {
  return page.locator(".kt-toast").allTextContents();
}

export async function waitToast(page, want) {
  await page.waitForFunction(
    (w) => [...document.querySelectorAll(".kt-toast")].some((t) => t.textContent === w),
    want,
    { timeout: 30000 },
  );
}

// No argument the pages sent was null, at any depth.
export function nullArguments(calls) {
  const found = [];
  const walk = (cmd, value, path) => {
    if (value === null) found.push(`${cmd}: ${path}`);
    else if (typeof value === "object") for (const [k, v] of Object.entries(value)) walk(cmd, v, `${path}.${k}`);
  };
  for (const c of calls) walk(c.cmd, c.args, "args");
  return found;
}
