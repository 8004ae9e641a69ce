import { begin_panel, el, type View } from "../dom";

// The providers' cards, tests and model lists come later; the route stands.
export const ProvidersView: View = (area) => {
  begin_panel(area, "providers");
  const header = el("header", "kt-panel-header");
  header.append(el("h2", undefined, "Providers"), el("span", "kt-subtle kt-providers-summary", "—"));
  area.append(header, el("div", "kt-card-grid"));
  return () => area.replaceChildren();
};
