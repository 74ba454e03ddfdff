// The settings page's models and switches, the AI actions without an
// endpoint and the task errors, in each language, against a stand-in
// shell: what the user sees and which commands the page sends.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RequiredModelStatus, StoredTranscriptRecord, WorkspaceTreeNode } from "../generated/bindings";
import { message } from "../i18n/catalogue";
import { taskErrorMessage } from "../i18n/texts";
import { FakeBridge, settle } from "../test/fake-bridge";

const ws = { id: 4, name: "Interviews", localPath: "/media/interviews", description: null, createdAt: 1, updatedAt: 2 };
const media: WorkspaceTreeNode = { id: "a.mp4", name: "a.mp4", relativePath: "a.mp4", absolutePath: "/media/interviews/a.mp4", isDirectory: false, size: 2048, modifiedAt: null, children: [] };
const transcript: StoredTranscriptRecord = {
  transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], updatedAt: 0,
  segments: [{ id: 1, segmentIndex: 0, speakerId: null, speakerName: null, speakerSetByHand: false, startMs: 0, endMs: 900, text: "hello", deletedRanges: [], highlightedRanges: [], words: [{ id: 10, word: "hello", startMs: 0, endMs: 900, confidence: null }] }],
};

function model(feature: string, kind: string, fileName: string, found: boolean): RequiredModelStatus {
  return { feature, kind, fileName, required: feature === "transcription", path: found ? `/data/models/${fileName}` : null, folder: "/data/models", searched: ["/data/models"] };
}

function bridge(lang: string, config: Record<string, unknown> = {}): FakeBridge {
  return new FakeBridge({
    load_preferences: () => ({ theme: "system", quick_pane_shortcut: null, language: lang }),
    list_workspaces: () => [ws],
    list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [media] }),
    list_task_executions: () => [],
    get_app_version: () => "2.7.1",
    get_default_quick_pane_shortcut: () => "CommandOrControl+Shift+.",
    get_media_transcript: () => null,
    get_config_value: (a) => config[String(a.key)] ?? null,
    set_config_value: (a) => ((config[String(a.key)] = a.value), null),
    update_quick_pane_shortcut: () => null,
    save_preferences: () => null,
    get_llm_endpoint_settings: () => ({ apiUrl: "", model: "", enabled: false, hasApiKey: false }),
    list_required_models: () => [],
    list_local_speech_models: () => [],
  });
}

async function openMain(b: FakeBridge): Promise<HTMLElement> {
  vi.resetModules();
  document.body.innerHTML = '<div id="root"></div>';
  (globalThis as Record<string, unknown>).__BRELVO__ = b;
  await import("./main");
  await settle();
  return document.getElementById("root")!;
}

async function openSettings(b: FakeBridge): Promise<HTMLElement> {
  const root = await openMain(b);
  root.querySelector<HTMLButtonElement>("#settings")!.click();
  await settle();
  return root;
}

const texts = (root: ParentNode, css: string) => [...root.querySelectorAll(css)].map((e) => e.textContent);
const save = async (root: HTMLElement) => {
  root.querySelector<HTMLButtonElement>("#save-settings")!.click();
  await settle();
};

afterEach(() => delete (globalThis as Record<string, unknown>).__BRELVO__);

// The first page of a file loads its modules cold: generous on a loaded machine.
const slow = { timeout: 60_000 };

