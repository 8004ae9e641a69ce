// The terminal's right-click menu: what a terminal offers (Copy, Paste,
// Select All), built from the shell's menu commands. The webview's own menu
// there would be a text field's (Cut, Delete, Insert Emoji, …), since the
// widget takes input through a hidden text area. Where the shell builds no
// menus (a plain browser) the webview's menu stays.
import type { Terminal } from "@xterm/xterm";
import { listen, shell_command } from "./toast";

const SELECT_ALL = "kt-term-select-all";

export function attach_terminal_menu(term: Terminal, area: HTMLElement): () => void {
  let menu: number | null = null;
  let gone = false;
  const rids: number[] = [];
  let unlisten: (() => Promise<void>) | null = null;
  const release = () => {
    unlisten?.().catch(() => {});
    for (const rid of rids) shell_command("plugin:resources|close", { rid }).catch(() => {});
  };
  const made = async (kind: string, options: Record<string, unknown>) => {
    const [rid] = await shell_command<[number, string]>("plugin:menu|new", { kind, options });
    rids.push(rid);
    return rid;
  };
  (async () => {
    const items = [
      await made("Predefined", { item: "Copy" }),
      await made("Predefined", { item: "Paste" }),
      await made("MenuItem", { id: SELECT_ALL, text: "Select All" }),
    ];
    const top = await made("Menu", { items });
    unlisten = await listen<unknown>("kelto:menu", (event) => {
      if (event.payload !== SELECT_ALL) return;
      term.selectAll();
      term.focus();
    });
    if (gone) release();
    else menu = top;
  })().catch(release);

  // After the widget's own handler, which has put its selection into the
  // text area that Copy and Paste act on.
  const open = (e: MouseEvent) => {
    if (menu === null) return;
    e.preventDefault();
    shell_command("plugin:menu|popup", { rid: menu }).catch(() => {});
  };
  area.addEventListener("contextmenu", open);
  return () => {
    gone = true;
    area.removeEventListener("contextmenu", open);
    if (menu !== null) release();
  };
}
