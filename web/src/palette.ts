import { el } from "./dom";
import { is_palette_key } from "./keys";
import {
  type EnvImportResult,
  type ProviderTestResult,
  show_error_toast,
  type ToastOptions,
  trim_white_space,
} from "./toast";

export interface PaletteCommand {
  id: string;
  label: string;
  hint?: string;
  run: () => unknown;
}

export function filter_commands(commands: readonly PaletteCommand[], input: string): PaletteCommand[] {
  const query = trim_white_space(input).toLowerCase();
  if (!query) return [...commands];
  return commands.filter((c) => `${c.label} ${c.hint ?? ""}`.toLowerCase().includes(query));
}

export function test_all_summary(results: ProviderTestResult[]): [string, ToastOptions] {
  const ok = results.filter((r) => r.ok === true).length;
  return [`Provider test: ${ok}/${results.length} OK`, { kind: ok === results.length ? "success" : "warn" }];
}

export function import_summary(results: EnvImportResult[]): [string, ToastOptions] {
  const n = results.filter((r) => r.imported === true).length;
  return [`Imported ${n}/${results.length} keys from env`, { kind: n > 0 ? "success" : "warn" }];
}

export class CommandPalette {
  private overlay: HTMLElement | null = null;
  private input!: HTMLInputElement;
  private list!: HTMLElement;
  private active = 0;
  private returnFocus: HTMLElement | null = null;

  constructor(private readonly commands: readonly PaletteCommand[]) {}

  install(): void {
    window.addEventListener("keydown", (e) => {
      if (is_palette_key(e)) {
        e.preventDefault();
        this.open();
      } else if (e.key === "Escape" && this.shown()) {
        e.preventDefault();
        this.close();
      }
    });
  }

  shown(): boolean {
    return this.overlay !== null && !this.overlay.hidden;
  }

  open(): void {
    if (!this.shown()) {
      const focused = document.activeElement;
      this.returnFocus = focused instanceof HTMLElement && focused !== document.body ? focused : null;
    }
    const overlay = this.overlay ?? this.build();
    overlay.hidden = false;
    this.input.value = "";
    this.active = 0;
    this.draw();
    this.input.focus();
  }

  close(): void {
    if (!this.overlay) return;
    this.overlay.hidden = true;
    // Back to where the user was (the terminal, a file row), when it is still there.
    const back = this.returnFocus;
    this.returnFocus = null;
    if (back && back.isConnected) back.focus();
  }

  private build(): HTMLElement {
    const overlay = el("div", "kt-palette-overlay");
    overlay.hidden = true;
    const panel = el("div", "kt-palette");
    const input = el("input", "kt-palette-input");
    input.type = "text";
    input.placeholder = "Type a command…";
    input.autocomplete = "off";
    input.spellcheck = false;
    const list = el("div", "kt-palette-list");
    panel.append(input, list);
    overlay.append(panel);
    document.body.append(overlay);

    overlay.addEventListener("click", (e) => {
      if (e.target === overlay) this.close();
    });
    input.addEventListener("input", () => {
      this.active = 0;
      this.draw();
    });
    input.addEventListener("keydown", (e) => this.onKey(e));
    // The open palette keeps the keys: Tab never walks onto the page behind
    // it, and Enter runs the active row wherever focus is inside it.
    overlay.addEventListener("keydown", (e) => {
      if (e.key === "Tab") {
        e.preventDefault();
        input.focus();
      } else if (e.key === "Enter" && e.target !== input) {
        e.preventDefault();
        this.runActive();
      }
    });
    overlay.addEventListener("focusout", (e) => {
      const next = e.relatedTarget;
      if (this.shown() && !(next instanceof Node && overlay.contains(next))) setTimeout(() => this.shown() && input.focus());
    });
    this.overlay = overlay;
    this.input = input;
    this.list = list;
    return overlay;
  }

  private filtered(): PaletteCommand[] {
    return filter_commands(this.commands, this.input.value);
  }

  private draw(): void {
    this.list.replaceChildren();
    const rows = this.filtered();
    if (rows.length === 0) {
      this.list.append(el("div", "kt-palette-empty", "No matching commands"));
      return;
    }
    rows.forEach((command, index) => {
      const row = el("button", index === this.active ? "kt-palette-row kt-palette-row-active" : "kt-palette-row");
      row.type = "button";
      // The input is the palette's one stop for Tab.
      row.tabIndex = -1;
      row.dataset.commandId = command.id;
      row.append(el("span", "kt-palette-label", command.label));
      if (command.hint !== undefined) row.append(el("span", "kt-palette-hint", command.hint));
      row.addEventListener("click", () => this.run(command));
      this.list.append(row);
      // Keep the row that Enter would run where the user can see it.
      if (index === this.active) row.scrollIntoView({ block: "nearest" });
    });
  }

  private onKey(e: KeyboardEvent): void {
    if (e.isComposing) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const last = this.filtered().length - 1;
      this.active = e.key === "ArrowDown" ? Math.max(0, Math.min(this.active + 1, last)) : Math.max(0, this.active - 1);
      this.draw();
    } else if (e.key === "Enter") {
      e.preventDefault();
      this.runActive();
    }
  }

  private runActive(): void {
    const command = this.filtered()[this.active];
    if (command) this.run(command);
  }

  private run(command: PaletteCommand): void {
    this.close();
    setTimeout(() => {
      Promise.resolve()
        .then(() => command.run())
        .catch((error) => show_error_toast(`${command.label} failed`, error));
    }, 0);
  }
}
