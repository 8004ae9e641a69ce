// The page interface injected into the top frame of the app's own pages
// before any page script runs: window.__KELTO__, the drag region and the
// opener's link handling.
#include <string>
#include <string_view>

#include "common/json.h"
#include "shell/shell_private.h"

namespace kelto::shell {
namespace {

// KEY and LABEL are prepended as JSON string literals.
constexpr std::string_view kScript = R"JS(
  if (window.__KELTO__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.kelto) return;
  const handler = window.webkit.messageHandlers.kelto;
  const post = handler.postMessage.bind(handler);
  // Taken before any page script runs. Messages that carry the key are
  // objects without a prototype, so no toJSON or setter a page adds to
  // Object.prototype ever sees one.
  const stringify = JSON.stringify;
  const parseJson = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const call = Function.prototype.call.bind(hasOwn);
  function errorText(e) {
    if (typeof e === "string") return e;
    return String((e && e.message) || e);
  }
  function settle(reply) {
    const r = parseJson(reply);
    if (call(r, "err")) throw r.err;
    return r.ok;
  }

  // The shell issues this document's token; calls made before it arrives wait.
  let DOC = null;
  const docReady = post(stringify({ __proto__: null, key: KEY, document: true })).then((reply) => {
    DOC = settle(reply);
  });

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function message(cmd, body) {
    const msg = { __proto__: null, key: KEY, doc: DOC, cmd: cmd };
    if (call(body, "bytes")) msg.bytes = body.bytes; else msg.args = body.args;
    return stringify(msg);
  }
  function invoke(cmd, args) {
    const body = { __proto__: null };
    let name;
    try {
      name = String(cmd);
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        body.bytes = toBase64(bytes);
      } else {
        body.args = args === undefined || args === null ? {} : args;
        // Before the token is here, the arguments are taken as they are now.
        if (DOC === null) {
          const now = stringify(body.args);
          body.args = now === undefined ? {} : parseJson(now);
        }
      }
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    const send = () => {
      let text;
      try { text = message(name, body); } catch (e) { return Promise.reject(errorText(e)); }
      return post(text).then(settle, (e) => { throw errorText(e); });
    };
    return DOC === null ? docReady.then(send) : send();
  }

