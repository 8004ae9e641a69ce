import { begin_panel, el, type View } from "../dom";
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
      const list = el("dl", "kt-kv kt-kv-wide");
      const rows: [string, string][] = [
        ["Release channel", info.releaseChannel],
        ["Build profile", info.buildProfile],
        ["Target", info.target],
        ["Git SHA", info.gitSha],
      ];
      for (const [term, value] of rows) {
        const dd = el("dd");
        dd.append(el("code", undefined, String(value)));
        list.append(el("dt", undefined, term), dd);
      }
      card.append(head, list);
    },
    (error) => show_error_toast("app_about failed", error),
  );
  return () => area.replaceChildren();
};
