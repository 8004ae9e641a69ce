import { begin_panel, el, set_status_chip, type View, write_clipboard } from "../dom";
import {
  CommandClient,
  cut_code_points,
  error_message,
  type ModelInfo,
  type ProviderInfo,
  type ProviderKeyStatus,
  type ProviderTestResult,
  show_error_toast,
  show_toast,
} from "../toast";

// The parts of a card that tests write to.
interface ProviderCard {
  status: HTMLElement;
  meta: HTMLElement;
}

const ERROR_LINE_MAX = 240;

const present = (value: unknown): value is string => typeof value === "string" && value !== "";

function badge(text: string, tone: "ok" | "warn" | "neutral"): HTMLElement {
  return el("span", `kt-badge kt-badge-${tone}`, text);
}

function badges(provider: ProviderInfo, status: ProviderKeyStatus | undefined): HTMLElement {
  const row = el("div", "kt-badges");
  if (provider.local === true) row.append(badge("local", "neutral"));
  if (provider.needsKey === true) {
    row.append(status?.configured === true ? badge("key set", "ok") : badge("no key", "warn"));
  } else {
    row.append(badge("keyless", "ok"));
  }
  for (const capability of (provider.capabilities ?? []).slice(0, 3)) row.append(badge(capability, "neutral"));
  if (provider.baseUrlRequired === true) row.append(badge("base url required", "warn"));
  return row;
}

function term_list(provider: ProviderInfo, status: ProviderKeyStatus | undefined): HTMLElement {
  const rows: [string, string][] = [
    ["Transport", provider.transportType],
    ["Model list", provider.modelListKind],
    ["Default base URL", present(provider.defaultBaseUrl) ? provider.defaultBaseUrl : "—"],
  ];
  if (present(provider.credentialEnv)) rows.push(["Env var", provider.credentialEnv]);
  if (present(provider.keyPrefix)) rows.push(["Key prefix", provider.keyPrefix]);
  // The account the key status names, not the catalogue's own.
  if (present(status?.keyringAccount)) rows.push(["Keyring account", status.keyringAccount]);
  const list = el("dl", "kt-kv");
  for (const [term, value] of rows) list.append(el("dt", undefined, term), el("dd", undefined, String(value)));
  return list;
}

function apply_result(card: ProviderCard, result: ProviderTestResult): void {
  if (result.ok === true) {
    set_status_chip(card.status, "OK", "ok");
    let line = `${result.modelCount} models in ${result.latencyMs}ms`;
    if (present(result.sampleModel)) line += ` · ${result.sampleModel}`;
    card.meta.textContent = line;
    return;
  }
  if (result.configured === true) set_status_chip(card.status, "FAIL", "fail");
  else set_status_chip(card.status, "no key", "warn");
  card.meta.textContent = cut_code_points(present(result.error) ? result.error : "unknown error", ERROR_LINE_MAX);
}

function draw_models(list: HTMLElement, models: ModelInfo[]): void {
  list.replaceChildren();
  if (models.length === 0) {
    list.append(el("li", "kt-empty", "(no models returned)"));
    return;
  }
  for (const model of models) {
    const item = el("li", undefined, model.modelId);
    if (model.supportsThinking === true) item.append(" ", el("span", "kt-tag", "thinking"));
    list.append(item);
  }
}

function button(text: string): HTMLButtonElement {
  const b = el("button", undefined, text);
  b.type = "button";
  return b;
}

