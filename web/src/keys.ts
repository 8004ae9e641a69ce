// Linux keyboard rules: Ctrl stands where the design has Command. Ctrl+digit
// and Ctrl+, belong to the app everywhere; in the terminal, letter shortcuts
// need Ctrl+Shift so that plain Ctrl+letter reaches the shell.

export function primary_only(e: KeyboardEvent): boolean {
  return e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey;
}

export function route_digit(key: string): number | null {
  if (!/^[0-9]$/.test(key)) return null;
  const n = Number(key);
  return n >= 1 && n <= 5 ? n : null;
}

export function in_terminal(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(".kt-term-wrap") !== null;
}

export function is_palette_key(e: KeyboardEvent): boolean {
  if (!e.ctrlKey || e.altKey || e.metaKey || (e.key !== "k" && e.key !== "K")) return false;
  return in_terminal(e.target) ? e.shiftKey : !e.shiftKey;
}

// Keys the terminal widget must leave to the app.
export function is_app_shortcut(e: KeyboardEvent): boolean {
  if (primary_only(e) && (e.key === "," || route_digit(e.key) !== null)) return true;
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "k" || e.key === "K");
}

// The Linux terminals' copy key, beside Edit → Copy.
export function is_terminal_copy(e: KeyboardEvent): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "c" || e.key === "C");
}

// What takes the focus when clicked. The view area's own tabIndex of -1
// does not count: it takes the keys only when handed them.
const FOCUS_TAKERS =
  'button, input, textarea, select, a[href], summary, label, [contenteditable], [tabindex]:not([tabindex="-1"]), .xterm';

// A press on what is no control (the title bar, the status bar, empty space)
// leaves the keys where they were. Text in a view can still be selected.
export function keep_focus_on_plain_clicks(doc: Document): void {
  doc.addEventListener(
    "mousedown",
    (e) => {
      const target = e.target;
      if (!(target instanceof Element) || target.closest(FOCUS_TAKERS)) return;
      if (target.closest(".kt-titlebar, .kt-statusbar, .kt-sidebar") || !has_own_text(target)) e.preventDefault();
    },
    true,
  );
}

function has_own_text(node: Element): boolean {
  for (const child of node.childNodes) if (child.nodeType === Node.TEXT_NODE && child.textContent?.trim()) return true;
  return false;
}
