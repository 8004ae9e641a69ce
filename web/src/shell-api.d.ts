// The page-side interface that the shell injects into the application's own
// pages before any page script runs (and that the page tests' bridge offers
// in a plain browser). Page code reaches native code only through it.

export interface KeltoChannel<T = unknown> {
  readonly id: number;
  // Receives the native side's messages one at a time, in the order sent.
  onmessage: (message: T) => void;
  // A channel passed as a command argument travels as "__CHANNEL__:{id}".
  toJSON(): string;
}

export interface KeltoEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface KeltoShell {
  // Calls a command. Resolves with its JSON result; rejects with the plain
  // error text (a string, never an Error object). Keys whose value is
  // undefined are not sent. An ArrayBuffer or Uint8Array is sent as a byte
  // payload.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | Uint8Array): Promise<T>;
  // Ordered native-to-page message channel.
  Channel: new <T = unknown>() => KeltoChannel<T>;
  // Listens to an application event; resolves once the native side has
  // registered the listener (and can reject), with a function that stops it.
  listen<T = unknown>(event: string, handler: (event: KeltoEvent<T>) => void): Promise<() => Promise<void>>;
  // Shows the page's own window ("plugin:window|show").
  showWindow(): Promise<void>;
  // The label of the page's window ("main", "settings", ...).
  readonly windowLabel: string;
}

// Base folders of "plugin:path|resolve_directory" ({directory: N, path?}):
// 1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 documents,
// 7 downloads, 8 pictures, 9 public, 10 videos, 11 resources, 12 temp,
// 13 app config, 14 app data, 15 app local data, 16 app cache, 17 app log,
// 18 desktop, 19 executables, 20 fonts, 21 home, 22 runtime, 23 templates.

// ---- Objects a page makes: "plugin:image|…", "plugin:menu|…", "plugin:tray|…"
//
// Each image, menu, menu item and tray icon is a resource with a numeric id
// (`Rid`) in a table of the page that made it. Ids of another page's
// resources are refused as "unknown resource id {rid}". A page that closes,
// reloads or navigates drops all of its own, and with them any menu bar or
// tray icon they show.
//   plugin:resources|close {rid}                        -> null
//
// Images (RGBA, 4 bytes a pixel, rows top to bottom). At most 8192 pixels a
// side and 16777216 pixels in all; encoded data (bytes or file) at most
// 32 MiB; PNG, JPEG and ICO only, told apart by their signature. A larger
// image is refused from its header, before its pixels are decoded.
//   plugin:image|new {rgba: number[], width, height}    -> Rid
//   plugin:image|from_bytes Uint8Array | {bytes: number[]} -> Rid
//   plugin:image|from_path {path}                       -> Rid
//     an absolute path of a regular file; the pages may already read any
//     file the user can through the file commands, so no further scope.
//   plugin:image|size {rid}                             -> {width, height}
//   plugin:image|rgba {rid}                             -> number[]
//
// Menus. `kind` is "Menu" (a top level: a menu bar, a pop-up or a tray
// icon's menu), "Submenu", "MenuItem", "Check", "Icon" or "Predefined".
// Options (all optional): id (a text; default the rid as text), text,
// enabled, checked (Check), accelerator (Icon/MenuItem/Check: "Ctrl+Shift+K",
// "Alt+F4", "Ctrl+,"; Cmd and CmdOrCtrl mean Ctrl), icon (an image Rid),
// items (Menu/Submenu: Rids of items and submenus), item (Predefined:
// "Separator", "Undo", "Redo", "Cut", "Copy", "Paste", "SelectAll",
// "Minimize", "Maximize", "Fullscreen", "CloseWindow", "Quit", "About";
// Hide, HideOthers, ShowAll, Services and BringAllToFront have no meaning
// here and are refused). A chosen item (not a predefined one, which acts
// itself) reaches the page that made it as the event "kelto:menu" with the
// item's id as payload; listen with `listen("kelto:menu", …)`.
//   plugin:menu|new {kind, options?}                    -> [Rid, id]
//   plugin:menu|create_default {}                       -> [Rid, id]
//     a Menu of the app's name (About, Quit), Edit, View and Window, from
//     predefined items
//   plugin:menu|append|prepend {rid, items: Rid[]}      -> null
//   plugin:menu|insert {rid, items: Rid[], position}    -> null
//   plugin:menu|remove {rid, item: Rid}                 -> null
//   plugin:menu|remove_at {rid, position}               -> [Rid, id, kind] | null
//   plugin:menu|items {rid}                             -> [Rid, id, kind][]
//   plugin:menu|get {rid, id}                           -> [Rid, id, kind] | null (direct items)
//   plugin:menu|text|set_text {rid, text?}              -> text | null
//   plugin:menu|is_enabled|set_enabled {rid, enabled?}  -> boolean | null
//   plugin:menu|is_checked|set_checked {rid, checked?}  -> boolean | null (Check)
//   plugin:menu|set_accelerator {rid, accelerator: string | null} -> null
//   plugin:menu|set_icon {rid, icon: Rid | null}        -> null (Icon)
//   plugin:menu|popup {rid, at?: {x, y}}                -> null
//     over the calling window, at the pointer or at a point of the page
//     (CSS pixels); answers once shown, not when an item is chosen
//   plugin:menu|set_as_window_menu {rid}                -> null
//     the calling window's menu bar, in place of the one it has
//   plugin:menu|set_as_app_menu {rid}                   -> null
//     the app's menu bar, which on Linux is the main window's
//   Either bar lasts until the page that set it goes or another menu takes
//   its place; then the built-in menu bar returns. The built-in menu's keys
//   (Ctrl+1 … Ctrl+5, Ctrl+,, Ctrl+Q) keep working meanwhile.
//   plugin:menu|set_as_help_menu_for_nsapp, set_as_windows_menu_for_nsapp:
//     macOS only; "… is not supported on this platform".
//
// Tray icons, through the StatusNotifierItem interface. `new` is refused with
// "no tray icon: …" when no status-notifier watcher with a host runs on the
// session bus, since the icon would not be seen. Options: id (a text, unique
// among the page's tray icons), icon (image Rid), menu (Menu Rid), title,
// tooltip, tempDirPath (where icon files are written for the host; default
// $XDG_RUNTIME_DIR/kelto-tray-{pid}). The tooltip is the icon's accessible
// description (the item has no tooltip of its own here). Hosts open the
// menu on a left click: set_show_menu_on_left_click is taken and has no
// effect, and so is the macOS template flag of set_icon_as_template and
// set_icon_with_as_template.
//   plugin:tray|new {options?}                          -> [Rid, id]
//   plugin:tray|get_by_id {id}                          -> Rid | null
//   plugin:tray|remove_by_id {id}                       -> null
//   plugin:tray|set_icon {rid, icon: Rid | null}        -> null
//   plugin:tray|set_icon_with_as_template {rid, icon: Rid | null, asTemplate} -> null
//   plugin:tray|set_icon_as_template {rid, asTemplate}  -> null
//   plugin:tray|set_menu {rid, menu: Rid | null}        -> null
//   plugin:tray|set_title|set_tooltip {rid, title|tooltip: string | null} -> null
//   plugin:tray|set_visible {rid, visible}              -> null
//   plugin:tray|set_temp_dir_path {rid, path: string | null} -> null
//   plugin:tray|set_show_menu_on_left_click {rid, onLeft} -> null
//
// The app.
//   plugin:app|bundle_type {}                           -> "appimage" | "flatpak" | "snap" | "deb" | null
//     from APPIMAGE, FLATPAK_ID, SNAP, or a Debian package listing the
//     program; null for a plain build
//   plugin:app|register_listener {event, handler: KeltoChannel} -> null
//   plugin:app|remove_listener {event, channelId}       -> null
//     the one app event on Linux is "theme-changed": "light" or "dark" on
//     the channel when the desktop's preference for a dark theme changes
//
// No Linux meaning, "… is not supported on this platform": the two macOS
// menu commands above, plugin:window|activity_name,
// plugin:window|scene_identifier, and plugin:webview|internal_toggle_devtools
// in a release build.