describe("settings: the steps' switches beside their models", slow, () => {
  const switchTexts = {
    en: [
      "Recognise speakers after a transcription",
      "Describe each video when it is indexed",
      "Recognise emotions when a file is indexed",
      "Recognise emotions after a transcription",
      "Find sound events when a file is indexed",
      "Find sound events after a transcription",
    ],
    zh: ["转写后识别说话人", "索引视频时描述视频内容", "索引文件时识别情绪", "转写后识别情绪", "索引文件时查找声音事件", "转写后查找声音事件"],
  };
  for (const lang of ["en", "zh"] as const) {
    it(`reads and saves them, keeping the other settings (${lang})`, async () => {
      const config: Record<string, unknown> = {
        "settings.indexing": { autoVideoUnderstanding: false, sceneDetectionMode: "precise" },
        "settings.local_transcription": { model: "qwen3-asr-0.6b-q8_0", recognizeSpeakers: false, maxSubtitleLength: 25 },
      };
      const b = bridge(lang, config).on("list_required_models", () => [
        model("speakers", "speaker_embedding", "wespeaker-resnet34-voxceleb.gguf", false),
        model("video_understanding", "vision_language", "LFM2.5-VL-3B-Q4_K_M.gguf", true),
        model("video_understanding", "vision_projector", "mmproj-LFM2.5-VL-3B-Q8_0.gguf", false),
      ]);
      const root = await openSettings(b);
      expect(texts(root, ".setting-switch span")).toEqual(switchTexts[lang]);
      const box = (member: string) => root.querySelector<HTMLInputElement>(`#switch-${member}`)!;
      expect(["recognizeSpeakers", "autoVideoUnderstanding", "autoRecognizeSpeakerEmotions", "recognizeEmotions", "autoAnalyzeSoundEvents", "recognizeAudioEvents"].map((m) => box(m).checked)).toEqual([false, false, true, true, false, true]);
      // Each switch sits in its feature's group, beside the models it needs.
      const understanding = root.querySelector("#settings-understanding")!;
      expect(understanding.contains(box("autoVideoUnderstanding"))).toBe(true);
      expect(texts(understanding, ".model-kind")).toEqual(lang === "en" ? ["video understanding", "video understanding projector"] : ["视频理解", "视频理解投影"]);
      expect(texts(root.querySelector("#settings-speakers")!, ".model-state")).toEqual([lang === "en" ? "Missing" : "缺少"]);
      box("recognizeSpeakers").checked = true;
      box("autoAnalyzeSoundEvents").checked = true;
      box("recognizeEmotions").checked = false;
      await save(root);
      expect(config["settings.indexing"]).toEqual({ autoVideoUnderstanding: false, sceneDetectionMode: "precise", autoRecognizeSpeakerEmotions: true, autoAnalyzeSoundEvents: true });
      expect(config["settings.local_transcription"]).toMatchObject({ model: "qwen3-asr-0.6b-q8_0", maxSubtitleLength: 25, recognizeSpeakers: true, recognizeEmotions: false, recognizeAudioEvents: true });
      // The native side's messages follow the page's language.
      expect(config["ui.language.current"]).toBe(lang);
    });
  }

  it("chooses the speech model among the installed recognisers", async () => {
    const config: Record<string, unknown> = { "settings.local_transcription": { model: "gone-model" } };
    const b = bridge("en", config).on("list_local_speech_models", () => [
      { name: "qwen3-asr-0.6b-q8_0", fileName: "qwen3-asr-0.6b-q8_0.gguf", path: "/data/models/qwen3-asr-0.6b-q8_0.gguf", family: "qwen3" },
      { name: "my-whisper", fileName: "my-whisper.gguf", path: "/data/models/my-whisper.gguf", family: "whisper" },
    ]);
    const root = await openSettings(b);
    const select = root.querySelector<HTMLSelectElement>("#speech-model")!;
    expect(select.tagName).toBe("SELECT");
    expect(texts(select, "option")).toEqual(["gone-model (not installed)", "qwen3-asr-0.6b-q8_0", "my-whisper"]);
    expect(select.value).toBe("gone-model");
    select.value = "my-whisper";
    await save(root);
    expect((config["settings.local_transcription"] as { model: string }).model).toBe("my-whisper");
    expect(select.value).toBe("my-whisper");
  });
});

