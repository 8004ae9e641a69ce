import { code_term_list, el } from "./dom";
import { CommandClient } from "./toast";

// The updater endpoint of the built-in configuration (src/app/config.cpp);
// the page only names it.
export const UPDATE_FEED = "https://releases.kelto.app/desktop/kelto/latest.json";

export function tab_section(title: string, wide = false): HTMLElement {
  const section = el("section", wide ? "kt-settings-section kt-settings-section-wide" : "kt-settings-section");
  section.append(el("h2", undefined, title));
  return section;
}

export function GeneralTab(): HTMLElement {
  const section = tab_section("General");
  section.append(
    el(
      "p",
      "kt-subtle",
      "App-wide preferences live here. The desktop bundle persists window state automatically via the window-state plugin.",
    ),
  );
  return section;
}

export function UpdaterTab(): HTMLElement {
  const section = tab_section("Updater");
  const line = el("p", "kt-subtle");
  line.append(
    "Updater artifacts are produced when ",
    el("code", undefined, "UPDATER_SIGNING_PRIVATE_KEY"),
    " is set at build time. Endpoint: ",
    el("code", undefined, UPDATE_FEED),
    ".",
  );
  section.append(line);
  return section;
}

export async function AboutTab(): Promise<HTMLElement> {
  let info;
  try {
    info = await CommandClient.app_about();
  } catch {
    const section = el("section", "kt-settings-section");
    section.append(el("p", "kt-subtle", "Failed to load build metadata."));
    return section;
  }
  const section = tab_section("About");
  const rows: [string, unknown][] = [
    ["Product", `${info.name} v${info.version}`],
    ["Identifier", info.identifier],
    ["Release channel", info.releaseChannel],
    ["Build profile", info.buildProfile],
    ["Target", info.target],
    ["Git SHA", info.gitSha],
  ];
  section.append(code_term_list(rows.map(([term, value]) => [term, String(value)])));
  return section;
}
