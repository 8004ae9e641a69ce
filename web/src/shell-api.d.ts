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
