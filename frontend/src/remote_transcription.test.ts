import { describe, expect, it } from "vitest";
import { initialRemoteLanguage, readRemoteForm, type RemoteForm } from "./remote_transcription";

const base: RemoteForm = { language: "zh", maxLineLength: "20", hotwords: true, speakers: false, start: "", end: "" };

describe("readRemoteForm", () => {
  const cases: { name: string; form: Partial<RemoteForm>; duration: number | null; want: string | [number | null, number | null] }[] = [
    { name: "whole file", form: {}, duration: 2000, want: [null, null] },
    { name: "range at the edges", form: { start: "0", end: "2" }, duration: 2000, want: [0, 2] },
    { name: "range past the end", form: { start: "0", end: "2.001" }, duration: 2000, want: "range" },
    { name: "start only", form: { start: "1" }, duration: 2000, want: "range" },
    { name: "end only", form: { end: "1" }, duration: 2000, want: "range" },
    { name: "end before start", form: { start: "1.5", end: "1" }, duration: 2000, want: "range" },
    { name: "negative start", form: { start: "-1", end: "1" }, duration: 2000, want: "range" },
    { name: "no duration", form: { start: "0", end: "1" }, duration: null, want: "range" },
    { name: "not a number", form: { start: "a", end: "1" }, duration: 2000, want: "range" },
    { name: "line 4", form: { maxLineLength: "4" }, duration: 2000, want: "lineLength" },
    { name: "line 101", form: { maxLineLength: "101" }, duration: 2000, want: "lineLength" },
    { name: "line 5", form: { maxLineLength: "5" }, duration: 2000, want: [null, null] },
    { name: "line 100", form: { maxLineLength: "100" }, duration: 2000, want: [null, null] },
    { name: "line 7.5", form: { maxLineLength: "7.5" }, duration: 2000, want: "lineLength" },
    { name: "blank language", form: { language: "  " }, duration: 2000, want: "language" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const r = readRemoteForm({ ...base, ...c.form }, c.duration);
      if (typeof c.want === "string") {
        expect(r).toEqual({ error: c.want });
      } else {
        expect("ok" in r).toBe(true);
        if ("ok" in r) {
          expect([r.ok.startTime, r.ok.endTime]).toEqual(c.want);
          expect(r.ok.hotwordsEnabled).toBe(true);
          expect(r.ok.recognizeSpeakers).toBe(false);
        }
      }
    });
  }

  it("sends the options the back end reads", () => {
    expect(readRemoteForm({ ...base, language: " en ", maxLineLength: "42", start: "1", end: "1.5" }, 2000)).toEqual({
      ok: { language: "en", maxLineLength: 42, hotwordsEnabled: true, recognizeSpeakers: false, startTime: 1, endTime: 1.5 },
    });
  });
});

describe("initialRemoteLanguage", () => {
  const cases: [string, string][] = [["zh-CN", "zh"], ["en", "en"], ["ja_JP", "ja"], ["nl", "zh"], ["", "zh"]];
  for (const [ui, want] of cases) it(ui || "blank", () => expect(initialRemoteLanguage(ui)).toBe(want));
});
