// The transcript as drawn: segments, pauses and the waveform, the search by
// meaning, the keyboard alone, the speaker menu, choosing by drag and by
// Shift.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { answerDialog, button, key, pageHooks } from "../../test/pages";
import { ctrl, deletedTexts, editor, pointer, record, store } from "../../test/editor-page";

pageHooks();

describe("transcript editor", () => {
  it("searches the transcript by meaning: the stored vectors, and after a split the texts as they stand", async () => {
    const { b, root, args } = await editor();
    const vectors: Record<string, number[]> = { "hello big world": [1, 0], again: [0, 1], greeting: [1, 0.1] };
    b.on("search_subtitle_segments_by_embedding", () => [{ segmentId: 2, distance: 0.1 }, { segmentId: 1, distance: 0.4 }])
      .on("vectorize_subtitle_texts", (a) => ({ modelPath: "/m/e5.gguf", dimension: 2, elapsedMs: 1, embeddings: (a.subtitleTexts as string[]).map((text) => ({ text, embedding: vectors[text] })) }));
    const find = root.querySelector<HTMLInputElement>("#transcript-find")!;
    find.value = "greeting";
    find.dispatchEvent(new Event("input"));
    root.querySelector<HTMLButtonElement>("#meaning-go")!.click();
    await settle();
    const hits = () => [...root.querySelectorAll<HTMLElement>("#meaning-hits .meaning-hit")].map((e) => e.dataset.segmentHit);
    expect(b.named("search_subtitle_segments_by_embedding").map((c) => c.args)).toEqual([{ ...args, query: "greeting", limit: 10 }]);
    expect(hits()).toEqual(["2", "1"]);
    // A split changes the texts the stored vectors were made of.
    root.querySelector<HTMLElement>("[data-word='10']")!.focus();
    key(root.querySelector<HTMLElement>("[data-word='10']")!, "s");
    await settle();
    expect(b.named("split_transcript_segment_at_word")).toHaveLength(1);
    root.querySelector<HTMLButtonElement>("#meaning-go")!.click();
    await settle();
    expect(b.named("vectorize_subtitle_texts").map((c) => c.args)).toEqual([{ subtitleTexts: ["greeting", "hello big world", "again"] }]);
    expect(b.named("search_subtitle_segments_by_embedding")).toHaveLength(1);
    expect(hits()).toEqual(["1", "2"]);
  });

  it("transcribes the shown file at once and queues the duplicate takes as a task", async () => {
    const { b, root, args } = await editor();
    b.on("transcribe_media_file", () => record()).on("enqueue_ai_duplicate_detection_task", () => "task-9");
    const reads = b.named("get_media_transcript").length;
    root.querySelector<HTMLButtonElement>("#transcribe-now")!.click();
    await settle();
    expect(b.named("transcribe_media_file").map((c) => c.args)).toEqual([args]);
    expect(b.named("get_media_transcript").length).toBe(reads + 1);
    root.querySelector<HTMLButtonElement>("#ai-duplicates-task")!.click();
    await settle();
    expect(b.named("enqueue_ai_duplicate_detection_task").map((c) => c.args)).toEqual([{ ...args, authToken: "", customRules: "" }]);
  });

  it("shows segments with speakers, times, pauses and the waveform strip", async () => {
    const { root } = await editor();
    expect([...root.querySelectorAll(".segment .word")].map((w) => w.textContent)).toEqual(["hello", "big", "world", "again"]);
    expect([...root.querySelectorAll(".segment .speaker")].map((w) => w.textContent)).toEqual(["Ann", "No speaker"]);
    // Pauses of at least the removal setting's length (800 ms by default):
    // inside a segment, and between two under smart removal's key.
    expect([...root.querySelectorAll(".gap")].map((g) => (g as HTMLElement).dataset.gap)).toEqual(["1:10", "1-2"]);
    expect([...root.querySelectorAll(".gap")].map((g) => g.textContent)).toEqual(["pause 1.0 s", "pause 1.0 s"]);
    expect(root.querySelector("#waveform path")!.getAttribute("d")).toMatch(/^M0\.5 /);
  });

  it("works from the keyboard alone: move, delete a word, delete a pause, split", async () => {
    const { b, root, args } = await editor();
    const words = () => [...root.querySelectorAll<HTMLButtonElement>(".word")];
    words()[0].focus();
    key(words()[0], "ArrowRight");
    expect(document.activeElement!.classList.contains("gap")).toBe(true); // the pause after "hello"
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_gaps_deleted")[0].args).toEqual({ ...args, gapKeys: ["1:10"] });
    expect((document.activeElement as HTMLElement).dataset.gap).toBe("1:10"); // the focus stays
    key(document.activeElement!, "ArrowRight");
    words()[1].click(); // Space on a button is a click
    await settle();
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted")[0].args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }] });
    words()[0].focus();
    key(words()[0], "s"); // after "hello"
    await settle();
    expect(b.named("split_transcript_segment_at_word")[0].args).toEqual({ ...args, wordId: 10 });
    // Delete with nothing chosen takes the word with the focus; Escape goes
    // back to the files.
    words()[3].focus();
    key(words()[3], "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted")[1].args).toEqual({ ...args, ranges: [{ segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }] });
    key(document.activeElement!, "Escape");
    expect(document.activeElement!.getAttribute("data-path")).toBe("a.mp4");
  });

  it("merges with the next segment and assigns a speaker from the menu", async () => {
    const { b, root, args } = await editor();
    b.on("list_workspace_speakers", () => [{ id: 1, displayName: "Ann", segmentCount: 1 }, { id: 2, displayName: "Cleo", segmentCount: 0 }])
      .on("list_registered_speaker_profiles", () => [{ name: "Dee", samplePath: null, speakerModel: "titanet" }, { name: "Ann", samplePath: null, speakerModel: "titanet" }])
      .on("list_workspace_registered_speaker_profiles", () => [{ name: "Eve", samplePath: null, speakerModel: "titanet" }]);
    button(root, "Merge with next").click();
    await settle();
    expect(b.named("merge_transcript_segments")[0].args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 2 });
    button(root, "No speaker").click();
    await settle();
    // The workspace's speakers, the registered voices, "New speaker…", then the segment's voice actions.
    const items = () => [...document.querySelectorAll<HTMLButtonElement>(".speaker-menu .menu-item")];
    expect(items().map((i) => i.textContent)).toEqual(["Ann", "Cleo", "Dee", "Eve", "New speaker…", "Name this speaker from here on…", "Register this voice…"]);
    expect(document.activeElement).toBe(items()[0]);
    key(document.activeElement!, "ArrowDown");
    expect(document.activeElement).toBe(items()[1]);
    items()[1].click();
    await settle();
    expect(b.named("assign_transcript_segment_speaker")[0].args).toEqual({ ...args, segmentId: 2, speakerName: "Cleo" });
    expect(document.querySelector(".speaker-menu")).toBeNull();
    button(root, "No speaker").click();
    await settle();
    document.querySelector<HTMLButtonElement>(".speaker-menu [data-group='new']")!.click();
    await settle();
    await answerDialog("Bob");
    expect(b.named("assign_transcript_segment_speaker")[1].args).toEqual({ ...args, segmentId: 2, speakerName: "Bob" });
    // Escape closes the menu without a change.
    button(root, "No speaker").click();
    await settle();
    key(document.activeElement!, "Escape");
    await settle();
    expect(document.querySelector(".speaker-menu")).toBeNull();
    expect(b.named("assign_transcript_segment_speaker")).toHaveLength(2);
  });

  it("chooses a run of words and pauses by dragging across segments", async () => {
    const { b, root, args } = await editor();
    const item = (k: string) => root.querySelector<HTMLElement>(`[data-key='${k}']`)!;
    const chosen = () => [...root.querySelectorAll<HTMLElement>(".transcript .chosen")].map((e) => e.dataset.key);
    pointer("pointerdown", item("w:1:1")); // "big"
    pointer("pointermove", item("w:1:1"));
    expect(chosen()).toEqual([]); // a press alone chooses nothing yet
    for (const k of ["w:1:2", "g:1-2", "w:2:0"]) pointer("pointermove", item(k));
    pointer("pointerup", item("w:2:0"), 0);
    // The click that ends the drag chooses nothing more.
    item("w:2:0").click();
    await settle();
    expect(chosen()).toEqual(["w:1:1", "w:1:2", "g:1-2", "w:2:0"]);
    expect((document.activeElement as HTMLElement).dataset.key).toBe("w:2:0");
    // Back over the start, the run shrinks to it; a move without the button does nothing.
    pointer("pointerdown", item("w:1:2"));
    pointer("pointermove", item("w:2:0"));
    pointer("pointermove", item("w:1:2"));
    pointer("pointerup", item("w:1:2"), 0);
    expect(chosen()).toEqual(["w:1:2"]);
    pointer("pointermove", item("w:2:0"), 0);
    expect(chosen()).toEqual(["w:1:2"]);
    // Dragged again over both segments, Delete takes the run as one edit.
    pointer("pointerdown", item("w:1:1"));
    pointer("pointermove", item("w:2:0"));
    pointer("pointerup", item("w:2:0"), 0);
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted")[0].args).toEqual({
      ...args,
      ranges: [{ segmentId: 1, startOffset: 6, endOffset: 15, text: "big world" }, { segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }],
    });
    expect(b.named("mark_transcript_gaps_deleted")[0].args).toEqual({ ...args, gapKeys: ["1-2"] });
  });

  it("chooses a range with Shift-click and Shift+arrows, pauses included, and deletes it as one edit", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const item = (k: string) => root.querySelector<HTMLButtonElement>(`[data-key='${k}']`)!;
    item("w:1:0").click();
    item("w:1:2").dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true }));
    await settle();
    const chosen = () => [...root.querySelectorAll(".chosen")].map((e) => (e as HTMLElement).dataset.key);
    expect(chosen()).toEqual(["w:1:0", "g:1:10", "w:1:1", "w:1:2"]);
    // Shift+Right goes on over the pause between the segments.
    item("w:1:2").focus();
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", shiftKey: true, bubbles: true }));
    await settle();
    expect(chosen()).toEqual(["w:1:0", "g:1:10", "w:1:1", "w:1:2", "g:1-2"]);
    expect((document.activeElement as HTMLElement).dataset.key).toBe("g:1-2");
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", shiftKey: true, bubbles: true }));
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", shiftKey: true, bubbles: true }));
    await settle();
    expect(chosen()).toEqual(["w:1:0", "g:1:10", "w:1:1"]);
    key(document.activeElement!, "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 0, endOffset: 9, text: "hello big" }] });
    expect(st.gaps()).toEqual(["1:10"]);
    // Deleted words and pauses are struck and dimmed.
    expect([...root.querySelectorAll(".word.deleted, .gap.deleted")].map((e) => e.textContent)).toEqual(["hello", "pause 1.0 s", "big"]);
    ctrl("z");
    await settle();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([[], []]);
  });
});
