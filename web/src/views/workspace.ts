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
  area.append(breadcrumb, split);

  let cwd = "";
  let selected: string | null = null;
  // Only the newest request of each kind may change the view: a slower
  // earlier answer never replaces a later one. Leaving the view drops all.
  let listing = 0;
  let reading = 0;

  const listFolder = (path: string) => {
    const asked = path || "/";
    const ticket = ++listing;
    CommandClient.fs_read_dir(asked).then(
      (entries) => {
        if (ticket !== listing) return;
        reading++;
        cwd = asked;
        selected = null;
        heading.textContent = "Preview";
        body.textContent = PICK_HINT;
        drawBreadcrumb();
        drawEntries(entries);
      },
      (error) => {
        if (ticket === listing) show_error_toast(`Read ${asked} failed`, error);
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

  const drawEntries = (entries: DirEntry[]) => {
    list.replaceChildren();
    if (entries.length === 0) {
      list.append(el("li", "kt-empty", "(empty)"));
      return;
    }
    for (const entry of entries) {
      const row = el("li", `kt-row kt-row-${entry.kind}`);
      row.tabIndex = 0;
      row.append(
        el("span", "kt-row-icon", icon(entry.kind)),
        el("span", "kt-row-name", entry.name),
        el("span", "kt-row-meta", entry.kind === "dir" ? "" : format_size(entry.size)),
      );
      const path = entry_path(cwd, entry.name);
      const open = () => (entry.kind === "dir" ? listFolder(path) : previewFile(path));
      row.addEventListener("click", open);
      row.addEventListener("keydown", (e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          open();
        }
      });
      list.append(row);
    }
  };

  let left = false;
  home_folder().then((home) => {
    if (!left) listFolder(home);
  });

  return () => {
    left = true;
    listing++;
    reading++;
    area.replaceChildren();
  };
};
