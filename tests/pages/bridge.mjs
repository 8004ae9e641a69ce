// Loopback server for the page tests: serves the built pages with an injected
// window.__KELTO__ whose calls, channel messages and events go to the real
// dispatcher through the headless test host. The shell's own plug-in commands
// the pages use (event listening, showing the window, the home folder) are
// answered here.
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const ROOT = resolve(fileURLToPath(import.meta.url), "../../..");
export const DIST = join(ROOT, "dist");
export const TEST_HOST = process.env.KELTO_TEST_HOST ?? join(ROOT, "build/tests/kelto-test-host");
const HOME_DIRECTORY = 21;
export const UNAVAILABLE = / is not available in this build$/;

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

// Runs in the page before any page script.
function clientScript(label) {
  return `(() => {
  "use strict";
  let nextChannel = 1;
  const channels = new Map();
  const source = new EventSource("/__events");
  const ready = new Promise((resolve) => source.addEventListener("open", resolve, { once: true }));
  source.onmessage = (e) => {
    const line = JSON.parse(e.data);
    const channel = channels.get(line.channel);
    if (channel) channel.onmessage(line.message);
  };
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  function bytesArgs(value) {
    const bytes = value instanceof Uint8Array ? value : new Uint8Array(value);
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return { $bytes: btoa(s) };
  }
  // Requests may reach the server out of order; the number restores the
  // order of the calls, which the real bridge keeps.
  const page = Math.random().toString(36).slice(2);
  let nextSeq = 0;
  async function invoke(cmd, args = {}) {
    const seq = nextSeq++;
    const payload = args instanceof ArrayBuffer || args instanceof Uint8Array ? bytesArgs(args) : args;
    await ready;
    const body = JSON.stringify({ page, seq, cmd, args: payload });
    const response = await fetch("/__invoke", { method: "POST", body });
    const answer = await response.json();
    if ("err" in answer) throw answer.err;
    return answer.ok;
  }
  async function listen(event, handler) {
    const channel = new Channel();
    channel.onmessage = handler;
    const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: channel });
    return async () => {
      channels.delete(channel.id);
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  }
  window.__KELTO__ = Object.freeze({
    invoke,
    Channel,
    listen,
    showWindow: () => {
      window.__shownAt = performance.now();
      return invoke("plugin:window|show", { label: ${JSON.stringify(label)} });
    },
    windowLabel: ${JSON.stringify(label)},
  });
})();`;
}

