// A word corrected by typing, through the store's correction road.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { key, pageHooks } from "../../test/pages";
import { correctionRoad, ctrl, editor, seg, store } from "../../test/editor-page";

pageHooks();

describe("transcript editor", () => {
  it("corrects a word by typing: stored through the correction road, the marks kept, undone and done again", async () => {
    const { b, root, args } = await editor();
    const st = store(b);
    correctionRoad(b, st);
    // 在 达芬楚 中 在 达芬楚 中: the second 达芬楚 is not unique alone.
    const parts: [string, number, number][] = [["在", 0, 100], ["达芬楚", 100, 400], ["中", 400, 500], ["在", 500, 600], ["达芬楚", 600, 900], ["中", 900, 1000]];
    st.get().segments[0] = { ...st.get().segments[0], text: parts.map((x) => x[0]).join(""), words: parts.map(([word, s, e], i) => ({ id: 10 + i, word, startMs: s, endMs: e, confidence: null })) };
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const word = (i: number) => root.querySelector<HTMLButtonElement>(`[data-key='w:1:${i}']`)!;
    const marks = () => st.get().segments[0].deletedRanges.map((r) => [r.startOffset, r.endOffset, r.text]);
    // The first 中 deleted: the correction's source text takes it along.
    word(2).click();
    key(word(2), "Delete");
    await settle();
    expect(marks()).toEqual([[4, 5, "中"]]);

    word(4).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await settle();
    const field = root.querySelector<HTMLInputElement>(".word-edit")!;
    expect(document.activeElement).toBe(field);
    expect([field.value, field.selectionStart, field.selectionEnd]).toEqual(["达芬楚", 0, 3]);
    field.value = " 达芬奇 ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    key(field, "Enter");
    await settle();
    expect(b.named("prepare_agent_correction")[0].args).toEqual({ ...args, manuscript: "" });
    const answer = JSON.parse(String(b.named("import_agent_correction")[0].args.content));
    expect([answer.session_id, answer.ai_result]).toEqual(["7", { corrections: [{ segment_id: 1, wrong: "中在达芬楚中", correct: "中在达芬奇中" }] }]);
    expect(b.named("apply_ai_correction")[0].args).toEqual({ taskId: "7", selectedKeys: ["1:0"] });
    expect(st.get().segments[0].text).toBe("在达芬楚中在达芬奇中");
    // The store stretched the 中 mark over the whole replacement; it is put back.
    expect(b.named("unmark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 4, endOffset: 10, text: "中在达芬奇中" }] });
    expect(marks()).toEqual([[4, 5, "中"]]);
    expect(word(4).textContent).toBe("达芬奇");
    expect(document.activeElement).toBe(word(4));
    expect(root.querySelector<HTMLButtonElement>("#undo")!.title).toBe("Undo: correct a word (Ctrl+Z)");

    ctrl("z");
    await settle();
    expect([st.get().segments[0].text, marks()]).toEqual(["在达芬楚中在达芬楚中", [[4, 5, "中"]]]);
    expect(JSON.parse(String(b.named("import_agent_correction").at(-1)!.args.content)).ai_result.corrections).toEqual([{ segment_id: 1, wrong: "达芬奇", correct: "达芬楚" }]);
    ctrl("z", true);
    await settle();
    expect([st.get().segments[0].text, marks()]).toEqual(["在达芬楚中在达芬奇中", [[4, 5, "中"]]]);

    // F2 opens the field too; Escape, or nothing new typed, stores nothing.
    const before = b.calls.length;
    word(0).focus();
    key(word(0), "F2");
    root.querySelector<HTMLInputElement>(".word-edit")!.value = "再";
    key(root.querySelector(".word-edit")!, "Escape");
    await settle();
    expect(root.querySelector(".word-edit")).toBeNull();
    expect(document.activeElement).toBe(word(0));
    key(word(0), "F2");
    key(root.querySelector(".word-edit")!, "Enter");
    await settle();
    expect(b.calls.slice(before).map((c) => c.cmd)).toEqual([]);
  });

  it("a correction the store refuses leaves no session or review behind and no edit to undo", async () => {
    const { b, root } = await editor();
    const st = store(b);
    correctionRoad(b, st);
    b.on("apply_ai_correction", (a) => {
      if ((a.selectedKeys as string[]).length) throw "Subtitles have changed. Run AI correction again.";
      return null;
    });
    const word = root.querySelector<HTMLButtonElement>("[data-key='w:1:2']")!; // "world"
    word.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    const field = root.querySelector<HTMLInputElement>(".word-edit")!;
    field.value = "word";
    key(field, "Enter");
    await settle();
    // The review made for it is dismissed (applied with no rows).
    expect(b.named("apply_ai_correction").map((c) => c.args.selectedKeys)).toEqual([["1:0"], []]);
    expect(root.querySelector(".status.error")!.textContent).toBe("Subtitles have changed. Run AI correction again.");
    expect(root.querySelector<HTMLButtonElement>("#undo")!.disabled).toBe(true);
    // An answer the store cannot match ends the session.
    b.on("import_agent_correction", () => {
      throw "Invalid AI correction parameters or result";
    });
    root.querySelector<HTMLElement>("[data-key='w:1:2']")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    root.querySelector<HTMLInputElement>(".word-edit")!.value = "word";
    key(root.querySelector(".word-edit")!, "Enter");
    await settle();
    expect(b.named("cancel_agent_correction").map((c) => c.args)).toEqual([{ filePath: "/data/ai-corrections/agent_bridge/7.json" }]);
    expect(st.get().segments[0].text).toBe("hello big world");
  });

  // A word typed away: segment, its words, the word emptied, what is typed
  // in its place, and the deletion it leaves.
  const typedAway: [string, string, [string, number, number][], number, string, [number, number, string]][] = [
    ["the first word", "hello big world", [["hello", 0, 400], ["big", 1400, 1600], ["world", 1600, 2000]], 0, "", [0, 5, "hello"]],
    ["a middle word", "hello big world", [["hello", 0, 400], ["big", 1400, 1600], ["world", 1600, 2000]], 1, "", [6, 9, "big"]],
    ["the last word, as blanks", "hello big world", [["hello", 0, 400], ["big", 1400, 1600], ["world", 1600, 2000]], 2, "   ", [10, 15, "world"]],
    ["the whole segment", "again", [["again", 0, 400]], 0, "", [0, 5, "again"]],
    ["a word with its comma", "well, yes", [["well,", 0, 300], ["yes", 400, 700]], 0, "", [0, 5, "well,"]],
    ["CJK without spaces", "在达芬楚中", [["在", 0, 100], ["达芬楚", 100, 400], ["中", 400, 500]], 1, "", [1, 4, "达芬楚"]],
    ["a number", "take 42 now", [["take", 0, 300], ["42", 300, 600], ["now", 600, 900]], 1, "", [5, 7, "42"]],
  ];
  it.each(typedAway)("deletes %s typed away: marked deleted, not sent as an empty correction, undone and done again", async (_, text, words, index, typed, range) => {
    const { b, root, args } = await editor();
    const st = store(b);
    correctionRoad(b, st);
    st.get().segments[0] = seg(1, text, words, "Ann");
    root.querySelector<HTMLElement>("[data-path='a.mp4']")!.click();
    key(root.querySelector("[data-path='a.mp4']")!, "Enter");
    await settle();
    const word = () => root.querySelector<HTMLButtonElement>(`[data-key='w:1:${index}']`)!;
    const marks = () => st.get().segments[0].deletedRanges.map((r) => [r.startOffset, r.endOffset, r.text]);
    word().dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    const field = root.querySelector<HTMLInputElement>(".word-edit")!;
    field.value = typed;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    key(field, "Enter");
    await settle();
    expect(b.named("prepare_agent_correction")).toEqual([]);
    expect(b.named("mark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: range[0], endOffset: range[1], text: range[2] }] });
    expect([st.get().segments[0].text, marks()]).toEqual([text, [range]]);
    expect(root.querySelector(".word-edit")).toBeNull();
    expect(word().classList.contains("deleted")).toBe(true);
    expect(document.activeElement).toBe(word());
    expect(root.querySelector<HTMLButtonElement>("#undo")!.title).toBe("Undo: delete words (Ctrl+Z)");
    ctrl("z");
    await settle();
    expect(marks()).toEqual([]);
    expect(word().classList.contains("deleted")).toBe(false);
    ctrl("z", true);
    await settle();
    expect(marks()).toEqual([range]);
  });
});
