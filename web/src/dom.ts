// Builds elements with text content only: page texts are never read as markup.
export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function write_clipboard(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) return Promise.reject("the clipboard is not available to this page");
  return navigator.clipboard.writeText(text);
}

// The view contract: a view mounts into the view area and returns its cleanup.
export type View = (area: HTMLElement) => () => void;

export function begin_panel(area: HTMLElement, route: string): void {
  area.replaceChildren();
  area.className = `kt-panel kt-panel-${route}`;
}

// A "kt-kv kt-kv-wide" term list whose values are set as code.
export function code_term_list(rows: [string, string][]): HTMLElement {
  const list = el("dl", "kt-kv kt-kv-wide");
  for (const [term, value] of rows) {
    const dd = el("dd");
    dd.append(el("code", undefined, value));
    list.append(el("dt", undefined, term), dd);
  }
  return list;
}

export type StatusTone = "idle" | "pending" | "ok" | "warn" | "fail";

// A "kt-card-status" chip with its tone and text.
export function set_status_chip(chip: HTMLElement, text: string, tone: StatusTone): void {
  chip.className = `kt-card-status kt-status-${tone}`;
  chip.textContent = text;
}