class Host {
  constructor(env) {
    this.child = spawn(TEST_HOST, [], { env, stdio: ["pipe", "pipe", "pipe"] });
    this.nextId = 1;
    this.pending = new Map();
    this.onChannel = () => {};
    this.onEvent = () => {};
    this.stderr = "";
    this.child.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((r) => this.child.on("exit", r));
    createInterface({ input: this.child.stdout }).on("line", (text) => {
      const line = JSON.parse(text);
      if ("channel" in line) this.onChannel(line);
      else if ("event" in line) this.onEvent(line.event, line.payload);
      else if (this.pending.has(line.id)) {
        this.pending.get(line.id)(line);
        this.pending.delete(line.id);
      }
    });
  }
  // Resolves with {ok} or {err}, as the host replied.
  call(cmd, args = {}) {
    const id = this.nextId++;
    if (this.child.stdin.writableEnded) return Promise.resolve({ err: "the test host has stopped" });
    return new Promise((resolve) => {
      this.pending.set(id, (line) => resolve("err" in line ? { err: line.err } : { ok: line.ok }));
      this.child.stdin.write(JSON.stringify({ id, cmd, args, window: "main" }) + "\n");
    });
  }
  closeChannel(n) {
    if (this.child.stdin.writableEnded) return;
    this.child.stdin.write(JSON.stringify({ closeChannel: n }) + "\n");
  }
  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// options: env (the host's environment), home (what the path commands answer
// for the home folder; null: none), failListen, label, fake(cmd, args) (the
// test's own answer: {ok}, {err}, a promise of one, or undefined).
export async function startBridge(options = {}) {
  const label = options.label ?? "main";
  const home = options.home === undefined ? "/" : options.home;
  const host = new Host({ PATH: process.env.PATH, ...options.env });
  const calls = []; // {cmd, args, answer}, in the order the page made them
  const listeners = new Map(); // event name -> Set of handler channel ids
  const held = []; // {match, release} replies the test holds back
  const waiters = new Set();
  const state = { shown: false };
  let sse = null;
  let queued = [];
  let nextEventId = 1;
  const pageChannels = new Set();

  const notify = () => {
    for (const w of waiters) w();
  };
  const push = (line) => {
    const text = `data: ${JSON.stringify(line)}\n\n`;
    if (sse) sse.write(text);
    else queued.push(text);
  };
  const deliverEvent = (event, payload) => {
    for (const channel of listeners.get(event) ?? []) push({ channel, message: { event, id: nextEventId++, payload } });
  };
  host.onChannel = (line) => push(line);
  host.onEvent = deliverEvent;

  const plugin = (cmd, args) => {
    switch (cmd) {
      case "plugin:event|listen": {
        if (options.failListen) return { err: "event listening is not allowed here" };
        const id = Number(String(args.handler).replace("__CHANNEL__:", ""));
        if (!listeners.has(args.event)) listeners.set(args.event, new Set());
        listeners.get(args.event).add(id);
        return { ok: nextEventId++ };
      }
      case "plugin:event|unlisten":
        return { ok: null };
      case "plugin:window|show":
        state.shown = true;
        return { ok: null };
      case "plugin:path|resolve_directory":
        if (args.directory === HOME_DIRECTORY && home !== null) return { ok: home };
        return { err: "unknown path" };
      default:
        return { err: `Command ${cmd} not allowed by ACL` };
    }
  };

  const noteChannels = (value) => {
    if (typeof value === "string" && value.startsWith("__CHANNEL__:")) pageChannels.add(Number(value.slice(12)));
    else if (value && typeof value === "object") Object.values(value).forEach(noteChannels);
  };

  const invoke = async (cmd, args) => {
    const record = { cmd, args, answer: undefined };
    calls.push(record);
    notify();
    noteChannels(args);
    // A test's own answer replaces the host's; undefined lets the call through.
    const faked = options.fake?.(cmd, args);
    let answer = faked === undefined ? undefined : await faked;
    if (answer === undefined) answer = cmd.startsWith("plugin:") ? plugin(cmd, args) : await host.call(cmd, args);
    const hold = held.find((h) => h.match(record));
    if (hold) {
      held.splice(held.indexOf(hold), 1);
      await hold.gate;
    }
    record.answer = answer;
    notify();
    return answer;
  };

  // Starts each page's calls in the order the page made them, without
  // waiting for earlier answers.
  const pageOrder = new Map(); // page -> {next, waiting: Map seq -> start}
  const inOrder = (pageId, seq, start) =>
    new Promise((resolve) => {
      if (!pageOrder.has(pageId)) pageOrder.set(pageId, { next: 0, waiting: new Map() });
      const order = pageOrder.get(pageId);
      order.waiting.set(seq, () => resolve(start()));
      while (order.waiting.has(order.next)) {
        const run = order.waiting.get(order.next);
        order.waiting.delete(order.next++);
        run();
      }
    });

  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://127.0.0.1");
      if (req.method === "POST" && url.pathname === "/__invoke") {
        let body = "";
        for await (const chunk of req) body += chunk;
        const { page, seq, cmd, args } = JSON.parse(body);
        const answer = await inOrder(page, seq, () => invoke(cmd, args ?? {}));
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(answer));
        return;
      }
      if (url.pathname === "/__events") {
        res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
        res.write(": open\n\n");
        sse = res;
        for (const text of queued) res.write(text);
        queued = [];
        // The page went away: its channels close, as the shell does.
        req.on("close", () => {
          if (sse === res) sse = null;
          for (const n of pageChannels) host.closeChannel(n);
          pageChannels.clear();
        });
        return;
      }
      if (url.pathname === "/__bridge.js") {
        res.writeHead(200, { "content-type": MIME[".js"] });
        res.end(clientScript(label));
        return;
      }
      const root = options.root ?? DIST;
      const file = normalize(join(root, url.pathname === "/" ? "index.html" : url.pathname));
      if (!file.startsWith(root)) throw new Error("outside the served folder");
      let content = await readFile(file);
      if (extname(file) === ".html") {
        content = content.toString().replace("<head>", '<head><script src="/__bridge.js"></script>');
      }
      res.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream" });
      res.end(content);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}/`;

  return {
    url,
    calls,
    state,
    host,
    // Calls the host directly, as no page would.
    hostCall: (cmd, args) => host.call(cmd, args),
    emit: deliverEvent,
    // Holds back the reply of the next call that matches until release() is called.
    hold(match) {
      let release;
      const gate = new Promise((r) => (release = r));
      held.push({ match, gate });
      return release;
    },
    // Waits until pred() holds, re-checked at every call and answer.
    until(pred, what = "condition") {
      if (pred()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out waiting for ${what}`));
        }, 30000);
        const check = () => {
          if (!pred()) return;
          clearTimeout(timer);
          waiters.delete(check);
          resolve();
        };
        waiters.add(check);
      });
    },
    async close() {
      sse?.end();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
      await host.stop();
    },
  };
}
