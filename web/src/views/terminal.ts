import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { begin_panel, el, type View, write_clipboard } from "../dom";
import { is_app_shortcut, is_terminal_copy } from "../keys";
import { attach_terminal_menu } from "../terminal-menu";
import { CommandClient, error_message, type PtyEvent, show_error_toast } from "../toast";

export const terminal_theme = {
  dark: { background: "#1a1a1d", foreground: "#ececee", cursor: "#818cf8", selectionBackground: "rgba(129,140,248,0.35)" },
  light: { background: "#ffffff", foreground: "#1a1a1d", cursor: "#4f46e5", selectionBackground: "rgba(79,70,229,0.25)" },
};

type Base64Decoder = { fromBase64?: (text: string) => Uint8Array };

const BASE64_VALUES = (() => {
  const values = new Uint8Array(256).fill(255);
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < alphabet.length; i++) values[alphabet.charCodeAt(i)] = i;
  return values;
})();

// Standard Base64 with padding, decoded straight into bytes; throws on bad input.
export function decode_base64_table(text: string): Uint8Array {
  if (text.length % 4 !== 0) throw new SyntaxError("bad Base64 length");
  let end = text.length;
  if (end > 0 && text.charCodeAt(end - 1) === 61) end--;
  if (end > 0 && text.charCodeAt(end - 1) === 61) end--;
  const v = BASE64_VALUES;
  // Past the table, a character sets bits that mark the text bad.
  const value = (code: number) => v[code & 255] | ((code >> 8) << 6);
  const out = new Uint8Array((end * 3) >> 2);
  let bad = 0;
  let o = 0;
  let i = 0;
  for (; i + 4 <= end; i += 4) {
    const a = value(text.charCodeAt(i));
    const b = value(text.charCodeAt(i + 1));
    const c = value(text.charCodeAt(i + 2));
    const d = value(text.charCodeAt(i + 3));
    bad |= a | b | c | d;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = n >> 16;
    out[o++] = (n >> 8) & 255;
    out[o++] = n & 255;
  }
  if (end - i >= 2) {
    const a = value(text.charCodeAt(i));
    const b = value(text.charCodeAt(i + 1));
    const c = end - i === 3 ? value(text.charCodeAt(i + 2)) : 0;
    bad |= a | b | c;
    const n = (a << 18) | (b << 12) | (c << 6);
    out[o++] = n >> 16;
    if (end - i === 3) out[o++] = (n >> 8) & 255;
  } else if (end - i === 1) {
    bad = 255;
  }
  if (bad & ~63) throw new SyntaxError("bad Base64 character");
  return out;
}

export function decode_base64(text: string): Uint8Array {
  const native = (Uint8Array as unknown as Base64Decoder).fromBase64;
  return native ? native(text) : decode_base64_table(text);
}

// Bytes waiting in the widget above which the channel is held, and below
// which it flows again.
const FLOW_HIGH = 4 << 20;
const FLOW_LOW = 1 << 20;

// The session and its widget, kept while the page lives: leaving the view
// hides them (output goes on arriving and is parsed; the size is kept), and
// coming back shows the same session. It ends when its shell exits, and
// with the page.
class TerminalSession {
  readonly wrap = el("div", "kt-term-wrap");
  // Gone for good: the shell exited or never started. Leaving the view then
  // disposes the session, and the next visit starts another.
  over = false;
  private readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly watcher: ResizeObserver;
  private readonly detach_menu: () => void;
  private ptyId = 0;
  private disposed = false;
  private sent = "";
  // The widget parses what it is given later, in slices. While it is far
  // behind, the channel's receipt waits, so the native side holds the rest
  // (under its cap, with its notice) instead of the widget refusing writes.
  private unparsed = 0;
  private resume: (() => void) | null = null;
  private held: Promise<void> | null = null;

