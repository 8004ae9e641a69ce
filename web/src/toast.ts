// The module shared by both pages: the one place where page code calls native
// commands, the toasts every view reports through, and small text helpers.
import "./styles.css";
import type { KeltoChannel, KeltoEvent } from "./shell-api";

export const KEYCHAIN_SERVICE = "kelto";

const shell = () => window.__KELTO__;

// Unset arguments are left out, never sent as null, so the native default applies.
function args(record: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(record)) {
    if (value !== undefined && value !== null) out[key] = value;
  }
  return out;
}

function call<T>(cmd: string, record: Record<string, unknown> = {}): Promise<T> {
  return shell().invoke<T>(cmd, args(record));
}

export interface AboutInfo {
  name: string;
  version: string;
  identifier: string;
  gitSha: string;
  buildProfile: string;
  target: string;
  releaseChannel: string;
}
export interface DirEntry {
  name: string;
  kind: string;
  size: number;
  [key: string]: unknown;
}
export type FileContent =
  | { kind: "text"; content: string; size: number }
  | { kind: "binary"; size: number }
  | { kind: "toolarge"; size: number; limit: number };
export interface Capability {
  command: string;
  description: string;
}
export interface CapabilityGroup {
  id: string;
  label: string;
  capabilities: Capability[];
}
export interface CapabilityCatalog {
  runtime: string;
  lsp_runtime_image: string;
  groups: CapabilityGroup[];
}
export type PtyEvent = { type: "data"; data: string } | { type: "exit"; code: number };
export interface ProviderInfo {
  id: string;
  label: string;
  transportType: string;
  capabilities: string[];
  credentialEnv?: string | null;
  keyringAccount?: string | null;
  keyPrefix?: string | null;
  needsKey: boolean;
  defaultBaseUrl: string;
  baseUrlRequired: boolean;
  local: boolean;
  modelListKind: string;
  [key: string]: unknown;
}
export interface ProviderKeyStatus {
  providerId: string;
  configured: boolean;
  keyringAccount?: string | null;
  [key: string]: unknown;
}
export interface ModelInfo {
  modelId: string;
  supportsThinking?: boolean | null;
}
export interface ProviderTestResult {
  providerId: string;
  ok: boolean;
  configured?: boolean;
  modelCount?: number;
  latencyMs?: number;
  error?: string | null;
  sampleModel?: string | null;
  [key: string]: unknown;
}
export interface EnvImportResult {
  imported: boolean;
  [key: string]: unknown;
}

// One wrapper per command the pages use; each passes the answer or the
// rejection through unchanged.
export const CommandClient = {
  app_about: () => call<AboutInfo>("app_about"),
  fs_read_dir: (path: string) => call<DirEntry[]>("fs_read_dir", { path }),
  fs_read_file: (path: string) => call<FileContent>("fs_read_file", { path }),
  providers_catalog: () => call<ProviderInfo[]>("providers_catalog"),
  providers_key_status: (service?: string) => call<ProviderKeyStatus[]>("providers_key_status", { service }),
  provider_list_models: (providerId: string, baseUrl?: string) =>
    call<ModelInfo[]>("provider_list_models", { providerId, baseUrl }),
  providers_test_all: (baseUrls?: Record<string, string>, service?: string) =>
    call<ProviderTestResult[]>("providers_test_all", { service, baseUrls }),
  secrets_import_from_env: (overwrite = false, service?: string) =>
    call<EnvImportResult[]>("secrets_import_from_env", { service, overwrite }),
  secrets_get: (service: string, account: string) => call<string | null>("secrets_get", { service, account }),
  secrets_set: (service: string, account: string, password: string) =>
    call<null>("secrets_set", { service, account, password }),
  secrets_delete: (service: string, account: string) => call<null>("secrets_delete", { service, account }),
  native_capabilities_catalog: () => call<CapabilityCatalog>("native_capabilities_catalog"),
  pty_open: (cols: number, rows: number, onEvent: (message: PtyEvent) => void) => {
    const channel: KeltoChannel<PtyEvent> = new (shell().Channel)<PtyEvent>();
    channel.onmessage = onEvent;
    return call<number>("pty_open", { cols, rows, onEvent: channel });
  },
  pty_write: (id: number, data: string) => call<null>("pty_write", { id, data }),
  pty_resize: (id: number, cols: number, rows: number) => call<null>("pty_resize", { id, cols, rows }),
  pty_close: (id: number) => call<null>("pty_close", { id }),
  open_settings_window: (tab?: string) => call<null>("open_settings_window", { tab }),
};

