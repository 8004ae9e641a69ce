import { el, set_status_chip, type StatusTone } from "./dom";
import { tab_section } from "./settings-tabs";
import {
  CommandClient,
  type EnvImportResult,
  KEYCHAIN_SERVICE,
  type ProviderInfo,
  type ProviderTestResult,
  show_error_toast,
  show_toast,
  trim_white_space,
} from "./toast";

const CHIP_TONES: Record<string, StatusTone> = {
  configured: "ok",
  saved: "ok",
  imported: "ok",
  missing: "warn",
  cleared: "warn",
  "no key": "warn",
  unavailable: "fail",
  FAIL: "fail",
  running: "pending",
};

function set_chip(chip: HTMLElement, text: string, tone: StatusTone = CHIP_TONES[text] ?? "idle"): void {
  set_status_chip(chip, text, tone);
}

interface KeyRow {
  field: HTMLInputElement;
  chip: HTMLElement;
}

// Runs a long action with its button disabled and relabelled, and always
// gives the button back.
async function busy(button: HTMLButtonElement, label: string, action: () => Promise<void>): Promise<void> {
  const text = button.textContent;
  button.disabled = true;
  button.textContent = label;
  try {
    await action();
  } finally {
    button.disabled = false;
    button.textContent = text;
  }
}

async function disabled_while(button: HTMLButtonElement, action: () => Promise<void>): Promise<void> {
  button.disabled = true;
  try {
    await action();
  } finally {
    button.disabled = false;
  }
}

// The Providers tab: one row per provider that needs a key.
export class ProviderKeyEditor {
  private catalog: ProviderInfo[] = [];
  private readonly rows = new Map<string, KeyRow>();

  async build(): Promise<HTMLElement> {
    const section = tab_section("Providers", true);
    const actions = el("div", "kt-card-actions kt-settings-actions");
    const importPlain = el("button", undefined, "Import from env");
    const importOverwrite = el("button", undefined, "Import from env (overwrite)");
    const testAll = el("button", undefined, "Test all");
    for (const b of [importPlain, importOverwrite, testAll]) b.type = "button";
    actions.append(importPlain, importOverwrite, testAll);
    const list = el("div", "kt-settings-providers");
    section.append(
      el(
        "p",
        "kt-subtle",
        `Keys are stored in the system keyring under service "${KEYCHAIN_SERVICE}". ` +
          `"Import from env" reads the listed environment variables from the host process at app launch.`,
      ),
      actions,
      list,
    );

    try {
      this.catalog = await CommandClient.providers_catalog();
    } catch (error) {
      show_error_toast("providers_catalog failed", error);
      return section;
    }
    for (const provider of this.catalog) {
      if (provider.needsKey !== true || !provider.keyringAccount) continue;
      list.append(this.row(provider, provider.keyringAccount));
    }
    CommandClient.providers_key_status().then(
      (statuses) => {
        for (const status of statuses) {
          const row = this.rows.get(status.providerId);
          if (status.configured === true && row) set_chip(row.chip, "configured");
        }
      },
      () => {},
    );

    importPlain.addEventListener("click", () => void this.importFromEnv(importPlain, false));
    importOverwrite.addEventListener("click", () => void this.importFromEnv(importOverwrite, true));
    testAll.addEventListener("click", () => void this.testAll(testAll));
    return section;
  }