  constructor(area: HTMLElement) {
    area.append(this.wrap);
    const dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    const term = new Terminal({
      fontFamily: "ui-monospace, SFMono-Regular, 'SF Mono', Menlo, Consolas, monospace",
      fontSize: 13,
      cursorBlink: true,
      theme: dark ? terminal_theme.dark : terminal_theme.light,
      scrollback: 5000,
      convertEol: false,
    });
    this.term = term;
    term.loadAddon(this.fit);
    term.attachCustomKeyEventHandler((e) => {
      if (is_terminal_copy(e)) {
        // Never ^C to the shell; without a selection it does nothing.
        e.preventDefault();
        if (e.type === "keydown" && term.hasSelection())
          write_clipboard(term.getSelection()).catch((error) => show_error_toast("Clipboard write failed", error));
        return false;
      }
      return !is_app_shortcut(e);
    });
    term.open(this.wrap);
    if (term.textarea) term.textarea.dataset.viewMain = "";
    term.focus();
    // A middle click pastes the primary selection, as the desktop's terminals
    // do; the webview's own middle-click paste (of the clipboard) never runs.
    // A program that reads the mouse gets the click instead, unless with Shift.
    const middle = (e: MouseEvent) => {
      if (e.button !== 1) return;
      e.preventDefault();
      if (e.type !== "mouseup" || (term.modes.mouseTrackingMode !== "none" && !e.shiftKey)) return;
      term.focus();
      read_primary().then(
        (text) => {
          if (text && !this.disposed) term.paste(text);
        },
        (error) => show_error_toast("Paste of the selection failed", error),
      );
    };
    this.wrap.addEventListener("mousedown", middle, true);
    this.wrap.addEventListener("mouseup", middle, true);
    this.wrap.addEventListener("auxclick", (e) => e.button === 1 && e.preventDefault(), true);
    this.detach_menu = attach_terminal_menu(term, this.wrap);
    requestAnimationFrame(() => this.refit());
    this.watcher = new ResizeObserver(() => this.refit());
    this.watcher.observe(this.wrap);

    CommandClient.pty_open(Math.max(term.cols, 20), Math.max(term.rows, 5), (m) => this.onEvent(m)).then(
      (id) => {
        if (this.disposed) {
          CommandClient.pty_close(id).catch(() => {});
          return;
        }
        this.ptyId = id;
        term.onData((data) => {
          CommandClient.pty_write(id, data).catch((error) => show_error_toast("pty_write failed", error));
        });
        this.refit();
      },
      (error) => {
        this.over = true;
        if (!this.disposed) term.write(`\x1b[31mFailed to start PTY: ${error_message(error)}\x1b[0m\r\n`);
      },
    );
  }

  show(area: HTMLElement): void {
    area.append(this.wrap);
    this.term.focus();
    requestAnimationFrame(() => this.refit());
  }

  // Out of the document's flow; the next view's panel takes the area.
  hide(stash: HTMLElement): void {
    stash.append(this.wrap);
  }

  dispose(): void {
    this.disposed = true;
    this.detach_menu();
    this.release();
    this.watcher.disconnect();
    if (this.ptyId) CommandClient.pty_close(this.ptyId).catch(() => {});
    this.wrap.remove();
    // The widget's viewport syncs once on a timer it sets when it opens and
    // never clears; disposing after that timer has run leaves none behind.
    setTimeout(() => this.term.dispose());
  }

  // Fits the widget to its area and tells the session a new size. A hidden
  // widget has no size of its own: it keeps the one it had.
  private refit(): void {
    if (this.disposed || this.wrap.clientWidth === 0 || this.wrap.clientHeight === 0) return;
    try {
      this.fit.fit();
    } catch {
      // A container without a size yet cannot be fitted.
    }
    const size = `${this.term.cols}x${this.term.rows}`;
    if (!this.ptyId || size === this.sent) return;
    this.sent = size;
    CommandClient.pty_resize(this.ptyId, this.term.cols, this.term.rows).catch(() => {});
  }

  private release(): void {
    this.resume?.();
    this.resume = null;
    this.held = null;
  }

  private onEvent(message: PtyEvent): Promise<void> | undefined {
    if (this.disposed) return;
    if (message.type === "data") {
      let bytes: Uint8Array;
      try {
        bytes = decode_base64(message.data);
      } catch {
        return; // A chunk that is not Base64 is dropped; the stream goes on.
      }
      const n = bytes.length;
      this.unparsed += n;
      this.term.write(bytes, () => {
        this.unparsed -= n;
        if (this.held && this.unparsed <= FLOW_LOW) this.release();
      });
      if (this.unparsed > FLOW_HIGH) return (this.held ??= new Promise((r) => (this.resume = r)));
    } else if (message.type === "exit") {
      this.over = true;
      this.term.write(`\r\n\x1b[2m[process exited code=${message.code}]\x1b[0m\r\n`);
    }
  }
}

function read_primary(): Promise<string | null> {
  return window.__KELTO__.invoke<string | null>("plugin:selection|read_primary");
}

let kept: TerminalSession | null = null;
let stash: HTMLElement | null = null;

export const TerminalView: View = (area) => {
  begin_panel(area, "terminal");
  const session = kept;
  if (session) session.show(area);
  else kept = new TerminalSession(area);
  return () => {
    const leaving = kept;
    if (leaving?.over) {
      kept = null;
      leaving.dispose();
    } else if (leaving) {
      if (!stash) {
        stash = el("div", "kt-term-stash");
        stash.hidden = true;
        document.body.append(stash);
      }
      leaving.hide(stash);
    }
    area.replaceChildren();
  };
};
