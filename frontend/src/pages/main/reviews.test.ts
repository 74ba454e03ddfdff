// The AI reviews of the shown transcript: duplicate takes and highlights.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fake-bridge";
import { button, pageHooks } from "../../test/pages";
import { editor, record } from "../../test/editor-page";

pageHooks();

describe("transcript editor", () => {
  it("reviews the AI's duplicate takes: applied as deletion marks of the named segments, or dismissed", async () => {
    const { b, root, args } = await editor();
    button(root, "AI duplicate takes").click();
    await settle();
    const request = b.named("identify_duplicate_segments")[0].args as { request: { segments: { text: string }[]; useCustomLlmEndpoint: boolean } };
    expect(request.request.segments.map((s) => s.text)).toEqual(["hello big world", "again"]);
    expect(request.request.useCustomLlmEndpoint).toBe(true);
    const panel = root.querySelector("#duplicate-review")!;
    expect(panel.textContent).toContain("cutting 1 passages");
    root.querySelector<HTMLButtonElement>("#duplicate-apply")!.click();
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted").at(-1)!.args).toEqual({ ...args, ranges: [{ segmentId: 2, startOffset: 0, endOffset: 5, text: "again" }] });
    expect(root.querySelector("#duplicate-review")).toBeNull();
    button(root, "AI duplicate takes").click();
    await settle();
    const marks = b.named("mark_transcript_text_ranges_deleted").length;
    root.querySelector<HTMLButtonElement>("#duplicate-dismiss")!.click();
    await settle();
    expect(b.named("mark_transcript_text_ranges_deleted").length).toBe(marks);
    expect(root.querySelector("#duplicate-review")).toBeNull();
  });

  it("lists the AI's highlights after their task: one applied as highlighted text, one dismissed; an agent's result applied", async () => {
    const { b, root, args } = await editor();
    const hl = (id: number, startMs: number, endMs: number, title: string) => ({ id, startMs, endMs, score: 0.8, highlightType: "quote", title, reason: "llm_highlight", contentScore: null, emotionScore: null, audioScore: null, visualScore: null, noveltyScore: null, contextScore: null, socialScore: null, reactionScore: null, source: "llm" });
    let stored = [hl(7, 0, 2000, "hello big world"), hl(8, 3000, 3400, "again")];
    b.on("list_workspace_video_highlights", () => stored)
      .on("enqueue_ai_highlight_detection_task", () => "12")
      .on("mark_transcript_text_ranges_highlighted", () => record())
      .on("delete_workspace_video_highlights", (a) => ((stored = stored.filter((x) => !(a.highlightIds as number[]).includes(x.id))), 1))
      .on("prepare_agent_highlights", () => "/media/interviews/.brelvo/agent_bridge/1-2.json")
      .on("read_agent_highlights", () => '{"session_id":"1-2","highlight_result":[]}')
      .on("apply_agent_highlights", () => 0)
      .on("cancel_agent_highlights", () => null);
    root.querySelector<HTMLInputElement>("#ai-highlight-rules")!.value = "jokes";
    button(root, "Find highlights").click();
    await settle();
    expect(b.named("enqueue_ai_highlight_detection_task")[0].args).toEqual({ ...args, authToken: "", customHighlightRules: "jokes" });
    b.fire("task-execution-completed", { taskId: "12", taskType: "ai_highlight_detection", workspaceId: 4, mediaFilePath: args.mediaFilePath, relativePath: null, outcome: null });
    await settle();
    expect(b.named("list_workspace_video_highlights").at(-1)!.args).toEqual({ workspaceId: 4, relativePath: "a.mp4" });
    const rows = [...root.querySelectorAll<HTMLElement>("#ai-highlight-list .ai-highlight")];
    expect(rows.map((r) => r.querySelector(".ai-highlight-title")!.textContent)).toEqual(["hello big world", "again"]);
    rows[0].querySelector<HTMLButtonElement>(".highlight-apply")!.click();
    await settle();
    expect(b.named("mark_transcript_text_ranges_highlighted")[0].args).toEqual({ ...args, ranges: [{ segmentId: 1, startOffset: 0, endOffset: 15, text: "hello big world" }] });
    expect(root.querySelector("[data-highlight='7']")!.classList.contains("applied")).toBe(true);
    root.querySelector<HTMLButtonElement>("[data-highlight='8'] .highlight-dismiss")!.click();
    await settle();
    expect(b.named("delete_workspace_video_highlights")[0].args).toEqual({ workspaceId: 4, relativePath: "a.mp4", highlightIds: [8] });
    expect(root.querySelector("[data-highlight='8']")).toBeNull();
    // The agent's road: the bridge file's path is shown and its text applied.
    button(root, "Hand the highlights to an AI agent").click();
    await settle();
    expect(root.querySelector("#agent-highlights-path")!.textContent).toBe("/media/interviews/.brelvo/agent_bridge/1-2.json");
    root.querySelector<HTMLButtonElement>("#agent-highlights-apply")!.click();
    await settle();
    expect(b.named("apply_agent_highlights")[0].args).toEqual({ filePath: "/media/interviews/.brelvo/agent_bridge/1-2.json", resultContent: '{"session_id":"1-2","highlight_result":[]}' });
    // Duplicate takes by the same road: the ranges come back as marks, and the
    // transcript is read again.
    b.on("prepare_agent_duplicates", () => "/media/interviews/.brelvo/agent_bridge/1-3.json").on("apply_agent_duplicates", () => 1);
    const reads = b.named("get_media_transcript").length;
    button(root, "Hand the duplicate takes to an AI agent").click();
    await settle();
    expect(b.named("prepare_agent_duplicates")[0].args).toEqual({ ...args, customRules: "jokes" });
    root.querySelector<HTMLButtonElement>("#agent-highlights-apply")!.click();
    await settle();
    expect(b.named("apply_agent_duplicates")[0].args).toEqual({ filePath: "/media/interviews/.brelvo/agent_bridge/1-3.json", resultContent: '{"session_id":"1-2","highlight_result":[]}' });
    expect(b.named("get_media_transcript").length).toBe(reads + 1);
  });
});
