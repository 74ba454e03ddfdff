// The settings page's parts that reach the web-service commands: the
// user's own LLM endpoint (address, model, key; the key goes to the secret
// store and never comes back to the page, which shows only whether one is
// stored), the import of the ZebOne hot words, and the signed download
// address of a missing model file.
import type { LlmEndpointSettings } from "../generated/bindings";
import { t } from "../i18n/texts";
import { h } from "../view";
import type { Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

// The endpoint section, built once; `state` changes in place.
export function llmEndpointSection(page: Page, run: Run): HTMLElement {
  const c = page.client;
  const label = (forId: string, key: Parameters<typeof t>[0]) => h("label", { for: forId, "data-text": key }, t(key));
  const url = h("input", { type: "url", id: "llm-url", placeholder: "http://127.0.0.1:11434/v1", autocomplete: "off" });
  const model = h("input", { type: "text", id: "llm-model", autocomplete: "off" });
  const key = h("input", { type: "password", id: "llm-key", autocomplete: "new-password" });
  const keyState = h("p", { class: "muted", id: "llm-key-state", "data-text": "main.llm.keyNone" }, t("main.llm.keyNone"));
  const enabled = h("input", { type: "checkbox", id: "llm-enabled", checked: true });
  const result = h("p", { class: "muted", id: "llm-check-result" });
  const removeKey = h("button", { id: "llm-remove-key", "data-text": "main.llm.removeKey", hidden: true }, t("main.llm.removeKey"));

  const show = (s: LlmEndpointSettings) => {
    url.value = s.apiUrl;
    model.value = s.model;
    if (s.apiUrl) enabled.checked = s.enabled;
    key.value = "";
    const stateKey = s.hasApiKey ? "main.llm.keyStored" : "main.llm.keyNone";
    keyState.dataset.text = stateKey;
    keyState.textContent = t(stateKey);
    removeKey.hidden = !s.hasApiKey;
  };
  const save = async (apiKey: string | null) => {
    const saved = await run(() =>
      c.invoke("save_llm_endpoint_settings", {
        settings: { apiUrl: url.value.trim(), model: model.value.trim(), enabled: enabled.checked },
        apiKey,
      }),
    );
    if (saved === undefined) return;
    show(saved);
    page.status.show(t("main.llm.saved"));
  };
  removeKey.addEventListener("click", () => void save(""));
  const saveButton = h(
    "button",
    { class: "primary", id: "llm-save", "data-text": "main.llm.save", on: { click: () => void save(key.value.trim() ? key.value : null) } },
    t("main.llm.save"),
  );
  const checkButton = h(
    "button",
    {
      id: "llm-check",
      "data-text": "main.llm.check",
      on: {
        click: async () => {
          result.textContent = "";
          const r = await run(() => c.invoke("check_llm_endpoint"));
          if (r !== undefined) result.textContent = t("main.llm.checked", { reply: r.reply });
        },
      },
    },
    t("main.llm.check"),
  );
  void run(() => c.invoke("get_llm_endpoint_settings")).then((s) => s && show(s));
  return h(
    "section",
    { class: "llm-endpoint", id: "llm-endpoint" },
    h("h2", { "data-text": "main.llm.title" }, t("main.llm.title")),
    h("p", { class: "muted", "data-text": "main.llm.hint" }, t("main.llm.hint")),
    label("llm-url", "main.llm.url"),
    url,
    label("llm-model", "main.llm.model"),
    model,
    label("llm-key", "main.llm.key"),
    h("div", { class: "row" }, key, removeKey),
    keyState,
    h("label", { class: "check" }, enabled, h("span", { "data-text": "main.llm.enabled" }, t("main.llm.enabled"))),
    h("div", { class: "row buttons" }, saveButton, checkButton),
    result,
  );
}

// Adds ZebOne's hot words that the field does not hold yet.
export function zeboneImportButton(page: Page, run: Run, field: HTMLTextAreaElement): HTMLButtonElement {
  return h(
    "button",
    {
      id: "import-zebone-hotwords",
      "data-text": "main.hotwords.importZebone",
      on: {
        click: async () => {
          const r = await run(() => page.client.invoke("load_zebone_hotwords"));
          if (!r) return;
          const have = field.value.split(/[\n,，]/).map((w) => w.trim()).filter(Boolean);
          const added = r.hotwords.filter((w) => !have.includes(w));
          field.value = [...have, ...added].join("\n");
          page.status.show(t("main.hotwords.imported", { count: added.length, path: r.filePath }));
        },
      },
    },
    t("main.hotwords.importZebone"),
  );
}

// Opens the signed download address of a model file in the browser.
export function modelDownloadButton(page: Page, run: Run, fileName: string): HTMLButtonElement {
  return h(
    "button",
    {
      class: "model-download",
      "data-text": "main.model.download",
      on: {
        click: async () => {
          const address = await run(() =>
            page.client.invoke("get_signed_model_download_url", { filePath: `/model/${fileName}`, apiToken: "" }),
          );
          if (address) await run(() => page.client.invoke("plugin:opener|open_url" as never, { url: address } as never));
        },
      },
    },
    t("main.model.download"),
  );
}