describe("settings: each applied as it changes", slow, () => {
  const change = async (el: HTMLElement) => {
    el.dispatchEvent(new Event("change"));
    await settle();
  };
  const mark = (root: ParentNode, id: string) => root.querySelector<HTMLElement>(`[data-saved-for='${id}']`)!;

  it("stores a switch, the speech language, the hotwords and the model folder when each changes, with its check", async () => {
    const config: Record<string, unknown> = { "settings.indexing": { sceneDetectionMode: "precise" }, "settings.local_transcription": { maxSubtitleLength: 25 } };
    const b = bridge("en", config).on("allow_local_model_directory", () => null);
    const root = await openSettings(b);
    const sw = root.querySelector<HTMLInputElement>("#switch-autoAnalyzeSoundEvents")!;
    expect(mark(root, sw.id).hidden).toBe(true);
    sw.checked = true;
    await change(sw);
    expect(config["settings.indexing"]).toEqual({ sceneDetectionMode: "precise", autoAnalyzeSoundEvents: true, autoVideoUnderstanding: true, autoRecognizeSpeakerEmotions: true });
    expect(mark(root, sw.id).hidden).toBe(false);
    expect(mark(root, sw.id).textContent).toBe("✓ Saved");
    const lang = root.querySelector<HTMLSelectElement>("#speech-language")!;
    lang.value = "ja";
    await change(lang);
    expect(config["settings.local_transcription"]).toMatchObject({ maxSubtitleLength: 25, language: "ja" });
    const words = root.querySelector<HTMLTextAreaElement>("#hotwords")!;
    words.value = "Brelvo\nQuornit";
    await change(words);
    expect((config["settings.local_transcription"] as { hotwords: string[] }).hotwords).toEqual(["Brelvo", "Quornit"]);
    const folder = root.querySelector<HTMLInputElement>("#model-folder")!;
    folder.value = "/models";
    await change(folder);
    expect(b.named("allow_local_model_directory")[0].args).toEqual({ path: "/models" });
    expect(config["settings.local_model_directory"]).toBe("/models");
    // Nothing waits for a Save button.
    expect(b.named("save_preferences")).toHaveLength(0);
  });

  it("applies the language and the shortcut at once", async () => {
    const config: Record<string, unknown> = {};
    const b = bridge("en", config);
    const root = await openSettings(b);
    const lang = root.querySelector<HTMLSelectElement>("#language")!;
    lang.value = "zh";
    await change(lang);
    expect(b.named("save_preferences")[0].args).toEqual({ preferences: { theme: "system", quick_pane_shortcut: null, language: "zh" } });
    expect(config["ui.language.current"]).toBe("zh");
    expect(root.querySelector("#settings")!.textContent).toBe("设置");
    expect(b.named("update_quick_pane_shortcut")).toHaveLength(0);
    const shortcut = root.querySelector<HTMLInputElement>("#shortcut")!;
    shortcut.value = "Ctrl+Alt+K";
    await change(shortcut);
    expect(b.named("update_quick_pane_shortcut")[0].args).toEqual({ shortcut: "Ctrl+Alt+K" });
    expect(b.named("save_preferences")[1].args).toEqual({ preferences: { theme: "system", quick_pane_shortcut: "Ctrl+Alt+K", language: "zh" } });
    expect(mark(root, "shortcut").hidden).toBe(false);
  });
});

