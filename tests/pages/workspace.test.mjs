// The workspace view on a real fixture folder, against the real core. Skips
// while the host answers that the file commands are not in this build.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, rmdir, symlink, truncate, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { bootMain, launch, nullArguments, skipUnless, text, waitText, waitToast } from "./browser.mjs";

let browser;
let home;
before(async () => {
  browser = await launch();
  home = await mkdtemp(join(tmpdir(), "kelto-ws-"));
  await mkdir(join(home, "Beta"));
  await writeFile(join(home, "Beta", "inner.txt"), "inside\n");
  await mkdir(join(home, "alpha"));
  await writeFile(join(home, "notes.txt"), "hello\nworld\n");
  await writeFile(join(home, "blob.bin"), Buffer.concat([Buffer.from("head"), Buffer.alloc(296)]));
  await writeFile(join(home, "mid.dat"), "m".repeat(1536));
  await writeFile(join(home, "huge.log"), "");
  await truncate(join(home, "huge.log"), 10485761);
  await symlink("/nonexistent-kelto-target", join(home, "gone"));
});
after(async () => {
  await browser?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

async function session(t, options = {}) {
  const s = await bootMain(browser, { env: { HOME: home }, home, ...options });
  if (!(await skipUnless(t, s.bridge, "fs_read_dir", { path: "/" }))) {
    await s.close();
    return null;
  }
  return s;
}

const rows = (page) =>
  page.locator(".kt-file-list > li").evaluateAll((items) =>
    items.map((li) => ({
      className: li.className,
      tab: li.tabIndex,
      icon: li.querySelector(".kt-row-icon")?.textContent,
      name: li.querySelector(".kt-row-name")?.textContent ?? li.textContent,
      meta: li.querySelector(".kt-row-meta")?.textContent,
    })),
  );
const crumbs = (page) =>
  page.locator(".kt-breadcrumb > button").evaluateAll((bs) =>
    bs.map((b) => ({ className: b.className, text: b.textContent, disabled: b.disabled, title: b.title })),
  );
const waitListed = (s, path) =>
  s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "fs_read_dir" && c.args.path === path && c.answer));

