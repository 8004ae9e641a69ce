import "@xterm/xterm/css/xterm.css";
import "./main.css";
import type { View } from "./dom";
import { keep_focus_on_plain_clicks, primary_only, route_digit } from "./keys";
import { CommandPalette, import_summary, type PaletteCommand, test_all_summary } from "./palette";
import { CommandClient, listen, show_error_toast, show_toast, showWindow } from "./toast";
import { AboutView } from "./views/about";
import { CapabilitiesView } from "./views/capabilities";
import { ProvidersView } from "./views/providers";
import { TerminalView } from "./views/terminal";
import { WorkspaceView } from "./views/workspace";

const ROUTES = ["workspace", "terminal", "providers", "capabilities", "about"] as const;
type Route = (typeof ROUTES)[number];

const VIEWS: Record<Route, View> = {
  workspace: WorkspaceView,
  terminal: TerminalView,
  providers: ProvidersView,
  capabilities: CapabilitiesView,
  about: AboutView,
};

function is_route(value: unknown): value is Route {
  return typeof value === "string" && (ROUTES as readonly string[]).includes(value);
}

class AppShell {
  private current: Route | null = null;
  private cleanup: (() => void) | null = null;
  private readonly main = document.getElementById("kt-main") as HTMLElement;
  private readonly routeCell = document.getElementById("kt-status-route") as HTMLElement;

  navigate(route: Route): void {
    if (route === this.current) return;
    const cleanup = this.cleanup;
    this.cleanup = null;
    if (cleanup) {
      try {
        cleanup();
      } catch {
        // The next view mounts whatever the last one left behind.
      }
    }
    this.current = route;
    this.routeCell.textContent = `route: ${route}`;
    for (const button of document.querySelectorAll<HTMLElement>(".kt-nav")) {
      button.classList.toggle("kt-nav-active", button.dataset.route === route);
    }
    try {
      this.cleanup = VIEWS[route](this.main);
    } catch (error) {
      show_error_toast(`Failed to mount ${route}`, error);
    }
  }

  // The element of the current view that takes the keys: the one it marks,
  // else the view area itself.
  focusView(): void {
    const target = this.main.querySelector<HTMLElement>("[data-view-main]") ?? this.main;
    target.focus({ preventScroll: true });
  }

  wire(): void {
    this.main.tabIndex = -1;
    keep_focus_on_plain_clicks(document);
    // A shell control used with the pointer hands the keys back to the view;
    // used from the keyboard (detail 0), focus stays on it.
    const thenFocusView = (e: MouseEvent) => {
      if (e.detail > 0) this.focusView();
    };
    for (const button of document.querySelectorAll<HTMLElement>(".kt-nav")) {
      button.addEventListener("click", (e) => {
        const route = button.dataset.route;
        if (is_route(route)) this.navigate(route);
        thenFocusView(e);
      });
    }
    document.getElementById("kt-titlebar-settings")?.addEventListener("click", (e) => {
      CommandClient.open_settings_window().catch((error) => show_error_toast("open_settings_window failed", error));
      thenFocusView(e);
    });
    window.addEventListener("keydown", (e) => {
      if (!primary_only(e)) return;
      if (e.key === ",") {
        e.preventDefault();
        CommandClient.open_settings_window().catch(() => {});
        return;
      }
      const digit = route_digit(e.key);
      if (digit !== null) {
        e.preventDefault();
        this.navigate(ROUTES[digit - 1]);
      }
    });
  }
}

function palette_commands(shell: AppShell): PaletteCommand[] {
  const go = (route: Route, label: string, digit: number): PaletteCommand => ({
    id: `go.${route}`,
    label: `Go: ${label}`,
    hint: `Ctrl+${digit}`,
    run: () => shell.navigate(route),
  });
  const importKeys = async (overwrite: boolean) => {
    const [text, options] = import_summary(await CommandClient.secrets_import_from_env(overwrite));
    show_toast(text, options);
  };
  return [
    go("workspace", "Workspace", 1),
    go("terminal", "Terminal", 2),
    go("providers", "Providers", 3),
    go("capabilities", "Capabilities", 4),
    go("about", "About", 5),
    { id: "settings.open", label: "Open Settings", hint: "Ctrl+,", run: () => CommandClient.open_settings_window() },
    {
      id: "settings.providers",
      label: "Open Settings → Providers",
      run: () => CommandClient.open_settings_window("providers"),
    },
    {
      id: "providers.test_all",
      label: "Providers: Test all",
      hint: "probe model lists",
      run: async () => {
        const [text, options] = test_all_summary(await CommandClient.providers_test_all());
        show_toast(text, options);
      },
    },
    {
      id: "providers.import_env",
      label: "Providers: Import keys from env",
      hint: "non-destructive",
      run: () => importKeys(false),
    },
    {
      id: "providers.import_env_overwrite",
      label: "Providers: Import keys from env (overwrite)",
      hint: "replaces existing",
      run: () => importKeys(true),
    },
  ];
}

async function boot(): Promise<void> {
  const shell = new AppShell();
  shell.wire();
  await listen<unknown>("kelto:nav", (event) => {
    if (is_route(event.payload)) shell.navigate(event.payload);
  });
  new CommandPalette(palette_commands(shell)).install();
  const buildCell = document.getElementById("kt-status-build") as HTMLElement;
  CommandClient.app_about().then(
    (a) => (buildCell.textContent = `${a.name} ${a.version} · ${a.releaseChannel} · ${a.target} · ${a.gitSha}`),
    () => (buildCell.textContent = "build: unknown"),
  );
  shell.navigate("workspace");
  await showWindow();
}

// A failed boot leaves the window hidden.
boot().catch((error) => console.error("boot failed:", error));