describe("settings: adding a model file and a list that stays current", slow, () => {
  it("adds the file a feature needs and shows it found at once", async () => {
    let added = false;
    const b = bridge("en")
      .on("list_required_models", () => [model("speakers", "speaker_embedding", "wespeaker-resnet34-voxceleb.gguf", added)])
      .on("add_local_model_file", (a) => {
        added = true;
        return { fileName: String(a.fileName), path: `/data/models/${a.fileName}`, kind: "speaker_embedding", family: "wespeaker", alreadyInstalled: false };
      });
    const root = await openSettings(b);
    const speakers = root.querySelector("#settings-speakers")!;
    speakers.querySelector<HTMLButtonElement>(".model-add")!.click();
    await settle();
    expect(b.named("add_local_model_file")[0].args).toEqual({ fileName: "wespeaker-resnet34-voxceleb.gguf", title: "Choose a model file (.gguf)" });
    expect(document.querySelector(".status")!.textContent).toBe("wespeaker-resnet34-voxceleb.gguf is added (speaker recognition).");
    expect(texts(speakers, ".model-state")).toEqual(["Found"]);
    expect(speakers.querySelector(".model-add")).toBeNull();
  });

  it("adds any model file, and shows a refusal in the user's language", async () => {
    const b = bridge("zh").on("add_local_model_file", () => {
      throw "notes.gguf is not a GGUF model file";
    });
    const root = await openSettings(b);
    root.querySelector<HTMLButtonElement>("#add-model-file")!.click();
    await settle();
    expect(b.named("add_local_model_file")[0].args).toEqual({ fileName: null, title: "选择模型文件（.gguf）" });
    expect(document.querySelector(".status.error")!.textContent).toBe("notes.gguf 不是 GGUF 模型文件");
    // A cancelled dialog changes nothing and says nothing.
    b.on("add_local_model_file", () => null);
    const reads = b.named("list_required_models").length;
    root.querySelector<HTMLButtonElement>("#add-model-file")!.click();
    await settle();
    expect(b.named("list_required_models").length).toBe(reads);
  });

  it("reads the models again after a save, without reopening the page", async () => {
    const config: Record<string, unknown> = {};
    const b = bridge("en", config).on("list_required_models", () => [
      model("transcription", "recognizer", "qwen3-asr-0.6b-q8_0.gguf", config["settings.local_model_directory"] === "/models"),
    ]);
    const root = await openSettings(b);
    expect(texts(root, "#settings-transcription .model-state")).toEqual(["Missing"]);
    b.on("allow_local_model_directory", () => null);
    root.querySelector<HTMLInputElement>("#model-folder")!.value = "/models";
    await save(root);
    expect(texts(root, "#settings-transcription .model-state")).toEqual(["Found"]);
  });
});

