import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { begin_panel, el, type View, write_clipboard } from "../dom";
import { is_app_shortcut, is_terminal_copy } from "../keys";
import { CommandClient, error_message, type PtyEvent, show_error_toast } from "../toast";

export const terminal_theme = {
  dark: { background: "#1a1a1d", foreground: "#ececee", cursor: "#818cf8", selectionBackground: "rgba(129,140,248,0.35)" },
  light: { background: "#ffffff", foreground: "#1a1a1d", cursor: "#4f46e5", selectionBackground: "rgba(79,70,229,0.25)" },
};

type Base64Decoder = { fromBase64?: (text: string) => Uint8Array };

export function decode_base64(text: string): Uint8Array {
  const native = (Uint8Array as unknown as Base64Decoder).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export const TerminalView: View = (area) => {
  begin_panel(area, "terminal");
  const wrap = el("div", "kt-term-wrap");
  area.append(wrap);

  const dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
  const term = new Terminal({
    fontFamily: "ui-monospace, SFMono-Regular, 'SF Mono', Menlo, Consolas, monospace",
    fontSize: 13,
    cursorBlink: true,
    theme: dark ? terminal_theme.dark : terminal_theme.light,
    scrollback: 5000,
    convertEol: false,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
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
  term.open(wrap);
  term.focus();

  let ptyId = 0;
  let disposed = false;
  const tryFit = () => {
    try {
      fit.fit();
    } catch {
      // A container without a size yet cannot be fitted.
    }
  };
  requestAnimationFrame(() => {
    if (!disposed) tryFit();
  });

  const watcher = new ResizeObserver(() => {
    if (disposed) return;
    tryFit();
    if (ptyId) CommandClient.pty_resize(ptyId, term.cols, term.rows).catch(() => {});
  });
  watcher.observe(wrap);

  const onEvent = (message: PtyEvent) => {
    if (disposed) return;
    if (message.type === "data") {
      try {
        term.write(decode_base64(message.data));
      } catch {
        // A chunk that is not Base64 is dropped; the stream goes on.
      }
    } else if (message.type === "exit") {
      term.write(`\r\n\x1b[2m[process exited code=${message.code}]\x1b[0m\r\n`);
    }
  };

  CommandClient.pty_open(Math.max(term.cols, 20), Math.max(term.rows, 5), onEvent).then(
    (id) => {
      if (disposed) {
        CommandClient.pty_close(id).catch(() => {});
        return;
      }
      ptyId = id;
      term.onData((data) => {
        CommandClient.pty_write(id, data).catch((error) => show_error_toast("pty_write failed", error));
      });
      tryFit();
      CommandClient.pty_resize(id, term.cols, term.rows).catch(() => {});
    },
    (error) => {
      if (!disposed) term.write(`\x1b[31mFailed to start PTY: ${error_message(error)}\x1b[0m\r\n`);
    },
  );

  return () => {
    disposed = true;
    watcher.disconnect();
    if (ptyId) CommandClient.pty_close(ptyId).catch(() => {});
    area.replaceChildren();
    // The widget's viewport syncs once on a timer it sets when it opens and
    // never clears; disposing after that timer has run leaves none behind.
    setTimeout(() => term.dispose());
  };
};
