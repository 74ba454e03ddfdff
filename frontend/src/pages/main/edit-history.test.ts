// The editor's history: every kind of edit undone and done again, kept
// through a reload, and a deleted pause that a split and a merge renamed.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { answerDialog, button, file, key, openPage, pageHooks } from "../../test/pages";
import { ctrl, deletedTexts, editor, openedEditor, seg, store } from "../../test/editor-page";

pageHooks();

describe("transcript editor", () => {
  it("undoes and redoes every kind of edit, and keeps the history through a reload", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    // Read the transcript from the stateful store.
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const word = (id: number) => root.querySelector<HTMLButtonElement>(`[data-word='${id}']`)!;
    const undo = async () => (ctrl("z"), await settle());
    const redo = async () => (ctrl("z", true), await settle());

    // A deleted word.
    word(11).click();
    key(word(11), "Delete");
    await settle();
    expect(deletedTexts(st.get())).toEqual(["big"]);
    await undo();
    expect(deletedTexts(st.get())).toEqual([]);
    await redo();
    expect(deletedTexts(st.get())).toEqual(["big"]);
    // A restored word comes back deleted on undo.
    word(11).click();
    key(word(11), "r");
    await settle();
    expect(deletedTexts(st.get())).toEqual([]);
    await undo();
    expect(deletedTexts(st.get())).toEqual(["big"]);
    await undo();
    expect(deletedTexts(st.get())).toEqual([]);

    // A deleted pause.
    const pause = root.querySelector<HTMLButtonElement>(".gap[data-gap='1-2']")!;
    pause.focus();
    key(pause, "Delete");
    await settle();
    expect(st.gaps()).toEqual(["1-2"]);
    await undo();
    expect(st.gaps()).toEqual([]);
    await redo();
    expect(st.gaps()).toEqual(["1-2"]);
    await undo();

    // A split, taken back by a merge; done again it names a new segment,
    // which the next undo merges.
    word(10).focus();
    key(word(10), "s");
    await settle();
    expect(st.get().segments.map((x) => x.id)).toEqual([1, 100, 2]);
    await undo();
    expect(b.named("merge_transcript_segments").at(-1)!.args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 100 });
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world", "again"]);
    await redo();
    expect(st.get().segments.map((x) => x.id)).toEqual([1, 101, 2]);
    await undo();
    expect(b.named("merge_transcript_segments").at(-1)!.args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 101 });

    // A merge, taken back by a split after the left segment's last word, the
    // right one's marks restored.
    word(20).click();
    key(word(20), "Delete");
    await settle();
    button(root, "Merge with next").click();
    await settle();
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world again"]);
    await undo();
    expect(b.named("split_transcript_segment_at_word").at(-1)!.args).toEqual({ ...args, wordId: 12 });
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world", "again"]);
    expect(st.get().segments[1].deletedRanges.map((r) => r.text)).toEqual(["again"]);
    await redo();
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world again"]);
    await undo();
    await undo(); // and the deleted "again"
    expect(deletedTexts(st.get())).toEqual([]);

    // A speaker change goes back to the one before (none).
    const right = st.get().segments[1].id;
    button(root, "No speaker").click();
    await settle();
    document.querySelector<HTMLButtonElement>(".speaker-menu [data-speaker='Ann']")!.click();
    await settle();
    expect(st.get().segments[1].speakerName).toBe("Ann");
    await undo();
    expect(b.named("assign_transcript_segment_speaker").at(-1)!.args).toEqual({ ...args, segmentId: right, speakerName: "", setByHand: false });
    expect(st.get().segments[1].speakerName).toBeNull();
    await redo();
    expect(st.get().segments[1].speakerName).toBe("Ann");

    // Smart removal, with its pause, taken back as one edit.
    button(root, "Smart removal").click();
    await settle();
    root.querySelector<HTMLFormElement>("#removal-form")!.requestSubmit();
    await settle();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([["big"], ["1-2"]]);
    await undo();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([[], []]);

    // The buttons say what they undo and redo.
    expect(root.querySelector<HTMLButtonElement>("#undo")!.title).toBe("Undo: change the speaker (Ctrl+Z)");
    expect(root.querySelector<HTMLButtonElement>("#redo")!.title).toBe("Redo: smart removal (Ctrl+Shift+Z)");

    // A reload of the page keeps the history of the window.
    const again = await openPage("./main", b);
    again.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    await settle();
    again.querySelector<HTMLButtonElement>("#redo")!.click();
    await settle();
    expect([deletedTexts(st.get()), st.gaps()]).toEqual([["big"], ["1-2"]]);
    again.querySelector<HTMLButtonElement>("#undo")!.click();
    await settle();
    again.querySelector<HTMLButtonElement>("#undo")!.click();
    await settle();
    expect(st.get().segments[1].speakerName).toBeNull();
  });

  it("shows a deleted pause as deleted after a split and a merge renamed its key", async () => {
    const { b, root } = await editor();
    const st = store(b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const gap = (k: string) => root.querySelector<HTMLButtonElement>(`.gap[data-gap='${k}']`);
    for (const k of ["1:10", "1-2"]) {
      gap(k)!.focus();
      key(gap(k)!, "Delete");
      await settle();
    }
    expect(st.gaps()).toEqual(["1:10", "1-2"]);
    // Split after "hello": the pause after it now lies between the halves,
    // the one after the segment follows the right half.
    const hello = root.querySelector<HTMLButtonElement>("[data-word='10']")!;
    hello.focus();
    key(hello, "s");
    await settle();
    expect(st.gaps()).toEqual(["1-100", "100-2"]);
    expect(gap("1-100")!.classList.contains("deleted")).toBe(true);
    expect(gap("100-2")!.classList.contains("deleted")).toBe(true);
    // Merged back, both are where they were, still deleted.
    button(root, "Merge with next").click();
    await settle();
    expect(st.gaps()).toEqual(["1:10", "1-2"]);
    expect(gap("1:10")!.classList.contains("deleted")).toBe(true);
    expect(gap("1-2")!.classList.contains("deleted")).toBe(true);
  });

  // A transcription run again stores the same transcript with segments of
  // new ids (the user's marks carried over to them): the steps kept before
  // name segments that are gone, and would do nothing while reading as
  // undone. The history goes, in the window and in the emergency copy.
  describe("after a transcription stored the transcript anew", () => {
    async function editedThenTranscribedAgain() {
      const { b, root, args, st } = await openedEditor();
      let copy: unknown = null;
      b.on("save_emergency_data", (a) => ((copy = a.data), null));
      const big = () => root.querySelector<HTMLButtonElement>("[data-word='11']")!;
      big().click();
      key(big(), "Delete");
      await settle();
      expect(root.querySelector<HTMLButtonElement>("#undo")!.disabled).toBe(false);
      const kept = copy;
      const tr = st.get();
      tr.segments = [seg(7, "hello big world", [["hello", 0, 400], ["big", 1400, 1600], ["world", 1600, 2000]]), seg(8, "again", [["again", 3000, 3400]])];
      tr.segments[0].deletedRanges = [{ id: 9, segmentId: 7, startOffset: 6, endOffset: 9, text: "big", removalType: "manual" }];
      return { b, root, args, st, kept: () => kept, copy: () => copy };
    }

    it("drops the history of the shown transcript when its transcription task ends", async () => {
      const { b, root, args, st, copy } = await editedThenTranscribedAgain();
      b.fire("task-execution-completed", { taskId: "5", taskType: "local_transcription", workspaceId: 4, mediaFilePath: args.mediaFilePath, relativePath: null, outcome: null });
      await settle();
      const unmarks = b.named("unmark_transcript_text_ranges_deleted").length;
      ctrl("z");
      await settle();
      expect(b.named("unmark_transcript_text_ranges_deleted").length).toBe(unmarks);
      expect(root.querySelector<HTMLButtonElement>("#undo")!.disabled).toBe(true);
      expect(deletedTexts(st.get())).toEqual(["big"]);
      expect((copy() as { session: unknown }).session).toBeNull();
      // Nor does a reload of the page bring it back.
      const again = await openPage("./main", b);
      again.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
      await settle();
      expect(again.querySelector<HTMLButtonElement>("#undo")!.disabled).toBe(true);
    });

    it("does not restore the emergency copy a killed window left", async () => {
      const { b, kept } = await editedThenTranscribedAgain();
      expect((kept() as { session: unknown }).session).not.toBeNull();
      // The next start: a new window, offered the copy.
      sessionStorage.clear();
      b.on("load_emergency_data", () => kept()).on("cleanup_old_recovery_files", () => 0);
      const root = await openPage("./main", b);
      await answerDialog();
      await settle();
      expect(root.textContent).toContain("The transcript of a.mp4 changed since; its editing history could not be restored.");
      expect(root.querySelector<HTMLButtonElement>("#undo")!.disabled).toBe(true);
    });
  });

  // The record and the transcript go with a renamed file: the editor keeps
  // editing it at its new path, and its history still undoes what was done
  // before the rename.
  it("keeps editing a renamed file and undoing what was done before the rename", async () => {
    const { b, root, args, st } = await openedEditor();
    const word = (id: number) => root.querySelector<HTMLButtonElement>(`[data-word='${id}']`)!;
    word(11).click();
    key(word(11), "Delete");
    await settle();
    const renamed = { rootName: "interviews", rootPath: "/media/interviews", generatedAt: 0, nodes: [file("b.mp4")] };
    b.on("rename_workspace_tree_entry", () => renamed).on("list_workspace_tree", () => renamed);
    const entry = root.querySelector<HTMLElement>("[data-path='a.mp4']")!;
    entry.focus();
    key(entry, "F2");
    await settle();
    await answerDialog("b.mp4");
    await settle();
    const at = { ...args, mediaFilePath: "/media/interviews/b.mp4" };
    word(12).click();
    key(word(12), "Delete");
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...at, ranges: [{ segmentId: 1, startOffset: 10, endOffset: 15, text: "world" }] });
    expect(deletedTexts(st.get())).toEqual(["big", "world"]);
    ctrl("z");
    await settle();
    ctrl("z");
    await settle();
    expect(b.named("unmark_transcript_text_ranges_deleted").map((c) => c.args.mediaFilePath)).toEqual([at.mediaFilePath, at.mediaFilePath]);
    expect(deletedTexts(st.get())).toEqual([]);
  });

  it("applies every undo and redo pressed while the step before is still with the store, in order", async () => {
    const { b, root } = await editor();
    const st = store(b);
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const word = (id: number) => root.querySelector<HTMLButtonElement>(`[data-word='${id}']`)!;
    // Two edits: "big", then "world", each deleted on its own.
    for (const id of [11, 12]) {
      word(id).click();
      key(word(id), "Delete");
      await settle();
    }
    expect(deletedTexts(st.get())).toEqual(["big", "world"]);
    // The store holds its answers to the undos until released, as a busy
    // shell does; the keys are pressed meanwhile, before anything is drawn.
    const unmark = b.named("unmark_transcript_text_ranges_deleted").length;
    const held: (() => void)[] = [];
    const unmarkNow = b.handler("unmark_transcript_text_ranges_deleted");
    const markNow = b.handler("mark_transcript_text_ranges_deleted");
    const hold = (now: (a: Record<string, unknown>) => unknown) => (a: Record<string, unknown>) => new Promise((r) => held.push(() => r(now(a))));
    b.on("unmark_transcript_text_ranges_deleted", hold(unmarkNow)).on("mark_transcript_text_ranges_deleted", hold(markNow));
    const release = async () => {
      while (held.length) {
        held.shift()!();
        await settle();
      }
    };
    ctrl("z");
    ctrl("z");
    ctrl("z", true);
    await settle();
    // One step at a time: the second undo waits for the first.
    expect(b.named("unmark_transcript_text_ranges_deleted").length).toBe(unmark + 1);
    await release();
    // Both undone in order ("world" first), then "big" done again.
    const undone = b.named("unmark_transcript_text_ranges_deleted").slice(unmark).map((c) => (c.args.ranges as { text: string }[]).map((r) => r.text));
    expect(undone).toEqual([["world"], ["big"]]);
    expect(deletedTexts(st.get())).toEqual(["big"]);
    expect(root.querySelector<HTMLButtonElement>("#redo")!.disabled).toBe(false);
    expect(word(11).classList.contains("deleted")).toBe(true);
    expect(word(12).classList.contains("deleted")).toBe(false);
  });

  it("undoes an edit whose answer the page has not drawn yet when the undo is pressed", async () => {
    const { b, root } = await editor();
    const st = store(b);
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    // The store merges at once but its answer reaches the page only when
    // released: the undo is pressed in between, as on a loaded machine.
    let release = () => {};
    const mergeNow = b.handler("merge_transcript_segments");
    b.on("merge_transcript_segments", (a) => {
      const answer = mergeNow(a);
      return new Promise((r) => (release = () => r(answer)));
    });
    root.querySelector<HTMLButtonElement>("[data-key='m:1']")!.click();
    await settle();
    expect(st.get().segments).toHaveLength(1);
    ctrl("z");
    await settle();
    release();
    await settle();
    await settle();
    expect(st.get().segments.map((x) => x.text)).toEqual(["hello big world", "again"]);
    expect(root.querySelector<HTMLButtonElement>("#redo")!.disabled).toBe(false);
  });

  it("gives a recognition's speakers back as the run had set them, not as a person's choice", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    // An earlier run labelled the first segment "Ann"; this one says "Bob".
    const first = st.get().segments[0];
    first.speakerName = "Ann";
    first.speakerSetByHand = false;
    const before = structuredClone(st.get());
    const after = structuredClone(before);
    after.segments[0].speakerName = "Bob";
    // The page's own instance of the module, as the page loaded it.
    const { recordSpeakers } = await import("./edit-history");
    recordSpeakers("editor.edit.recognition", before, after);
    const assigned = () => b.named("assign_transcript_segment_speaker").at(-1)!.args;
    ctrl("z");
    await settle();
    expect(assigned()).toEqual({ ...args, segmentId: first.id, speakerName: "Ann", setByHand: false });
    expect(st.get().segments[0].speakerSetByHand).toBe(false);
    ctrl("z", true);
    await settle();
    expect(assigned()).toEqual({ ...args, segmentId: first.id, speakerName: "Bob", setByHand: false });
  });
});