export const ProvidersView: View = (area) => {
  begin_panel(area, "providers");
  const header = el("header", "kt-panel-header");
  const summary = el("span", "kt-subtle kt-providers-summary", "—");
  const reload = button("Reload");
  const testAll = button("Test all");
  const manageKeys = button("Manage keys");
  header.append(el("h2", undefined, "Providers"), summary, reload, testAll, manageKeys);
  const grid = el("div", "kt-card-grid");
  area.append(header, grid);

  let disposed = false;
  // Every load starts a generation: answers that belong to an older one, or
  // that arrive after the view was left, draw nothing.
  let generation = 0;
  const cards = new Map<string, ProviderCard>();
  const current = (g: number) => !disposed && g === generation;

  const testOne = async (
    provider: ProviderInfo,
    status: ProviderKeyStatus | undefined,
    card: ProviderCard,
    trigger: HTMLButtonElement,
    g: number,
  ) => {
    set_status_chip(card.status, "running", "pending");
    trigger.disabled = true;
    const started = performance.now();
    const configured = provider.needsKey !== true || status?.configured === true;
    let result: ProviderTestResult;
    try {
      const models = await CommandClient.provider_list_models(provider.id);
      result = {
        providerId: provider.id,
        ok: true,
        configured,
        modelCount: models.length,
        latencyMs: Math.round(performance.now() - started),
        error: null,
        sampleModel: models[0]?.modelId ?? null,
      };
    } catch (error) {
      result = {
        providerId: provider.id,
        ok: false,
        configured,
        modelCount: 0,
        latencyMs: Math.round(performance.now() - started),
        error: error_message(error),
        sampleModel: null,
      };
    }
    if (!current(g)) return;
    apply_result(card, result);
    trigger.disabled = false;
  };

  const toggleModels = async (provider: ProviderInfo, list: HTMLElement, trigger: HTMLButtonElement, g: number) => {
    if (!list.hidden) {
      list.hidden = true;
      trigger.textContent = "List models";
      return;
    }
    trigger.disabled = true;
    trigger.textContent = "Loading…";
    try {
      const models = await CommandClient.provider_list_models(provider.id);
      if (!current(g)) return;
      draw_models(list, models);
      list.hidden = false;
      trigger.textContent = "Hide models";
    } catch (error) {
      if (!current(g)) return;
      show_error_toast(`provider_list_models(${provider.id}) failed`, error);
      trigger.textContent = "List models";
    }
    trigger.disabled = false;
  };

  const buildCard = (provider: ProviderInfo, status: ProviderKeyStatus | undefined, g: number): HTMLElement => {
    const article = el("article", "kt-card");
    const head = el("header");
    const titleRow = el("div", "kt-card-titlerow");
    const chip = el("span", "kt-card-status kt-status-idle", "idle");
    titleRow.append(el("h3", undefined, provider.label), chip);
    head.append(titleRow, el("code", undefined, provider.id), badges(provider, status));
    const meta = el("div", "kt-subtle kt-card-meta");
    const card: ProviderCard = { status: chip, meta };

    const actions = el("div", "kt-card-actions");
    const test = button("Test");
    const listModels = button("List models");
    const copy = button("Copy id");
    actions.append(test, listModels, copy);
    const models = el("ul", "kt-model-list");
    models.hidden = true;

    test.addEventListener("click", () => void testOne(provider, status, card, test, g));
    listModels.addEventListener("click", () => void toggleModels(provider, models, listModels, g));
    copy.addEventListener("click", () => {
      write_clipboard(provider.id).then(
        () => {
          if (!disposed) show_toast(`Copied ${provider.id}`, { kind: "success" });
        },
        (error) => {
          if (!disposed) show_error_toast("Clipboard write failed", error);
        },
      );
    });

    article.append(head, term_list(provider, status), meta, actions, models);
    cards.set(provider.id, card);
    return article;
  };

  const load = async () => {
    const g = ++generation;
    grid.replaceChildren();
    cards.clear();
    summary.textContent = "Loading…";
    const [catalog, statuses] = await Promise.allSettled([
      CommandClient.providers_catalog(),
      CommandClient.providers_key_status(),
    ]);
    if (!current(g)) return;
    if (catalog.status === "rejected") {
      grid.replaceChildren();
      summary.textContent = "load failed";
      show_error_toast("providers_catalog failed", catalog.reason);
      return;
    }
    const byId = new Map<string, ProviderKeyStatus>();
    if (statuses.status === "fulfilled" && Array.isArray(statuses.value)) {
      for (const status of statuses.value) byId.set(status.providerId, status);
    }
    let ready = 0;
    for (const provider of catalog.value) {
      const status = byId.get(provider.id);
      grid.append(buildCard(provider, status, g));
      if (provider.needsKey === false || status?.configured === true) ready++;
    }
    summary.textContent = `${catalog.value.length} providers · ${ready} ready`;
  };

  const runTestAll = async () => {
    if (cards.size === 0) return;
    testAll.disabled = true;
    testAll.textContent = "Testing…";
    for (const card of cards.values()) {
      set_status_chip(card.status, "running", "pending");
      card.meta.textContent = "";
    }
    try {
      const results = await CommandClient.providers_test_all();
      if (disposed) return;
      // Looked up now: after a reload the results land on the new cards.
      let ok = 0;
      for (const result of results) {
        const card = cards.get(result.providerId);
        if (!card) continue;
        apply_result(card, result);
        if (result.ok === true) ok++;
      }
      summary.textContent = `${ok}/${results.length} providers OK`;
      show_toast(`Provider test complete: ${ok}/${results.length} OK`, {
        kind: ok === results.length ? "success" : "warn",
      });
    } catch (error) {
      if (!disposed) show_error_toast("providers_test_all failed", error);
    } finally {
      testAll.disabled = false;
      testAll.textContent = "Test all";
    }
  };

  reload.addEventListener("click", () => void load());
  testAll.addEventListener("click", () => void runTestAll());
  manageKeys.addEventListener("click", () => {
    CommandClient.open_settings_window("providers").catch((error) => {
      if (!disposed) show_error_toast("open_settings_window failed", error);
    });
  });

  void load();
  return () => {
    disposed = true;
    generation++;
    cards.clear();
    area.replaceChildren();
  };
};
