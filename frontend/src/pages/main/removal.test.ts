// Smart removal from the editor: its form, the run and what it marked.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { button, pageHooks } from "../../test/pages";
import { deletedTexts, editor, store } from "../../test/editor-page";

pageHooks();

describe("transcript editor", () => {
  it("opens smart removal's form with the stored thresholds, runs what is chosen and lists what it marked", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    button(root, "Smart removal").click();
    await settle();
    const form = root.querySelector<HTMLFormElement>("#removal-form")!;
    // The settings' defaults: pauses of 800 ms, the filler words, retakes of two characters.
    expect(root.querySelector<HTMLInputElement>("#removal-pause-ms")!.value).toBe("800");
    expect(root.querySelector<HTMLInputElement>("#removal-words")!.value).toMatch(/^嗯, 啊, .*, um, uh/);
    expect(root.querySelector<HTMLInputElement>("#removal-min-length")!.value).toBe("2");
    expect(b.named("smart_remove_transcript_words")).toHaveLength(0);
    // Pauses not wanted, and a longer threshold: stored whole, then the run.
    root.querySelector<HTMLInputElement>("#removal-pauses")!.checked = false;
    root.querySelector<HTMLInputElement>("#removal-pause-ms")!.value = "1200";
    root.querySelector<HTMLInputElement>("#removal-words")!.value = "big, um, UM";
    form.requestSubmit();
    await settle();
    expect(st.settings()).toEqual({
      pause: { minDurationMs: 1200, prefixPaddingMs: 0, suffixPaddingMs: 0 },
      filler: { words: ["big", "um"], prefixOffset: 0, suffixOffset: 0 },
      duplicate: { minLength: 2, maxFrequency: 6, prefixOffset: 0, suffixOffset: 0 },
    });
    expect(b.named("smart_remove_transcript_words")[0].args).toEqual(args);
    // The pause it marked is taken back at once; the filler stays, listed.
    expect(b.named("unmark_transcript_gaps_deleted")[0].args).toEqual({ ...args, gapKeys: ["1-2"] });
    expect(st.gaps()).toEqual([]);
    const panel = root.querySelector("#removal-preview")!;
    expect(panel.textContent).toContain("marked 1 passages and pauses");
    expect([...panel.querySelectorAll("li")].map((l) => l.textContent)).toEqual(["big"]);
    // Its own undo puts the filler back.
    root.querySelector<HTMLButtonElement>("#removal-undo")!.click();
    await settle();
    expect(b.named("unmark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }] });
    expect(deletedTexts(st.get())).toEqual([]);
    expect(root.querySelector("#removal-preview")).toBeNull();
    // Escape closes the form without a run.
    button(root, "Smart removal").click();
    await settle();
    root.querySelector("#removal-form")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(root.querySelector("#removal-form")).toBeNull();
    expect(b.named("smart_remove_transcript_words")).toHaveLength(1);
  });
});
