import { AboutTab, GeneralTab, UpdaterTab } from "./settings-tabs";
import { ProviderKeyEditor } from "./settings-providers";
import { listen, showWindow } from "./toast";

const TABS = [
  ["general", "General"],
  ["providers", "Providers"],
  ["updater", "Updater"],
  ["about", "About"],
] as const;
type Tab = (typeof TABS)[number][0];

const BUILDERS: Record<Tab, () => HTMLElement | Promise<HTMLElement>> = {
  general: GeneralTab,
  providers: () => new ProviderKeyEditor().build(),
  updater: UpdaterTab,
  about: AboutTab,
};

function is_tab(value: unknown): value is Tab {
  return typeof value === "string" && TABS.some(([id]) => id === value);
}

class SettingsWindow {
  private readonly nav = document.getElementById("kt-settings-nav") as HTMLElement;
  private readonly body = document.getElementById("kt-settings-body") as HTMLElement;
  // Only the latest draw may fill the body: a slow tab that was left while
  // it loaded must not land under another tab.
  private draws = 0;
  private drawing: Promise<void> = Promise.resolve();

  constructor(private current: Tab) {}

  select(tab: Tab): void {
    this.current = tab;
    this.drawNav();
    void this.drawBody();
  }

  drawNav(): void {
    this.nav.replaceChildren();
    for (const [id, label] of TABS) {
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.tab = id;
      button.textContent = label;
      if (id === this.current) button.classList.add("kt-tab-active");
      button.addEventListener("click", () => this.select(id));
      this.nav.append(button);
    }
  }

  drawBody(): Promise<void> {
    const draw = ++this.draws;
    this.body.replaceChildren();
    const tab = this.current;
    this.drawing = (async () => {
      try {
        const section = await BUILDERS[tab]();
        if (draw === this.draws) this.body.append(section);
      } catch (error) {
        console.error(`drawing ${tab} failed:`, error);
      }
    })();
    return this.drawing;
  }

  // Waits for the draw that is the latest once it ends.
  async drawn(): Promise<void> {
    let waited: Promise<void>;
    do {
      waited = this.drawing;
      await waited;
    } while (waited !== this.drawing);
  }
}

async function boot(): Promise<void> {
  const asked = new URLSearchParams(location.search).get("tab");
  const settings = new SettingsWindow(is_tab(asked) ? asked : "general");
  await listen<unknown>("kelto:settings-tab", (event) => {
    if (is_tab(event.payload)) settings.select(event.payload);
  });
  settings.drawNav();
  void settings.drawBody();
  await settings.drawn();
  await showWindow();
}

// A failed boot leaves the window hidden.
boot().catch((error) => console.error("boot failed:", error));