describe("AI actions without an LLM endpoint", slow, () => {
  const expected = {
    en: "Set up an LLM endpoint in Settings first: the AI actions run on it.",
    zh: "请先在设置中配置 LLM 端点：AI 功能在它上面运行。",
  };
  async function editor(lang: "en" | "zh") {
    const refusal = message("ai_actions.error.endpoint_missing", "en");
    const b = bridge(lang)
      .on("get_workspace_media_index_asset", () => ({ mediaFileId: 1, relativePath: "a.mp4", mediaType: "audio", durationMs: 900, derivedAudioPath: null, peaksJsonPath: null, metadata: {} }))
      .on("get_media_transcript", () => transcript)
      .on("get_transcript_deleted_gap_keys", () => [])
      .on("list_pending_ai_corrections", () => [])
      .on("list_workspace_video_highlights", () => [])
      .on("enqueue_ai_highlight_detection_task", () => {
        throw refusal;
      })
      .on("identify_duplicate_segments", () => {
        throw refusal;
      });
    const root = await openMain(b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    return { b, root };
  }
  for (const lang of ["en", "zh"] as const) {
    it(`all say the same, with a button to the settings (${lang})`, async () => {
      const { b, root } = await editor(lang);
      const status = () => document.querySelector(".status")!;
      const notice = () => {
        const s = status();
        expect(s.classList.contains("error")).toBe(true);
        expect(s.firstChild!.textContent).toBe(expected[lang]);
        expect(s.textContent).not.toMatch(/sign in|queued|登录|已加入队列/i);
        return s.querySelector<HTMLButtonElement>(".status-action")!;
      };
      root.querySelector<HTMLButtonElement>("#ai-highlights-start")!.click();
      await settle();
      notice();
      root.querySelector<HTMLButtonElement>("#ai-duplicates")!.click();
      await settle();
      notice();
      // The correction checks the saved endpoint itself and queues nothing.
      root.querySelector<HTMLButtonElement>("#ai-correction-start")!.click();
      await settle();
      expect(b.named("enqueue_ai_correction_task")).toHaveLength(0);
      const go = notice();
      expect(go.textContent).toBe(lang === "en" ? "Settings" : "设置");
      go.click();
      await settle();
      expect(root.querySelector("#settings-page")).not.toBeNull();
      expect(root.querySelector("#llm-endpoint")).not.toBeNull();
    });
  }
});

describe("task errors in the user's language", slow, () => {
  const cases: { stored: string; en: string; zh: string }[] = [
    // A catalogue text of either language is shown in the user's.
    { stored: "请先下载转录模型：qwen3-asr-0.6b-q8_0", en: "Download or add the transcription model first: qwen3-asr-0.6b-q8_0", zh: "请先下载转录模型：qwen3-asr-0.6b-q8_0" },
    { stored: "/m/broll.mp4 has no audio track to transcribe", en: "/m/broll.mp4 has no audio track to transcribe", zh: "/m/broll.mp4 没有可转录的音轨" },
    { stored: "The speech engine stopped unexpectedly (status=exit code 1): out of memory", en: "The speech engine stopped unexpectedly (status=exit code 1): out of memory", zh: "ZEB-ASR 引擎异常退出（status=exit code 1）：out of memory" },
    // Any other text gets the lead, one line of it.
    { stored: "connection reset by peer\nat line 2\nat line 3", en: "The task failed: connection reset by peer", zh: "任务失败：connection reset by peer" },
    { stored: "ffmpeg version 5.1.6 Copyright (c) 2000-2024\n  built with gcc 12", en: "The task failed: ffmpeg version 5.1.6 Copyright (c) 2000-2024", zh: "任务失败：ffmpeg version 5.1.6 Copyright (c) 2000-2024" },
  ];
  for (const c of cases) {
    it(`shows ${JSON.stringify(c.stored.slice(0, 30))} in both languages`, () => {
      expect(taskErrorMessage(c.stored, "en")).toBe(c.en);
      expect(taskErrorMessage(c.stored, "zh")).toBe(c.zh);
      for (const shown of [taskErrorMessage(c.stored, "en"), taskErrorMessage(c.stored, "zh")]) expect(shown).not.toContain("\n");
    });
  }

  it("puts the lead on a failed task's row", async () => {
    const failed = { id: "t9", projectSpaceId: 4, taskType: "local_transcription", status: "failed", engineName: null, parametersJson: '{"mediaFilePath":"/media/interviews/a.mp4"}', resultJson: null, errorMessage: "Error: spawn failed\nmore", progress: 0.4, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0 };
    const b = bridge("zh").on("list_task_executions", () => [failed]);
    const root = await openMain(b);
    expect(root.querySelector("[data-task='t9'] .task-error")!.textContent).toBe("任务失败：Error: spawn failed");
  });
});

describe("settings: the build's line", slow, () => {
  it.each([
    ["en", "PUBLIC_EN_SITE_URL", "https://www.brelvo.app"],
    ["zh", "PUBLIC_ZH_SITE_URL", "https://www.brelvo.cn/brelvo"],
  ])("shows the build's profile and opens the web site of the %s interface", async (lang, key, url) => {
    const site: Record<string, string> = { PUBLIC_EN_SITE_URL: "https://www.brelvo.app", PUBLIC_ZH_SITE_URL: "https://www.brelvo.cn/brelvo" };
    const b = bridge(lang)
      .on("get_public_env", () => ({ profile: "production", values: site }))
      .on("get_public_env_value", (a) => site[String(a.key)] ?? null)
      .on("plugin:opener|open_url", () => null);
    const root = await openSettings(b);
    expect(root.querySelector("#env-profile")!.textContent).toContain("production");
    root.querySelector<HTMLButtonElement>("#product-site")!.click();
    await settle();
    expect(b.named("get_public_env_value").map((c) => c.args)).toEqual([{ key }]);
    expect(b.named("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url }]);
  });
});
