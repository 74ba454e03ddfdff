// The main window's views: the storage notice, and the settings page kept
// under the user's hands with the models, the endpoint and the hot words.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { file, mainBridge, openPage, pageHooks } from "../../test/pages";

pageHooks();

describe("main window", () => {
  it("says at once when the disk holding the application's data is full", async () => {
    const notice = "The disk holding /data is full: stored data can be read, but nothing new can be saved until space is freed";
    const full = await openPage("./main", mainBridge().on("get_storage_notice", () => notice));
    expect(full.querySelector("#storage-notice")!.textContent).toBe(notice);
    const room = await openPage("./main", mainBridge().on("get_storage_notice", () => null));
    expect(room.querySelector("#storage-notice")!.textContent).toBe("");
  });

  it("keeps the settings page under the user's hands and saves what was chosen", async () => {
    const saved: Record<string, unknown> = {};
    const b = mainBridge()
      .on("get_config_value", (a) => (a.key === "settings.local_transcription" ? { model: "qwen3-asr-0.6b", language: "auto", hotwords: ["Brelvo"], maxSubtitleLength: 25 } : null))
      .on("set_config_value", (a) => ((saved[String(a.key)] = a.value), null))
      .on("update_quick_pane_shortcut", () => null)
      .on("save_preferences", () => null)
      .on("allow_local_model_directory", () => null);
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    const page = root.querySelector("#settings-page")!;
    // The stand-in's default is "CommandOrControl+Shift+.", on a desktop that is not a Mac.
    expect(root.querySelector("#shortcut-default")!.textContent).toBe("Default: Ctrl+Shift+.");
    const shortcut = root.querySelector<HTMLInputElement>("#shortcut")!;
    const lang = root.querySelector<HTMLSelectElement>("#language")!;
    shortcut.value = "Ctrl+Alt+K";
    lang.value = "zh";
    root.querySelector<HTMLInputElement>("#model-folder")!.value = "/models";
    root.querySelector<HTMLTextAreaElement>("#hotwords")!.value = "Brelvo\nQuornit";
    b.fire("task-execution-updated", { taskId: "t1", progress: 0.9, status: "running" });
    b.fire("workspace-tree-changed", { workspaceId: 4, changeType: "upsert", relativePath: "c.mov", node: file("c.mov"), generatedAt: 2 });
    await settle();
    expect(root.querySelector("#settings-page")).toBe(page);
    expect([shortcut.value, lang.value]).toEqual(["Ctrl+Alt+K", "zh"]);
    root.querySelector<HTMLButtonElement>("#save-settings")!.click();
    await settle();
    expect(b.named("update_quick_pane_shortcut")[0].args).toEqual({ shortcut: "Ctrl+Alt+K" });
    expect(b.named("allow_local_model_directory")[0].args).toEqual({ path: "/models" });
    expect(saved["settings.local_model_directory"]).toBe("/models");
    expect(saved["settings.local_transcription"]).toEqual({
      model: "qwen3-asr-0.6b",
      language: "auto",
      hotwords: ["Brelvo", "Quornit"],
      maxSubtitleLength: 25,
      recognizeSpeakers: true,
      recognizeEmotions: true,
      recognizeAudioEvents: true,
    });
    expect(b.named("save_preferences")[0].args).toEqual({ preferences: { theme: "system", quick_pane_shortcut: "Ctrl+Alt+K", language: "zh" } });
    expect(root.querySelector("#settings")!.textContent).toBe("设置");
    expect(root.querySelector<HTMLInputElement>("#shortcut")!.value).toBe("Ctrl+Alt+K");
  });

  it("builds the settings page once when the window redraws while it is being built", async () => {
    // Each read of the models waits until the test lets it answer.
    const answers: (() => void)[] = [];
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("set_config_value", () => null)
      .on("list_local_speech_models", () => [])
      .on("list_required_models", () => new Promise((r) => answers.push(() => r([]))));
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    // The window redraws (here for a language change) while the page waits for the models.
    b.fire("brelvo-language-changed", { language: "en" });
    await settle();
    answers.shift()!();
    await settle();
    const clicked = root.querySelector<HTMLInputElement>("#switch-autoAnalyzeSoundEvents")!;
    clicked.click();
    await settle();
    for (const answer of answers.splice(0)) answer();
    await settle();
    expect(b.named("list_required_models")).toHaveLength(1);
    expect(root.querySelector("#switch-autoAnalyzeSoundEvents")).toBe(clicked);
    const mark = root.querySelector<HTMLElement>("[data-saved-for='switch-autoAnalyzeSoundEvents']")!;
    expect(mark.hidden).toBe(false);
    expect(b.named("set_config_value").at(-1)!.args).toMatchObject({ key: "settings.indexing", value: { autoAnalyzeSoundEvents: clicked.checked } });
  });

  it("lists the models the features need with where each belongs", async () => {
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("list_required_models", () => [
        { feature: "transcription", kind: "recognizer", fileName: "asr.gguf", required: true, path: "/models/asr.gguf", folder: "/models", searched: ["/models"] },
        { feature: "sound_events", kind: "sound_events", fileName: "ced-base.gguf", required: false, path: null, folder: "/models", searched: ["/models", "/app/models"] },
      ]);
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    const rows = () => [...root.querySelectorAll(".required-models li")].map((li) => [...li.children].map((c) => c.textContent));
    expect(rows()).toEqual([
      ["speech recognition", "asr.gguf", "Found", "Delete", "Belongs in /models"],
      ["sound event", "ced-base.gguf", "Missing", "optional", "Download", "Add a file…", "Belongs in /models"],
    ]);
    root.querySelector<HTMLSelectElement>("#language")!.value = "zh";
    b.on("update_quick_pane_shortcut", () => null).on("save_preferences", () => null).on("set_config_value", () => null);
    root.querySelector<HTMLButtonElement>("#save-settings")!.click();
    await settle();
    expect(rows()[0]).toEqual(["语音识别", "asr.gguf", "已找到", "删除", "应放在 /models"]);
    expect(rows()[1]).toEqual(["声音事件", "ced-base.gguf", "缺少", "可选", "下载", "添加文件…", "应放在 /models"]);
  });

  it("opens the signed download address of a missing model", async () => {
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("list_required_models", () => [
        { feature: "sound_events", kind: "sound_events", fileName: "ced-base.gguf", required: false, path: null, folder: "/models", searched: ["/models"] },
      ])
      .on("get_signed_model_download_url", () => "https://cdn.example.com/model/ced-base.gguf?sig=1")
      .on("plugin:opener|open_url", () => null);
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    root.querySelector<HTMLButtonElement>(".required-models .model-download")!.click();
    await settle();
    expect(b.named("get_signed_model_download_url")[0].args).toEqual({ filePath: "/model/ced-base.gguf", apiToken: "" });
    expect(b.named("plugin:opener|open_url")[0].args).toEqual({ url: "https://cdn.example.com/model/ced-base.gguf?sig=1" });
  });

  it("saves the own LLM endpoint and never shows its key back", async () => {
    const stored = { apiUrl: "http://127.0.0.1:11434/v1", model: "llama3", enabled: true, hasApiKey: false };
    const b = mainBridge()
      .on("get_config_value", () => null)
      .on("list_required_models", () => [])
      .on("get_llm_endpoint_settings", () => stored)
      .on("save_llm_endpoint_settings", (a) => {
        const s = a.settings as { apiUrl: string; model: string; enabled: boolean };
        return { ...s, hasApiKey: a.apiKey === null ? true : a.apiKey !== "" };
      })
      .on("check_llm_endpoint", () => ({ reply: "OK", totalTokens: 3 }));
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    const field = (id: string) => root.querySelector<HTMLInputElement>(`#${id}`)!;
    expect([field("llm-url").value, field("llm-model").value, field("llm-key").value]).toEqual(["http://127.0.0.1:11434/v1", "llama3", ""]);
    expect(field("llm-key").type).toBe("password");
    expect(root.querySelector("#llm-key-state")!.textContent).toBe("No key is stored.");
    field("llm-model").value = "qwen3";
    field("llm-key").value = "sk-local-1";
    root.querySelector<HTMLButtonElement>("#llm-save")!.click();
    await settle();
    expect(b.named("save_llm_endpoint_settings")[0].args).toEqual({
      settings: { apiUrl: "http://127.0.0.1:11434/v1", model: "qwen3", enabled: true },
      apiKey: "sk-local-1",
    });
    expect(field("llm-key").value).toBe("");
    expect(root.querySelector("#llm-key-state")!.textContent).toBe("A key is stored. Leave the field empty to keep it.");
    expect(root.innerHTML).not.toContain("sk-local-1");
    // An empty field keeps the stored key; "Remove key" removes it.
    root.querySelector<HTMLButtonElement>("#llm-save")!.click();
    await settle();
    expect(b.named("save_llm_endpoint_settings")[1].args.apiKey).toBeNull();
    root.querySelector<HTMLButtonElement>("#llm-remove-key")!.click();
    await settle();
    expect(b.named("save_llm_endpoint_settings")[2].args.apiKey).toBe("");
    expect(root.querySelector<HTMLButtonElement>("#llm-remove-key")!.hidden).toBe(true);
    root.querySelector<HTMLButtonElement>("#llm-check")!.click();
    await settle();
    expect(root.querySelector("#llm-check-result")!.textContent).toBe("The endpoint answered: OK");
    // The save's refusal shows in the user's language.
    b.on("save_llm_endpoint_settings", () => {
      throw "An endpoint that is not on this computer must use https to carry an API key";
    });
    root.querySelector<HTMLSelectElement>("#language")!.value = "zh";
    b.on("update_quick_pane_shortcut", () => null).on("save_preferences", () => null).on("set_config_value", () => null);
    root.querySelector<HTMLButtonElement>("#save-settings")!.click();
    await settle();
    expect(root.querySelector("#llm-endpoint h2")!.textContent).toBe("自己的 LLM 端点");
    field("llm-key").value = "sk-2";
    root.querySelector<HTMLButtonElement>("#llm-save")!.click();
    await settle();
    expect(document.querySelector(".status.error")!.textContent).toBe("不在本机上的端点必须使用 https 才能携带 API 密钥");
  });

  it("takes ZebOne's hot words into the field", async () => {
    const b = mainBridge()
      .on("get_config_value", (a) => (a.key === "settings.local_transcription" ? { hotwords: ["Brelvo"] } : null))
      .on("list_required_models", () => [])
      .on("get_llm_endpoint_settings", () => ({ apiUrl: "", model: "", enabled: false, hasApiKey: false }))
      .on("load_zebone_hotwords", () => ({ filePath: "/home/u/.config/com.zebone/hot_words.json", hotwords: ["Brelvo", "剪辑"] }));
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#settings")!.click();
    await settle();
    root.querySelector<HTMLButtonElement>("#import-zebone-hotwords")!.click();
    await settle();
    expect(root.querySelector<HTMLTextAreaElement>("#hotwords")!.value).toBe("Brelvo\n剪辑");
    expect(document.querySelector(".status")!.textContent).toBe("1 hot words taken from /home/u/.config/com.zebone/hot_words.json");
  });
});
