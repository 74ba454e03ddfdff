// The "Transcribe online" form against a stand-in shell.
import { describe, expect, it } from "vitest";
import { Client } from "../client";
import { setLanguage } from "../i18n/texts";
import { FakeBridge, settle } from "../test/fake-bridge";
import type { Page } from "./common";
import { remoteTranscriptionPanel } from "./remote-transcription";

function mount(b: FakeBridge, queued: string[]) {
  const page = { client: new Client(b), status: { show: () => {} }, preferences: null, fail: () => {} } as unknown as Page;
  const run = async <T>(f: () => Promise<T>) => {
    try {
      return await f();
    } catch {
      return undefined;
    }
  };
  const el = remoteTranscriptionPanel(page, run, { workspaceId: 3, mediaFilePath: "/w/a.wav", durationMs: 2000 }, () => queued.push("queued"));
  document.body.replaceChildren(el);
  return el;
}
const q = <T extends Element>(root: ParentNode, sel: string) => root.querySelector(sel) as unknown as T;

describe("remote transcription form", () => {
  it("queues the options it read, without a token, and refuses a bad range before queueing", async () => {
    setLanguage("en");
    const b = new FakeBridge({ enqueue_remote_transcription_task: () => "7" });
    const queued: string[] = [];
    const root = mount(b, queued);
    expect(q<HTMLElement>(root, "summary").textContent).toBe("Transcribe online");

    q<HTMLInputElement>(root, "#remote-start").value = "1";
    q<HTMLButtonElement>(root, "#remote-transcribe").click();
    await settle();
    expect(b.named("enqueue_remote_transcription_task")).toHaveLength(0);
    expect(q<HTMLElement>(root, "#remote-error").hidden).toBe(false);
    expect(q<HTMLElement>(root, "#remote-error").textContent).toContain("both ends");

    q<HTMLSelectElement>(root, "#remote-language").value = "de";
    q<HTMLInputElement>(root, "#remote-end").value = "1.5";
    q<HTMLInputElement>(root, "#remote-hotwords").checked = true;
    q<HTMLButtonElement>(root, "#remote-transcribe").click();
    await settle();
    expect(b.named("enqueue_remote_transcription_task")[0].args).toEqual({
      workspaceId: 3,
      mediaFilePath: "/w/a.wav",
      options: { language: "de", maxLineLength: 20, hotwordsEnabled: true, recognizeSpeakers: false, startTime: 1, endTime: 1.5 },
      authToken: "",
    });
    expect(q<HTMLElement>(root, "#remote-error").hidden).toBe(true);
    expect(queued).toEqual(["queued"]);
  });

  it("speaks Chinese in a Chinese interface", () => {
    setLanguage("zh");
    const root = mount(new FakeBridge(), []);
    expect(q<HTMLElement>(root, "summary").textContent).toBe("在线转写");
    expect(q<HTMLSelectElement>(root, "#remote-language").value).toBe("zh");
    setLanguage("en");
  });
});