describe("workspace view", () => {
  test("starts in the home folder: folders first, sizes formatted, breadcrumb", async (t) => {
    const s = await session(t);
    if (!s) return;
    try {
      await s.page.waitForSelector(".kt-row");
      assert.equal(await s.page.getAttribute("#kt-main", "class"), "kt-panel kt-panel-workspace");
      assert.deepEqual(await rows(s.page), [
        { className: "kt-row kt-row-dir", tab: 0, icon: "\u{1F4C1}", name: "alpha", meta: "" },
        { className: "kt-row kt-row-dir", tab: 0, icon: "\u{1F4C1}", name: "Beta", meta: "" },
        { className: "kt-row kt-row-symlink", tab: 0, icon: "\u{1F517}", name: "gone", meta: "25 B" },
        { className: "kt-row kt-row-file", tab: 0, icon: "\u{1F4C4}", name: "blob.bin", meta: "300 B" },
        { className: "kt-row kt-row-file", tab: 0, icon: "\u{1F4C4}", name: "huge.log", meta: "10 MB" },
        { className: "kt-row kt-row-file", tab: 0, icon: "\u{1F4C4}", name: "mid.dat", meta: "1.5 KB" },
        { className: "kt-row kt-row-file", tab: 0, icon: "\u{1F4C4}", name: "notes.txt", meta: "12 B" },
      ]);
      const segments = home.split("/").filter(Boolean);
      assert.deepEqual(await crumbs(s.page), [
        { className: "kt-crumb kt-crumb-up", text: "↑", disabled: false, title: "Up one level" },
        { className: "kt-crumb", text: "/", disabled: false, title: "" },
        ...segments.map((seg) => ({ className: "kt-crumb", text: seg, disabled: false, title: "" })),
      ]);
      assert.equal(await text(s.page, ".kt-preview h3"), "Preview");
      assert.equal(await text(s.page, ".kt-preview-body"), "Select a file to preview.");
      assert.deepEqual(s.bridge.calls.find((c) => c.cmd === "fs_read_dir").args, { path: home });
    } finally {
      await s.close();
    }
  });

  test("previews text, binary and too-large files; a dangling link fails as a preview", async (t) => {
    const s = await session(t);
    if (!s) return;
    try {
      await s.page.waitForSelector(".kt-row");
      const cases = [
        ["notes.txt", "hello\nworld\n"],
        ["blob.bin", "(binary file — 300 B)"],
        ["huge.log", "(too large — 10 MB > limit 10 MB)"],
      ];
      for (const [name, body] of cases) {
        await s.page.click(`.kt-row-name >> text=${name}`);
        await waitText(s.page, ".kt-preview-body", body);
        assert.equal(await text(s.page, ".kt-preview h3"), `${home}/${name}`);
      }
      const link = `${home}/gone`;
      const answer = await s.bridge.hostCall("fs_read_file", { path: link });
      assert.ok("err" in answer);
      await s.page.click(".kt-row-name >> text=gone");
      await waitToast(s.page, `Read ${link} failed: ${answer.err}`);
      assert.equal(await text(s.page, ".kt-preview-body"), "");
      assert.equal(await text(s.page, ".kt-preview h3"), link);
      assert.ok(!s.bridge.calls.some((c) => c.cmd === "fs_read_dir" && c.args.path === link));
      assert.deepEqual(nullArguments(s.bridge.calls), []);
    } finally {
      await s.close();
    }
  });

  test("a long line without blanks wraps in the preview instead of scrolling sideways", async (t) => {
    const own = await mkdtemp(join(tmpdir(), "kelto-ws-wrap-"));
    try {
      await writeFile(join(own, "long.txt"), "x".repeat(5000) + "\n");
      const s = await session(t, { home: own, env: { HOME: own } });
      if (!s) return;
      try {
        await s.page.click(".kt-row-name >> text=long.txt");
        await waitText(s.page, ".kt-preview-body", "x".repeat(5000) + "\n");
        const box = await s.page.locator(".kt-preview-body").evaluate((b) => ({
          scroll: b.scrollWidth,
          client: b.clientWidth,
          page: document.documentElement.scrollWidth <= innerWidth,
        }));
        assert.ok(box.scroll <= box.client, `scrolls sideways: ${box.scroll} > ${box.client}`);
        assert.equal(box.page, true);
      } finally {
        await s.close();
      }
    } finally {
      await rm(own, { recursive: true, force: true });
    }
  });

  test("Enter and Space open rows; the breadcrumb leads up and to the root", async (t) => {
    const s = await session(t);
    if (!s) return;
    try {
      await s.page.waitForSelector(".kt-row");
      await s.page.focus(".kt-row-dir:has-text('Beta')");
      await s.page.keyboard.press("Enter");
      await waitListed(s, `${home}/Beta`);
      await waitText(s.page, ".kt-row-name", "inner.txt");
      await s.page.focus(".kt-row:has-text('inner.txt')");
      await s.page.keyboard.press(" ");
      await waitText(s.page, ".kt-preview-body", "inside\n");
      assert.equal(await s.page.evaluate(() => document.querySelector(".kt-file-list").scrollTop), 0);

      await s.page.click(".kt-crumb-up");
      await waitListed(s, home);
      await waitText(s.page, ".kt-preview-body", "Select a file to preview.");
      // The heading goes with the body: no other folder's file name is left.
      assert.equal(await text(s.page, ".kt-preview h3"), "Preview");
      await s.page.click(".kt-row-name >> text=alpha");
      await waitListed(s, `${home}/alpha`);
      await waitText(s.page, ".kt-file-list > li", "(empty)");
      assert.equal(await s.page.getAttribute(".kt-file-list > li", "class"), "kt-empty");

      // The first segment's button lists /{segment}; the root button lists the root.
      const first = home.split("/").filter(Boolean)[0];
      await s.page.click(".kt-breadcrumb > button:nth-child(3)");
      await waitListed(s, `/${first}`);
      await s.page.waitForFunction((n) => document.querySelectorAll(".kt-breadcrumb > button").length === n, 3);
      await s.page.click(".kt-breadcrumb > button:nth-child(2)");
      await waitListed(s, "/");
      await s.page.waitForFunction(() => document.querySelectorAll(".kt-breadcrumb > button").length === 2);
      assert.deepEqual((await crumbs(s.page)).map((c) => [c.text, c.disabled]), [
        ["↑", true],
        ["/", false],
      ]);
    } finally {
      await s.close();
    }
  });

  test("a big folder draws only the rows in view, every entry reachable by scrolling; a cue while it is listed", async (t) => {
    const own = await mkdtemp(join(tmpdir(), "kelto-ws-many-"));
    const count = 5000;
    try {
      await mkdir(join(own, "many"));
      for (let i = 0; i < count; i += 500)
        await Promise.all(Array.from({ length: 500 }, (_, k) => writeFile(join(own, "many", `f${String(i + k).padStart(5, "0")}.txt`), "x".repeat(i + k))));
      const s = await session(t, { home: own, env: { HOME: own } });
      if (!s) return;
      try {
        await s.page.waitForSelector(".kt-row-name >> text=many");
        const many = join(own, "many");
        const release = s.bridge.hold((c) => c.cmd === "fs_read_dir" && c.args.path === many);
        await s.page.click(".kt-row-name >> text=many");
        await s.bridge.until(() => s.bridge.calls.some((c) => c.cmd === "fs_read_dir" && c.args.path === many));
        const cue = () =>
          s.page.evaluate(() => ({
            busy: document.querySelector(".kt-file-list").getAttribute("aria-busy"),
            cue: [...document.querySelectorAll(".kt-loading")].filter((e) => !e.hidden).map((e) => e.textContent),
          }));
        assert.deepEqual(await cue(), { busy: "true", cue: ["Loading…"] });
        release();
        await s.page.waitForSelector(".kt-row-name >> text=f00000.txt");
        assert.deepEqual(await cue(), { busy: "false", cue: [] });

        const drawn = () =>
          s.page.locator(".kt-file-list").evaluate((list) => {
            const box = list.getBoundingClientRect();
            const rows = [...list.querySelectorAll(".kt-row")];
            const seen = rows.filter((r) => {
              const b = r.getBoundingClientRect();
              return b.bottom > box.top && b.top < box.bottom;
            });
            return { rows: rows.length, first: seen[0]?.textContent, last: seen.at(-1)?.textContent, names: rows.map((r) => r.querySelector(".kt-row-name").textContent) };
          });
        const top = await drawn();
        assert.ok(top.rows > 10 && top.rows < 200, `${top.rows} rows drawn`);
        assert.equal(top.first, "\u{1F4C4}f00000.txt0 B");
        // Scrolled anywhere, the rows there are drawn, in order.
        for (const where of [0.5, 1]) {
          await s.page.locator(".kt-file-list").evaluate((list, w) => {
            list.scrollTop = (list.scrollHeight - list.clientHeight) * w;
          }, where);
          await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const got = await drawn();
          assert.ok(got.rows < 200, `${got.rows} rows drawn at ${where}`);
          const numbers = got.names.map((n) => Number(n.slice(1, 6)));
          assert.deepEqual(numbers, numbers.map((_, i) => numbers[0] + i), `rows in order at ${where}`);
          if (where === 1) assert.equal(got.last, "\u{1F4C4}f04999.txt4.9 KB");
          else assert.ok(numbers[0] > 2000 && numbers.at(-1) < 3000, `${numbers[0]}..${numbers.at(-1)} at the middle`);
        }
        // A row far down opens as any other.
        await s.page.click(".kt-row-name >> text=f04998.txt");
        await waitText(s.page, ".kt-preview h3", join(many, "f04998.txt"));
        // Back up: the short listing replaces the long one from its top.
        await s.page.click(".kt-crumb-up");
        await s.page.waitForSelector(".kt-row-name >> text=many");
        assert.deepEqual((await drawn()).names, ["many"]);
        assert.equal(await s.page.locator(".kt-file-list").evaluate((l) => l.scrollTop), 0);
      } finally {
        await s.close();
      }
    } finally {
      await rm(own, { recursive: true, force: true });
    }
  });

  test("a failed listing keeps the folder, its entries and the preview", async (t) => {
    const s = await session(t);
    if (!s) return;
    const doomed = join(home, "alpha");
    try {
      await s.page.waitForSelector(".kt-row");
      await s.page.click(".kt-row-name >> text=notes.txt");
      await waitText(s.page, ".kt-preview-body", "hello\nworld\n");
      const before = await rows(s.page);
      await rmdir(doomed);
      const answer = await s.bridge.hostCall("fs_read_dir", { path: doomed });
      await s.page.click(".kt-row-name >> text=alpha");
      await waitToast(s.page, `Read ${doomed} failed: ${answer.err}`);
      assert.deepEqual(await rows(s.page), before);
      assert.equal(await text(s.page, ".kt-preview-body"), "hello\nworld\n");
    } finally {
      await mkdir(doomed, { recursive: true });
      await s.close();
    }
  });

  test("without a home folder the view starts at the root", async (t) => {
    const s = await session(t, { home: null });
    if (!s) return;
    try {
      await waitListed(s, "/");
      await s.page.waitForSelector(".kt-row");
      assert.deepEqual((await crumbs(s.page)).map((c) => c.text), ["↑", "/"]);
    } finally {
      await s.close();
    }
  });

  test("a slower earlier answer never replaces a later one", async (t) => {
    const s = await session(t);
    if (!s) return;
    // Resolves once the page has received the reply of the call that matches.
    const received = (cmd, path) =>
      s.page.waitForResponse((r) => {
        const body = r.request().postDataJSON?.();
        return r.url().endsWith("/__invoke") && body?.cmd === cmd && body.args.path === path;
      });
    try {
      await s.page.waitForSelector(".kt-row");
      // Listing: Beta is asked first but answers after alpha.
      const beta = `${home}/Beta`;
      const releaseBeta = s.bridge.hold((c) => c.cmd === "fs_read_dir" && c.args.path === beta);
      const betaReceived = received("fs_read_dir", beta);
      await s.page.click(".kt-row-name >> text=Beta");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.args.path === beta));
      await s.page.click(".kt-row-name >> text=alpha");
      await waitText(s.page, ".kt-file-list > li", "(empty)");
      releaseBeta();
      await (await betaReceived).finished();
      await s.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await text(s.page, ".kt-file-list > li"), "(empty)");
      assert.equal(await s.page.locator(".kt-breadcrumb > button").last().textContent(), "alpha");

      await s.page.click(".kt-crumb-up");
      await s.page.waitForSelector(".kt-row-name >> text=notes.txt");
      // Preview: notes.txt is asked first but answers after mid.dat.
      const notes = `${home}/notes.txt`;
      const releaseNotes = s.bridge.hold((c) => c.cmd === "fs_read_file" && c.args.path === notes);
      const notesReceived = received("fs_read_file", notes);
      await s.page.click(".kt-row-name >> text=notes.txt");
      await s.bridge.until(() => s.bridge.calls.some((c) => c.args.path === notes));
      await s.page.click(".kt-row-name >> text=mid.dat");
      await waitText(s.page, ".kt-preview-body", "m".repeat(1536));
      releaseNotes();
      await (await notesReceived).finished();
      await s.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await text(s.page, ".kt-preview-body"), "m".repeat(1536));
      assert.equal(await text(s.page, ".kt-preview h3"), `${home}/mid.dat`);
    } finally {
      await s.close();
    }
  });
});
