// The shots' stored understanding and the buttons that queue it, against a stand-in shell.
import { describe, expect, it } from "vitest";
import { Client } from "../client";
import type { WorkspaceVideoShot } from "../generated/bindings";
import { setLanguage } from "../i18n/texts";
import { FakeBridge, settle } from "../test/fake-bridge";
import { enqueueShotUnderstanding, shotUnderstandingButtons, shotUnderstandingView } from "./shot-understanding";

const shot = (over: Partial<WorkspaceVideoShot> = {}): WorkspaceVideoShot => ({
  id: 7, shotIndex: 0, startMs: 0, endMs: 1000, asrText: null, isHighlighted: false, segmentSource: null,
  summary: "两人交谈", scenePrimary: "meeting_room", primaryAction: "交谈", shotSize: "medium", ocrText: "",
  schemaVersion: "4.0", visualModel: "LFM2.5-VL-3B-Q4_K_M.gguf", thumbnailPath: null, faceClusterIds: [], ...over,
});

describe("shot understanding", () => {
  it("shows the stored fields in both languages and nothing before the shot was described", () => {
    setLanguage("en");
    const el = shotUnderstandingView(shot())!;
    expect(el.querySelector('[data-field="scene"]')!.textContent).toBe("Scene: meeting_room");
    expect(el.querySelector('[data-field="shot-size"]')!.textContent).toBe("Shot size: medium");
    expect(el.querySelector('[data-field="action"]')!.textContent).toBe("Action: 交谈");
    expect(el.querySelector('[data-field="ocr"]')).toBeNull();
    setLanguage("zh");
    expect(shotUnderstandingView(shot({ ocrText: "出口" }))!.querySelector('[data-field="ocr"]')!.textContent).toBe("画面文字：出口");
    expect(shotUnderstandingView(shot({ schemaVersion: null }))).toBeNull();
    setLanguage("en");
  });

  it("queues the task in the chosen mode", async () => {
    const calls: unknown[] = [];
    const b = new FakeBridge({ enqueue_shot_visual_understanding_task: (args: unknown) => (calls.push(args), "12") });
    const client = new Client(b);
    const chosen: string[] = [];
    const [light, deep] = shotUnderstandingButtons((m) => chosen.push(m));
    light.click();
    deep.click();
    expect(chosen).toEqual(["light", "deep"]);
    expect(await enqueueShotUnderstanding(client, 1, "a.mp4", "deep")).toBe("12");
    await settle();
    expect(calls).toEqual([{ workspaceId: 1, relativePath: "a.mp4", analysisMode: "deep" }]);
  });
});
