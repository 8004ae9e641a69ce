import { begin_panel, code_term_list, el, type View } from "../dom";
import { CommandClient, show_error_toast } from "../toast";

export const AboutView: View = (area) => {
  begin_panel(area, "about");
  const card = el("section", "kt-card kt-about-card");
  const header = el("header");
  header.append(el("h3", undefined, "About this build"), el("div", "kt-subtle", "Loading…"));
  card.append(header);
  area.append(card);

  CommandClient.app_about().then(
    (info) => {
      card.replaceChildren();
      const head = el("header");
      head.append(el("h3", undefined, `${info.name} v${info.version}`), el("div", "kt-subtle", info.identifier));
      const rows: [string, unknown][] = [
        ["Release channel", info.releaseChannel],
        ["Build profile", info.buildProfile],
        ["Target", info.target],
        ["Git SHA", info.gitSha],
      ];
      card.append(head, code_term_list(rows.map(([term, value]) => [term, String(value)])));
    },
    (error) => show_error_toast("app_about failed", error),
  );
  return () => area.replaceChildren();
};
