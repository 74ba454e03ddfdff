import { describe, expect, it } from "vitest";
import en from "../../../lib/locales/messages/en.json";
import zh from "../../../lib/locales/messages/zh.json";
import { localizeError, message, normalizeLanguage } from "./catalogue";
import { errorMessage, statusText, t } from "./texts";

describe("error messages in the user's language", () => {
  it.each([
    ["a filled English message becomes the Chinese one with the same values", "Workspace data directory /m/a is not writable: Permission denied", "zh", "工作区数据目录 /m/a 不可写：Permission denied"],
    ["a catalogue key is translated", "common.cancel", "zh", "取消"],
    ["a catalogue key in English", "common.cancel", "en", "Cancel"],
    ["English text stays in English", "Workspace data directory /m/a is not writable: x", "en", "Workspace data directory /m/a is not writable: x"],
    ["text the catalogue does not know is shown as it came", "Workspace 9 not found", "zh", "Workspace 9 not found"],
    ["a Chinese message in the English interface becomes English", "音频文件不存在：/m/a.wav", "en", "Audio file does not exist: /m/a.wav"],
    ["a message inside a message is translated too", "远程转录失败：音频文件不存在：/x", "en", "Remote transcription failed: Audio file does not exist: /x"],
    ["unknown Chinese text stays as it came", "出错了", "en", "出错了"],
  ] as const)("%s", (_, text, lang, want) => {
    expect(localizeError(text, lang)).toBe(want);
  });

  it("both catalogues have the same keys and placeholders", () => {
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
    const names = (s: string) => [...s.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
    for (const [k, v] of Object.entries(en)) expect(names((zh as Record<string, string>)[k]), k).toEqual(names(v));
  });

  it("fixed native texts outside the catalogue are shown in the user's language", () => {
    expect(errorMessage("Subtitle text encoder is not available", "zh")).toBe("字幕文本编码器不可用");
    expect(errorMessage("Subtitle text encoder is not available", "en")).toBe("Subtitle text encoder is not available");
    expect(errorMessage("Workspace data directory /m/a is not writable: x", "zh")).toBe("工作区数据目录 /m/a 不可写：x");
  });

  it("a missing key comes back as the key", () => {
    expect(message("no.such.key", "zh")).toBe("no.such.key");
  });

  it("picks the language from a tag", () => {
    expect(normalizeLanguage("zh-CN")).toBe("zh");
    expect(normalizeLanguage("en-GB")).toBe("en");
    expect(normalizeLanguage(null)).toBe("en");
    expect(normalizeLanguage("de")).toBe("en");
  });

  it("the page texts fill their values in both languages", () => {
    expect(t("main.matches", { count: 3 }, "en")).toBe("3 matches");
    expect(t("main.matches", { count: 3 }, "zh")).toBe("3 个匹配");
    expect(statusText("Running", "zh")).toBe("进行中");
    expect(statusText("strange", "zh")).toBe("strange");
  });
});