// "plugin:store|…": named JSON key-value stores, one file each in the
// application data folder, shared by every page. Every call names its store
// with `name`, a plain file name (no "/", not "." or ".."); the first call
// that names a store loads it. Keys keep the order of their first `set`.
// Changes are saved shortly afterwards and at exit; `save` writes at once.
//   load         {name, defaults?: object}  -> null  (defaults, in ascending key order, fill a new
//                                                    store; `reset` returns to them)
//   get_store    {name}                     -> string | null  (the name when already loaded; loads nothing)
//   set          {name, key, value}         -> null
//   get          {name, key}                -> unknown  (null when absent)
//   has          {name, key}                -> boolean
//   delete       {name, key}                -> boolean  (false when absent)
//   clear | reset | save | reload  {name}   -> null  (reload drops unsaved changes)
//   keys         {name}                     -> string[]
//   values       {name}                     -> unknown[]
//   entries      {name}                     -> [string, unknown][]
//   length       {name}                     -> number
export type StoreValue = unknown;

// "plugin:updater|…": the configured feed's release record and signed
// bundles. Downloads are verified against the configured minisign key
// before they are kept; `install` replaces the program and restarts it.
//   check                 {}                        -> UpdateCheck
//   download              {onEvent?: KeltoChannel<UpdateEvent>} -> null
//   install               {}                        -> null  (the program restarts; rejects when it may not be replaced)
//   download_and_install  {onEvent?: KeltoChannel<UpdateEvent>} -> null
export interface UpdateCheck {
  available: boolean; // newer than the running version, in semantic-version order
  version: string;
  currentVersion: string;
  notes: string;
  date: string | null;
}
export type UpdateEvent =
  | { event: "progress"; received: number; total: number | null }
  | { event: "finished"; size: number };

declare global {
  interface Window {
    __KELTO__: KeltoShell;
  }
}
