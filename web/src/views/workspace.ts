import { begin_panel, el, type View } from "../dom";
import { CommandClient, type DirEntry, home_folder, show_error_toast } from "../toast";

const UNITS = ["KB", "MB", "GB", "TB"];

export function format_size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

export function entry_path(cwd: string, name: string): string {
  return `${cwd}/${name}`.replace(/\/+/g, "/");
}

function icon(kind: string): string {
  if (kind === "dir") return "\u{1F4C1}";
  if (kind === "symlink") return "\u{1F517}";
  return "\u{1F4C4}";
}
const PICK_HINT = "Select a file to preview.";
// A row's height as the style sets it, the list's own padding, and the rows
// drawn past each edge of the view.
const ROW_HEIGHT = 26;
const LIST_PADDING = 4;
const OVERSCAN = 10;

export const WorkspaceView: View = (area) => {
  begin_panel(area, "workspace");
  const breadcrumb = el("div", "kt-breadcrumb");
  const split = el("div", "kt-split");
  const list = el("ul", "kt-file-list");
  list.tabIndex = -1;
  list.dataset.viewMain = "";
  const preview = el("section", "kt-preview");
  const heading = el("h3", undefined, "Preview");
  const body = el("pre", "kt-preview-body", PICK_HINT);
  preview.append(heading, body);
  split.append(list, preview);
  // Shown while a listing is under way (drawn only once it lasts: see the style).
  const cue = el("div", "kt-loading", "Loading…");
  cue.hidden = true;
  area.append(breadcrumb, cue, split);

  let cwd = "";
  let selected: string | null = null;
  // Only the newest request of each kind may change the view: a slower
  // earlier answer never replaces a later one. Leaving the view drops all.
  let listing = 0;
  let reading = 0;

  const loading = (on: boolean) => {
    cue.hidden = !on;
    list.setAttribute("aria-busy", String(on));
  };

  const listFolder = (path: string) => {
    const asked = path || "/";
    const ticket = ++listing;
    loading(true);
    CommandClient.fs_read_dir(asked).then(
      (entries) => {
        if (ticket !== listing) return;
        loading(false);
        reading++;
        cwd = asked;
        selected = null;
        heading.textContent = "Preview";
        body.textContent = PICK_HINT;
        drawBreadcrumb();
        drawEntries(entries);
      },
      (error) => {
        if (ticket !== listing) return;
        loading(false);
        show_error_toast(`Read ${asked} failed`, error);
      },
    );
  };

  const previewFile = (path: string) => {
    const ticket = ++reading;
    selected = path;
    heading.textContent = path;
    body.textContent = "Loading…";
    CommandClient.fs_read_file(path).then(
      (file) => {
        if (ticket !== reading) return;
        if (file.kind === "text") body.textContent = file.content;
        else if (file.kind === "binary") body.textContent = `(binary file — ${format_size(file.size)})`;
        else if (file.kind === "toolarge")
          body.textContent = `(too large — ${format_size(file.size)} > limit ${format_size(file.limit)})`;
        else body.textContent = "";
      },
      (error) => {
        if (ticket !== reading) return;
        body.textContent = "";
        show_error_toast(`Read ${path} failed`, error);
      },
    );
  };

  const crumb = (className: string, text: string, target: string) => {
    const button = el("button", className, text);
    button.type = "button";
    button.addEventListener("click", () => listFolder(target));
    return button;
  };

  const drawBreadcrumb = () => {
    const segments = cwd.split("/").filter((s) => s !== "");
    const up = crumb("kt-crumb kt-crumb-up", "↑", "/" + segments.slice(0, -1).join("/"));
    up.title = "Up one level";
    up.disabled = segments.length === 0;
    breadcrumb.replaceChildren(up, crumb("kt-crumb", "/", "/"));
    segments.forEach((segment, i) => {
      breadcrumb.append(crumb("kt-crumb", segment, "/" + segments.slice(0, i + 1).join("/")));
    });
  };

  // Only the rows in view (and a few past each edge) are in the list; two
  // spacers of the style stand for the rest, so the scroll bar spans every
  // entry.
  let entries: DirEntry[] = [];
  const shown = new Map<number, HTMLElement>();
  let first = 0;
  let end = 0;

  const makeRow = (index: number): HTMLElement => {
    const entry = entries[index];
    const row = el("li", `kt-row kt-row-${entry.kind}`);
    row.tabIndex = 0;
    row.dataset.index = String(index);
    row.append(
      el("span", "kt-row-icon", icon(entry.kind)),
      el("span", "kt-row-name", entry.name),
      el("span", "kt-row-meta", entry.kind === "dir" ? "" : format_size(entry.size)),
    );
    return row;
  };

  const drawRows = () => {
    if (entries.length === 0) return;
    const top = list.scrollTop - LIST_PADDING;
    const height = list.clientHeight || ROW_HEIGHT * 40;
    const from = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const to = Math.min(entries.length, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    if (from === first && to === end) return;
    // Rows still in range stay as they are (a focused one keeps its focus).
    for (const [index, row] of shown) {
      if (index < from || index >= to) {
        row.remove();
        shown.delete(index);
      }
    }
    const keptFrom = Math.max(from, first);
    const keptTo = Math.min(to, end);
    const make = (a: number, b: number) => {
      const rows: HTMLElement[] = [];
      for (let i = a; i < b; i++) {
        const row = makeRow(i);
        shown.set(i, row);
        rows.push(row);
      }
      return rows;
    };
    if (keptFrom >= keptTo) {
      list.append(...make(from, to));
    } else {
      list.prepend(...make(from, keptFrom));
      list.append(...make(keptTo, to));
    }
    first = from;
    end = to;
    list.style.setProperty("--kt-rows-above", `${from * ROW_HEIGHT}px`);
    list.style.setProperty("--kt-rows-below", `${(entries.length - to) * ROW_HEIGHT}px`);
  };

  const drawEntries = (listed: DirEntry[]) => {
    entries = listed;
    shown.clear();
    first = end = 0;
    list.replaceChildren();
    list.style.removeProperty("--kt-rows-above");
    list.style.removeProperty("--kt-rows-below");
    list.scrollTop = 0;
    if (entries.length === 0) {
      list.append(el("li", "kt-empty", "(empty)"));
      return;
    }
    drawRows();
  };

  const rowEntry = (target: EventTarget | null): [DirEntry, string] | null => {
    const row = target instanceof Element ? target.closest<HTMLElement>(".kt-row") : null;
    const entry = row ? entries[Number(row.dataset.index)] : undefined;
    return entry ? [entry, entry_path(cwd, entry.name)] : null;
  };
  const open = ([entry, path]: [DirEntry, string]) => (entry.kind === "dir" ? listFolder(path) : previewFile(path));
  list.addEventListener("click", (e) => {
    const hit = rowEntry(e.target);
    if (hit) open(hit);
  });
  list.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    const hit = rowEntry(e.target);
    if (!hit) return;
    e.preventDefault();
    open(hit);
  });
  list.addEventListener("scroll", drawRows, { passive: true });
  const resized = new ResizeObserver(drawRows);
  resized.observe(list);

  let left = false;
  home_folder().then((home) => {
    if (!left) listFolder(home);
  });

  return () => {
    left = true;
    resized.disconnect();
    listing++;
    reading++;
    area.replaceChildren();
  };
};