  // Messages that arrive before a channel has its handler wait for it, up to
  // a bound; what does not fit is dropped and counted.
  const EARLY_BYTES = 4 << 20;
  const EARLY_MESSAGES = 10000;
  const channels = new Map();
  let nextChannel = 1;
  function hand(channel, message) {
    try { return channel._handler(message); } catch (e) { console.error(e); }
  }
  class Channel {
    constructor() {
      Object.defineProperty(this, "id", { value: nextChannel++, enumerable: true });
      this._handler = null;
      this._early = [];
      this._earlyBytes = 0;
      this._dropped = 0;
      channels.set(this.id, this);
    }
    get onmessage() { return this._handler; }
    set onmessage(fn) {
      this._handler = fn;
      if (typeof fn !== "function") return;
      const early = this._early;
      this._early = [];
      this._earlyBytes = 0;
      for (const m of early) hand(this, m);
    }
    // Messages dropped because they came before the handler and did not fit.
    get dropped() { return this._dropped; }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  // The promises of the handlers that answered with one.
  function receive(channel, messages, bytes) {
    const share = messages.length ? bytes / messages.length : 0;
    const waits = [];
    for (const m of messages) {
      if (typeof channel._handler === "function") {
        const r = hand(channel, m);
        if (r && typeof r.then === "function") waits.push(r);
      } else if (channel._early.length < EARLY_MESSAGES && channel._earlyBytes + share <= EARLY_BYTES) {
        channel._early.push(m);
        channel._earlyBytes += share;
      } else {
        channel._dropped++;
      }
    }
    return waits;
  }

  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handlerFn) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler: handlerFn });
    return invoke("plugin:event|listen", { event: String(event), target: { kind: "Any" }, handler: id }).then(
      () => () => {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: String(event), eventId: id }).then(() => undefined);
      },
      (e) => { listeners.delete(id); throw e; });
  }

  // Called by the native side only; arguments never pass through script text.
  Object.defineProperty(window, "__KELTO_IPC__", {
    value: function (kind, doc, text) {
      if (doc !== DOC) return false;
      const data = parseJson(text);
      if (kind === "c") {
        const channel = channels.get(data[0]);
        if (!channel) return true;
        const waits = receive(channel, data[1], text.length);
        // A handler that answers with a promise holds this batch's receipt,
        // and so the channel's flow, until it settles.
        if (waits.length) return Promise.all(waits).then(() => true, () => true);
      } else if (kind === "e") {
        for (const [id, l] of Array.from(listeners)) {
          if (l.event !== data.event) continue;
          try { l.handler({ event: data.event, id, payload: data.payload }); } catch (e) { console.error(e); }
        }
      }
      return true;
    },
  });

  Object.defineProperty(window, "__KELTO__", {
    value: Object.freeze({
      invoke,
      Channel,
      listen,
      showWindow: () => invoke("plugin:window|show", { label: LABEL }).then(() => undefined),
      windowLabel: LABEL,
    }),
    enumerable: true,
  });

  // Drag region: the move starts once the pressed pointer moves, so clicks
  // and double clicks on the region still reach the page.
  const interactive = "button, a, input, select, textarea, [contenteditable], [data-shell-no-drag]";
  function dragRegion(target) {
    if (!(target instanceof Element)) return null;
    const region = target.closest("[data-shell-drag-region]");
    if (!region) return null;
    const control = target.closest(interactive);
    if (control && region.contains(control) && control !== region) return null;
    return region;
  }
  let pressed = false;
  document.addEventListener("mousedown", (e) => {
    pressed = e.button === 0 && e.detail === 1 && dragRegion(e.target) !== null;
  }, true);
  document.addEventListener("mousemove", (e) => {
    if (!pressed) return;
    pressed = false;
    if (e.buttons & 1) invoke("plugin:window|start_dragging", { label: LABEL }).catch(() => {});
  }, true);
  document.addEventListener("mouseup", () => { pressed = false; }, true);
  document.addEventListener("dblclick", (e) => {
    if (e.button === 0 && dragRegion(e.target)) {
      invoke("plugin:window|internal_toggle_maximize", { label: LABEL }).catch(() => {});
    }
  }, true);

  // Links that would open elsewhere go to the system opener.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.error(err));
  });
})();
)JS";

}  // namespace

// Builds the full page script in three parts: the opening of a function wrapper in strict mode,
// KEY and LABEL as constants, and then kScript, whose tail closes and calls that wrapper. Both
// strings pass through dump_compact on a Json string, so what lands in the script is a JSON string
// literal rather than raw text.
std::string bridge_script(std::string_view key, std::string_view label) {
    // The wrapper gives the script its own scope, so its constants and helpers stay off window. It
    // also lets the script's first statement return early when __KELTO__ already exists or the
    // kelto message handler is absent, so a second injection into the same frame builds no second
    // bridge.
    std::string out = "(function () {\n  \"use strict\";\n  const KEY = ";
    // KEY goes into every message the script posts. The first one asks the shell for this
    // document's token, and every later one carries KEY next to that token as doc. Until the token
    // arrives, invoke waits on docReady and keeps a JSON copy of plain arguments, so later changes
    // the page makes to that object are not sent. ArrayBuffer and typed-array arguments are sent
    // instead as base64 in bytes, built from 32768-byte slices passed to String.fromCharCode.
    out.append(dump_compact(Json(std::string(key))));
    out.append(";\n  const LABEL = ");
    // LABEL names this window in the show, start_dragging and internal_toggle_maximize commands,
    // and it is exposed unchanged as __KELTO__.windowLabel. A drag starts only when a single left
    // press inside a data-shell-drag-region element, not on an interactive control within it, is
    // followed by a move with the button still down. Clicks and double clicks there still reach
    // the page.
    out.append(dump_compact(Json(std::string(label))));
    out.append(";");
    // The native side calls __KELTO_IPC__ with a kind, a document token and JSON text, and a token
    // that is not this document's gets false. Kind c carries [channel id, messages]. If the
    // channel has no handler yet, each message is kept and charged an equal share of the text (3
    // messages in 300 characters cost 100 each), up to 10000 messages and 4 MiB; past that it is
    // dropped and counted. If handlers return promises, the value returned waits until all of them
    // settle.
    out.append(kScript);
    return out;
}

}  // namespace kelto::shell