  private row(provider: ProviderInfo, account: string): HTMLElement {
    const article = el("article", "kt-card kt-settings-row");
    const header = el("header");
    const chip = el("span", "kt-card-status kt-status-idle", "—");
    header.append(el("h3", undefined, provider.label), el("code", undefined, provider.id), chip);

    let line = `Env: ${provider.credentialEnv || "(no env var)"} · Account: ${account}`;
    if (provider.keyPrefix) line += ` · expected prefix ${provider.keyPrefix}`;

    const field = el("input", "kt-settings-key");
    field.type = "password";
    field.placeholder = `Enter ${provider.label} API key`;
    field.autocomplete = "off";
    field.spellcheck = false;
    const reveal = el("button", undefined, "Reveal");
    const save = el("button", undefined, "Save");
    const clear = el("button", undefined, "Clear");
    for (const b of [reveal, save, clear]) b.type = "button";
    const actions = el("div", "kt-card-actions");
    actions.append(field, reveal, save, clear);
    article.append(header, el("div", "kt-subtle", line), actions);
    this.rows.set(provider.id, { field, chip });

    CommandClient.secrets_get(KEYCHAIN_SERVICE, account).then(
      (stored) => {
        if (typeof stored === "string" && stored !== "") {
          field.value = stored;
          set_chip(chip, "configured");
        } else {
          set_chip(chip, "missing");
        }
      },
      () => set_chip(chip, "unavailable"),
    );

    reveal.addEventListener("click", () => {
      const masked = field.type === "password";
      field.type = masked ? "text" : "password";
      reveal.textContent = masked ? "Hide" : "Reveal";
    });
    save.addEventListener("click", () => {
      const key = trim_white_space(field.value);
      if (!key) {
        show_toast("Key is empty; use Clear to remove", { kind: "warn" });
        return;
      }
      void disabled_while(save, async () => {
        try {
          await CommandClient.secrets_set(KEYCHAIN_SERVICE, account, key);
          set_chip(chip, "saved");
          show_toast(`Saved ${provider.label} key`, { kind: "success" });
        } catch (error) {
          show_error_toast(`secrets_set(${account}) failed`, error);
        }
      });
    });
    clear.addEventListener("click", () => {
      void disabled_while(clear, async () => {
        try {
          await CommandClient.secrets_delete(KEYCHAIN_SERVICE, account);
          field.value = "";
          set_chip(chip, "cleared");
          show_toast(`Cleared ${provider.label} key`, { kind: "success" });
        } catch (error) {
          show_error_toast(`secrets_delete(${account}) failed`, error);
        }
      });
    });
    return article;
  }

  private account(providerId: unknown): string | null {
    return this.catalog.find((p) => p.id === providerId)?.keyringAccount ?? null;
  }

  private importFromEnv(button: HTMLButtonElement, overwrite: boolean): Promise<void> {
    return busy(button, "Importing…", async () => {
      let results: EnvImportResult[];
      try {
        results = await CommandClient.secrets_import_from_env(overwrite);
      } catch (error) {
        show_error_toast("secrets_import_from_env failed", error);
        return;
      }
      const imported = results.filter((r) => r.imported === true);
      for (const result of imported) {
        const row = this.rows.get(result.providerId as string);
        const account = this.account(result.providerId);
        if (!row || !account) continue;
        try {
          const stored = await CommandClient.secrets_get(KEYCHAIN_SERVICE, account);
          if (typeof stored === "string" && stored !== "") row.field.value = stored;
        } catch {
          // The key was stored; only showing it failed.
        }
        set_chip(row.chip, "imported");
      }
      const n = imported.length;
      show_toast(`Imported ${n}/${results.length} provider keys from env`, { kind: n > 0 ? "success" : "warn" });
    });
  }

  private testAll(button: HTMLButtonElement): Promise<void> {
    return busy(button, "Testing…", async () => {
      for (const row of this.rows.values()) set_chip(row.chip, "running");
      let results: ProviderTestResult[];
      try {
        results = await CommandClient.providers_test_all();
      } catch (error) {
        show_error_toast("providers_test_all failed", error);
        return;
      }
      for (const result of results) {
        const row = this.rows.get(result.providerId);
        if (!row) continue;
        if (result.ok === true) set_chip(row.chip, `OK · ${result.modelCount} models`, "ok");
        else set_chip(row.chip, result.configured === true ? "FAIL" : "no key");
      }
      const ok = results.filter((r) => r.ok === true).length;
      show_toast(`Provider test: ${ok}/${results.length} OK`, { kind: ok === results.length ? "success" : "warn" });
    });
  }
}
