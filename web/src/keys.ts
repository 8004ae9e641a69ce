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