// The shell's own operations, handed to the pages' boot sequences unchanged.
export function listen<T>(event: string, handler: (event: KeltoEvent<T>) => void): Promise<() => Promise<void>> {
  return shell().listen<T>(event, handler);
}
export function showWindow(): Promise<void> {
  return shell().showWindow();
}
export function shell_command<T>(cmd: string, record: Record<string, unknown> = {}): Promise<T> {
  return call<T>(cmd, record);
}

// The user's home folder, asked once of the shell's path commands; "/" when
// there is none.
// The shell's number for the home folder among its base directories.
const HOME_DIRECTORY = 21;
let home: Promise<string> | null = null;
export function home_folder(): Promise<string> {
  home ??= shell()
    .invoke<unknown>("plugin:path|resolve_directory", { directory: HOME_DIRECTORY })
    .then(
      (path) => (typeof path === "string" && path.startsWith("/") ? path : "/"),
      () => "/",
    );
  return home;
}

// Trimming removes the Unicode White_Space set (String.prototype.trim differs:
// it keeps U+0085 and removes U+FEFF).
export function trim_white_space(text: string): string {
  return text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
}

// Cuts to at most `max` code points, never inside a character.
export function cut_code_points(text: string, max: number): string {
  let count = 0;
  for (let i = 0; i < text.length; ) {
    if (count === max) return text.slice(0, i);
    const cp = text.codePointAt(i) as number;
    i += cp > 0xffff ? 2 : 1;
    count++;
  }
  return text;
}

// An error's own message when it is an error object, else its text form.
export function error_message(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return Object.prototype.toString.call(error);
  }
}

export type ToastKind = "info" | "success" | "warn" | "error";
export interface ToastOptions {
  kind?: ToastKind | null;
  timeoutMs?: number | null;
}

// Longer than the toasts' 0.18 s transition: the element goes even when no
// transition runs (hidden window, style not applied, zero time-out).
const LEAVE_FALLBACK_MS = 400;

let hostElement: HTMLElement | null = null;

export const ToastHost = {
  element(): HTMLElement {
    if (hostElement && hostElement.isConnected) return hostElement;
    const found = document.getElementById("kt-toast-host");
    if (found) {
      hostElement = found;
      return found;
    }
    const made = document.createElement("div");
    made.id = "kt-toast-host";
    made.className = "kt-toast-host";
    document.body.appendChild(made);
    hostElement = made;
    return made;
  },
};

export function show_toast(text: string, options: ToastOptions = {}): HTMLElement {
  const kind: ToastKind = options.kind ?? "info";
  const timeoutMs = options.timeoutMs ?? (kind === "error" ? 8000 : 4000);
  const toast = document.createElement("div");
  toast.className = `kt-toast kt-toast-${kind}`;
  toast.setAttribute("role", "status");
  toast.textContent = text;
  ToastHost.element().appendChild(toast);

  let leaving = false;
  const remove = () => toast.remove();
  const dismiss = () => {
    if (leaving) return;
    leaving = true;
    clearTimeout(timer);
    toast.classList.add("kt-toast-leave");
    toast.addEventListener("transitionend", remove, { once: true });
    setTimeout(remove, LEAVE_FALLBACK_MS);
  };
  requestAnimationFrame(() => {
    if (!leaving) toast.classList.add("kt-toast-enter");
  });
  const timer = setTimeout(dismiss, timeoutMs);
  toast.addEventListener("click", dismiss);
  return toast;
}

export function show_error_toast(context: string, error: unknown): HTMLElement {
  return show_toast(`${context}: ${error_message(error)}`, { kind: "error" });
}
