// The settings page: language, theme and shortcut; the models folder and
// every model the features need, grouped by the feature, each with its
// state (found or missing) and, when missing, its download and an "Add a
// file…" that takes a GGUF file the user has, when found, its deletion
// (asked first); the switches of the index and
// transcription steps that need those models; the speech model, chosen from
// the recognisers that are installed; the user's own LLM endpoint.
//
// Built when the page opens; afterwards only the saved values and texts
// change in place, so what the user typed or chose stays as it is. Each
// setting applies as soon as it changes (a text field when the user leaves
// it), with a check beside it once it is stored; "Save" stores them all at
// once. The model lists are read again after every change that can alter
// them: the model folder, the speech model, an added file, the refresh
// button.
import type { AddedModelFile, AppPreferences, LocalSpeechModel, RequiredModelStatus } from "../generated/bindings";
import { displayAccelerator } from "../format";
import { message } from "../i18n/catalogue";
import { language, setLanguage, t, type TextKey } from "../i18n/texts";
import { ask, h, mount } from "../view";
import { llmEndpointSection, modelDownloadButton, zeboneImportButton } from "./ai-services";
import { secretStoreSection } from "./secret-store";
import { aboutLine } from "./about";
import { applyTheme, type Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export interface SettingsHost {
  page: Page;
  call: Run;
  defaultShortcut(): string;
  version(): string;
  // The whole window in the new language.
  languageChanged(): void;
  close(): void;
}

type Stored = Record<string, unknown>;

export const kDefaultSpeechModel = "qwen3-asr-0.6b-q8_0";

// A switch of a stored settings object: the key it lives under, its member,
// what it reads as when the member is not a boolean.
interface Switch {
  store: "settings.local_transcription" | "settings.indexing";
  member: string;
  fallback: boolean;
  text: TextKey;
}

interface Group {
  id: string;
  title: TextKey;
  features: string[];
  switches: Switch[];
  note?: TextKey;
}

// The settings the index and the transcription read, beside the models they
// need. Faces have no switch: the index never finds them by itself, a
// video's "Find faces" does.
export const settingGroups: Group[] = [
  { id: "transcription", title: "main.group.transcription", features: ["transcription", "alignment", "voice_activity"], switches: [] },
  {
    id: "speakers",
    title: "main.group.speakers",
    features: ["speakers"],
    switches: [{ store: "settings.local_transcription", member: "recognizeSpeakers", fallback: true, text: "main.switch.recognizeSpeakers" }],
  },
  {
    id: "understanding",
    title: "main.group.understanding",
    features: ["video_understanding"],
    switches: [{ store: "settings.indexing", member: "autoVideoUnderstanding", fallback: true, text: "main.switch.autoVideoUnderstanding" }],
  },
  { id: "faces", title: "main.group.faces", features: ["faces"], switches: [], note: "main.group.faces.note" },
  {
    id: "emotions",
    title: "main.group.emotions",
    features: ["emotions"],
    switches: [
      { store: "settings.indexing", member: "autoRecognizeSpeakerEmotions", fallback: true, text: "main.switch.autoRecognizeSpeakerEmotions" },
      { store: "settings.local_transcription", member: "recognizeEmotions", fallback: true, text: "main.switch.recognizeEmotions" },
    ],
  },
  {
    id: "soundEvents",
    title: "main.group.soundEvents",
    features: ["sound_events"],
    switches: [
      { store: "settings.indexing", member: "autoAnalyzeSoundEvents", fallback: false, text: "main.switch.autoAnalyzeSoundEvents" },
      { store: "settings.local_transcription", member: "recognizeAudioEvents", fallback: true, text: "main.switch.recognizeAudioEvents" },
    ],
  },
  {
    id: "vectors",
    title: "main.group.vectors",
    features: ["semantic_search", "search_rerank", "video_scenes", "shot_search"],
    switches: [],
    note: "main.group.vectors.note",
  },
];

// What a switch reads as: the stored boolean, else its fallback.
export function switchValue(stored: Stored, s: Switch): boolean {
  const v = stored[s.member];
  return typeof v === "boolean" ? v : s.fallback;
}

function objectOf(v: unknown): Stored {
  return v && typeof v === "object" && !Array.isArray(v) ? { ...(v as Stored) } : {};
}

export function kindText(kind: string): string {
  return message(`model_files.kind.${kind}`, language());
}

// The options of the speech model: the installed recognisers, and the
// chosen name when it is not among them.
export function speechModelChoices(installed: LocalSpeechModel[], chosen: string): { value: string; installed: boolean }[] {
  const out = installed.map((m) => ({ value: m.name, installed: true }));
  if (!out.some((o) => o.value === chosen)) out.unshift({ value: chosen, installed: false });
  return out;
}

export async function settingsPage(host: SettingsHost): Promise<HTMLElement> {
  const { page, call } = host;
  const c = page.client;
  const prefs: AppPreferences = page.preferences ?? { theme: "system", quick_pane_shortcut: null, language: null };
  const [storedTx, storedIndex, folder] = await Promise.all([
    c.invoke("get_config_value", { key: "settings.local_transcription" }).catch(() => null),
    c.invoke("get_config_value", { key: "settings.indexing" }).catch(() => null),
    c.invoke("get_config_value", { key: "settings.local_model_directory" }).catch(() => null),
  ]);
  let tx = objectOf(storedTx);
  let indexing = objectOf(storedIndex);
  const stores = (s: Switch) => (s.store === "settings.indexing" ? indexing : tx);

  const label = (forId: string, key: TextKey) => h("label", { for: forId, "data-text": key }, t(key));
  const lang = h("select", { id: "language" }, h("option", { value: "en" }, "English"), h("option", { value: "zh" }, "中文"));
  lang.value = language();
  const theme = h("select", { id: "theme" }, ["system", "light", "dark"].map((v) => h("option", { value: v, "data-text": `main.theme.${v}` }, t(`main.theme.${v}` as TextKey))));
  theme.value = prefs.theme ?? "system";
  const shortcut = h("input", { type: "text", id: "shortcut", value: prefs.quick_pane_shortcut ?? "", placeholder: displayAccelerator(host.defaultShortcut(), navigator.platform) });
  const shortcutHint = h("p", { class: "muted", id: "shortcut-default" });
  const speechModel = h("select", { id: "speech-model" });
  const chosenModel = () => (typeof tx.model === "string" && tx.model.trim() ? tx.model.trim() : kDefaultSpeechModel);
  const speechLang = h(
    "select",
    { id: "speech-language" },
    h("option", { value: "auto", "data-text": "main.speechLanguage.auto" }, t("main.speechLanguage.auto")),
    h("option", { value: "zh" }, "中文"),
    h("option", { value: "en" }, "English"),
    h("option", { value: "ja" }, "日本語"),
  );
  speechLang.value = typeof tx.language === "string" ? tx.language : "auto";
  const hotwords = h("textarea", { id: "hotwords", rows: 3, value: (Array.isArray(tx.hotwords) ? (tx.hotwords as string[]) : []).join("\n") });
  const modelFolder = h("input", { type: "text", id: "model-folder", value: typeof folder === "string" ? folder : "" });
  const browse = h(
    "button",
    {
      id: "browse-model-folder",
      "data-text": "selector.browse",
      on: {
        click: async () => {
          const chosen = await call(() => c.invoke("plugin:dialog|open" as never, { options: { directory: true, multiple: false, title: t("main.modelFolder") } } as never));
          if (typeof chosen === "string") modelFolder.value = chosen;
        },
      },
    },
    t("selector.browse"),
  );
  const openFolder = h(
    "button",
    {
      id: "open-model-folder",
      "data-text": "main.openFolder",
      on: { click: () => void (modelFolder.value.trim() && call(() => c.invoke("open_local_model_directory", { path: modelFolder.value.trim() }))) },
    },
    t("main.openFolder"),
  );

  // The switches, built once; each is stored as it changes.
  const switches = new Map<Switch, HTMLInputElement>();
  const switchRow = (s: Switch) => {
    const box = h("input", { type: "checkbox", id: `switch-${s.member}`, checked: switchValue(stores(s), s), "data-setting": `${s.store}.${s.member}` });
    switches.set(s, box);
    // Built with the page, after the savers below exist.
    applies(box, s.store === "settings.indexing" ? saveIndexing : saveTx);
    return h("div", { class: "row" }, h("label", { class: "check setting-switch" }, box, h("span", { "data-text": s.text }, t(s.text))), markOf(box));
  };

  // The model lists, drawn again whenever they are read.
  const modelLists = new Map<string, HTMLElement>();
  let models: RequiredModelStatus[] | null = null;
  let installed: LocalSpeechModel[] = [];
  const drawSpeechModels = () => {
    const keep = speechModel.value || chosenModel();
    mount(
      speechModel,
      speechModelChoices(installed, keep).map((o) =>
        h("option", { value: o.value, "data-not-installed": o.installed ? undefined : o.value }, o.installed ? o.value : t("main.speechModel.notInstalled", { name: o.value })),
      ),
    );
    speechModel.value = keep;
  };
  const addFile = async (fileName: string | null) => {
    const added = await call(() => c.invoke("add_local_model_file", { fileName, title: t("main.models.chooseTitle") }));
    if (!added) return; // cancelled, or refused (the status line says why)
    showAdded(added);
    await refresh();
  };
  const showAdded = (a: AddedModelFile) =>
    page.status.show(a.alreadyInstalled ? t("main.models.alreadyAdded", { file: a.fileName }) : t("main.models.added", { file: a.fileName, kind: kindText(a.kind) }));
  const deleteFile = async (m: RequiredModelStatus) => {
    if (!m.path) return;
    const yes = await ask(t("main.models.deleteConfirm", { file: m.fileName, path: m.path }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
    if (yes === null) return;
    if ((await call(() => c.invoke("delete_local_model_file", { path: m.path! }))) === undefined) return;
    page.status.show(t("main.models.deleted", { file: m.fileName }));
    await refresh();
  };
  const modelRow = (m: RequiredModelStatus) =>
    h(
      "li",
      { class: m.path ? "model found" : "model missing", "data-model": m.fileName, "data-feature": m.feature },
      h("span", { class: "model-kind", "data-kind": m.kind }, kindText(m.kind)),
      h("code", { class: "model-file" }, m.fileName),
      h("span", { class: "model-state", "data-text": m.path ? "main.model.found" : "main.model.missing", title: m.path ?? "" }, t(m.path ? "main.model.found" : "main.model.missing")),
      m.required ? null : h("span", { class: "muted", "data-text": "main.model.optional" }, t("main.model.optional")),
      m.path ? null : modelDownloadButton(page, call, m.fileName),
      m.path ? null : h("button", { class: "model-add small", "data-text": "main.models.addFor", on: { click: () => void addFile(m.fileName) } }, t("main.models.addFor")),
      m.path ? h("button", { class: "model-delete small danger", "data-text": "main.delete", on: { click: () => void deleteFile(m) } }, t("main.delete")) : null,
      h("span", { class: "muted model-folder", "data-folder": m.folder, title: m.searched.join("\n") }, t("main.model.belongsIn", { folder: m.folder })),
    );
  const drawModels = () => {
    for (const g of settingGroups) {
      const list = modelLists.get(g.id)!;
      const rows = (models ?? []).filter((m) => g.features.includes(m.feature));
      if (!models) mount(list, h("li", { class: "muted", "data-text": "main.requiredModels.none" }, t("main.requiredModels.none")));
      else mount(list, rows.map(modelRow));
    }
  };
  const refresh = async () => {
    const [m, s] = await Promise.all([
      c.invoke("list_required_models").catch((e) => (page.fail(e), null)),
      c.invoke("list_local_speech_models").catch(() => null),
    ]);
    models = m;
    if (s) installed = s;
    drawModels();
    drawSpeechModels();
  };

  const groupSection = (g: Group) => {
    const list = h("ul", { class: "required-models", "data-group": g.id });
    modelLists.set(g.id, list);
    return h(
      "section",
      { class: "setting-group", id: `settings-${g.id}` },
      h("h3", { "data-text": g.title }, t(g.title)),
      g.switches.map(switchRow),
      g.note ? h("p", { class: "muted", "data-text": g.note }, t(g.note)) : null,
      g.id === "transcription"
        ? [
            label("speech-model", "main.model"),
            h("div", { class: "row" }, speechModel, markOf(speechModel)),
            label("speech-language", "main.speechLanguage"),
            h("div", { class: "row" }, speechLang, markOf(speechLang)),
            label("hotwords", "main.hotwords"),
            hotwords,
            markOf(hotwords),
            h("div", { class: "row" }, zeboneImportButton(page, call, hotwords)),
          ]
        : null,
      list,
    );
  };

  // The parts of the settings, each stored on its own; each answers whether
  // it went through (a refusal is on the status line).
  const savePrefs = async (withShortcut: boolean): Promise<boolean> => {
    const base = page.preferences ?? prefs;
    const next = { ...base, language: lang.value, theme: theme.value, quick_pane_shortcut: withShortcut ? shortcut.value.trim() || null : base.quick_pane_shortcut };
    if (withShortcut && (await call(() => c.invoke("update_quick_pane_shortcut", { shortcut: next.quick_pane_shortcut }))) === undefined) return false;
    // The native side's messages follow the page's language.
    if ((await call(() => c.invoke("set_config_value", { key: "ui.language.current", value: next.language }))) === undefined) return false;
    if ((await call(() => c.invoke("save_preferences", { preferences: next }))) === undefined) return false;
    page.preferences = next;
    applyTheme(next.theme);
    const before = language();
    const changed = setLanguage(next.language) !== before;
    void c.emit("brelvo-language-changed", { language: next.language }).catch(() => {});
    if (changed) host.languageChanged();
    return true;
  };
  const saveFolder = async (): Promise<boolean> => {
    const folderPath = modelFolder.value.trim();
    if (folderPath && (await call(() => c.invoke("allow_local_model_directory", { path: folderPath }))) === undefined) return false;
    return (await call(() => c.invoke("set_config_value", { key: "settings.local_model_directory", value: folderPath || null }))) !== undefined;
  };
  const saveTx = async (): Promise<boolean> => {
    const words = hotwords.value.split(/[\n,，]/).map((w) => w.trim()).filter(Boolean);
    const nextTx: Stored = { ...tx, model: speechModel.value || undefined, language: speechLang.value, hotwords: words };
    if (!nextTx.model) delete nextTx.model;
    for (const [s, box] of switches) if (s.store === "settings.local_transcription") nextTx[s.member] = box.checked;
    if ((await call(() => c.invoke("set_config_value", { key: "settings.local_transcription", value: nextTx as never }))) === undefined) return false;
    tx = nextTx;
    return true;
  };
  const saveIndexing = async (): Promise<boolean> => {
    const nextIndexing: Stored = { ...indexing };
    for (const [s, box] of switches) if (s.store === "settings.indexing") nextIndexing[s.member] = box.checked;
    if ((await call(() => c.invoke("set_config_value", { key: "settings.indexing", value: nextIndexing as never }))) === undefined) return false;
    indexing = nextIndexing;
    return true;
  };
  const save = async () => {
    if (!(await savePrefs(true)) || !(await saveFolder()) || !(await saveTx()) || !(await saveIndexing())) return;
    page.status.show(t("main.saved"));
    // The model folder or the speech model may have changed what is found.
    await refresh();
  };
  // A setting stored as it changes, its check shown beside it.
  const marks = new Map<HTMLElement, HTMLElement>();
  const markOf = (el: HTMLElement) => {
    let m = marks.get(el);
    if (!m) {
      m = h("span", { class: "saved-mark muted", "data-saved-for": el.id, "data-text": "settings.applied", hidden: true }, t("settings.applied"));
      marks.set(el, m);
    }
    return m;
  };
  const applies = (el: HTMLElement, store: () => Promise<boolean>, after?: () => Promise<void>) => {
    el.addEventListener("change", () => {
      const mark = markOf(el);
      mark.hidden = true;
      void store().then(async (ok) => {
        if (!ok) return;
        mark.hidden = false;
        if (after) await after();
      });
    });
  };
  applies(lang, () => savePrefs(false));
  applies(theme, () => savePrefs(false));
  applies(shortcut, () => savePrefs(true));
  applies(modelFolder, saveFolder, refresh);
  applies(speechModel, saveTx, refresh);
  applies(speechLang, saveTx);
  applies(hotwords, saveTx);
  const version = h("p", { class: "muted", id: "version" });
  const box = h(
    "section",
    { class: "settings", id: "settings-page", "aria-label": t("main.settings") },
    h("h2", { "data-text": "main.settings" }, t("main.settings")),
    label("language", "main.language"),
    h("div", { class: "row" }, lang, markOf(lang)),
    label("theme", "main.theme"),
    h("div", { class: "row" }, theme, markOf(theme)),
    label("shortcut", "main.shortcut"),
    h("div", { class: "row" }, shortcut, markOf(shortcut)),
    shortcutHint,
    h("h2", { "data-text": "main.models" }, t("main.models")),
    label("model-folder", "main.modelFolder"),
    h("div", { class: "row" }, modelFolder, browse, openFolder, markOf(modelFolder)),
    h(
      "div",
      { class: "row buttons" },
      h("button", { id: "add-model-file", "data-text": "main.models.add", on: { click: () => void addFile(null) } }, t("main.models.add")),
      h("button", { id: "refresh-models", "data-text": "common.refresh", on: { click: () => void refresh() } }, t("common.refresh")),
    ),
    h("p", { class: "muted", "data-text": "main.models.hint" }, t("main.models.hint")),
    settingGroups.map(groupSection),
    h(
      "div",
      { class: "row buttons" },
      h("button", { class: "primary", id: "save-settings", "data-text": "main.save", on: { click: () => void save() } }, t("main.save")),
      h("button", { id: "close-settings", "data-text": "common.close", on: { click: () => host.close() } }, t("common.close")),
    ),
    llmEndpointSection(page, call),
    secretStoreSection(page),
    version,
    aboutLine(page, call),
  );
  await refresh();
  settingsTexts(box, host);
  return box;
}

// The settings page's texts in the current language, changed in place.
export function settingsTexts(box: HTMLElement, host: Pick<SettingsHost, "defaultShortcut" | "version">): void {
  for (const el of box.querySelectorAll<HTMLElement>("[data-text]")) el.textContent = t(el.dataset.text as TextKey);
  for (const el of box.querySelectorAll<HTMLElement>("[data-kind]")) el.textContent = kindText(el.dataset.kind!);
  for (const el of box.querySelectorAll<HTMLElement>("[data-folder]")) el.textContent = t("main.model.belongsIn", { folder: el.dataset.folder! });
  for (const el of box.querySelectorAll<HTMLElement>("[data-not-installed]")) el.textContent = t("main.speechModel.notInstalled", { name: el.dataset.notInstalled! });
  box.setAttribute("aria-label", t("main.settings"));
  box.querySelector("#shortcut-default")!.textContent = t("main.shortcutDefault", { shortcut: displayAccelerator(host.defaultShortcut(), navigator.platform) });
  box.querySelector("#version")!.textContent = t("main.version", { version: host.version() });
}
