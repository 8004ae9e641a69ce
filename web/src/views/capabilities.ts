import { begin_panel, el, type View } from "../dom";
import { CommandClient, show_error_toast } from "../toast";

export const CapabilitiesView: View = (area) => {
  begin_panel(area, "capabilities");
  const header = el("header", "kt-panel-header");
  const subtitle = el("span", "kt-subtle", "Loading runtime metadata…");
  header.append(el("h2", undefined, "Native Capabilities"), subtitle);
  const groups = el("div", "kt-capability-groups");
  area.append(header, groups);

  CommandClient.native_capabilities_catalog().then(
    (catalog) => {
      subtitle.textContent = `runtime=${catalog.runtime} · lsp=${catalog.lsp_runtime_image}`;
      for (const group of catalog.groups) {
        const block = el("details", "kt-cap-group");
        block.open = group.id === "filesystem";
        const summary = el("summary");
        summary.append(
          el("strong", undefined, group.label),
          " ",
          el("span", "kt-subtle", `(${group.capabilities.length})`),
        );
        const list = el("ul", "kt-cap-list");
        for (const capability of group.capabilities) {
          const item = el("li");
          item.append(el("code", undefined, capability.command), el("span", "kt-subtle", capability.description));
          list.append(item);
        }
        block.append(summary, list);
        groups.append(block);
      }
    },
    (error) => {
      subtitle.textContent = "Failed to load capabilities.";
      show_error_toast("native_capabilities_catalog failed", error);
    },
  );
  return () => area.replaceChildren();
};
