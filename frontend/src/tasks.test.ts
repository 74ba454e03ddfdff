import { describe, expect, it } from "vitest";
import type { TaskExecutionListItem } from "./generated/bindings";
import { diffTasks, summarizeTask } from "./tasks";

function task(over: Partial<TaskExecutionListItem>): TaskExecutionListItem {
  return { id: "1", projectSpaceId: 4, taskType: "workspace_index", status: "completed", engineName: null, parametersJson: null, resultJson: null, errorMessage: null, progress: 1, queuedAt: null, startedAt: null, completedAt: null, createdAt: 0, updatedAt: 0, ...over };
}

describe("task rows", () => {
  it.each([
    ["an index of one file names it", task({ parametersJson: '{"workspaceId":4,"relativePath":"clips/a.mp4","lightweight":true}' }), { target: "clips/a.mp4", state: "completed", error: null, failedCount: 0, skipped: [] }],
    ["a transcription names its file relative to the workspace", task({ taskType: "local_transcription", status: "running", parametersJson: '{"mediaFilePath":"/media/ws/b.wav"}' }), { target: "b.wav", state: "running", error: null, failedCount: 0, skipped: [] }],
    ["a file outside the workspace keeps its full path", task({ parametersJson: '{"mediaFilePath":"/elsewhere/c.wav"}' }), { target: "/elsewhere/c.wav", state: "completed", error: null, failedCount: 0, skipped: [] }],
    ["an index of the whole workspace names no file", task({ parametersJson: '{"workspaceId":4,"relativePath":null}' }), { target: null, state: "completed", error: null, failedCount: 0, skipped: [] }],
    ["a completed task whose result holds failures is failed", task({ resultJson: '{"failedCount":2,"indexedCount":3,"relativePath":null}' }), { target: null, state: "failed", error: null, failedCount: 2, skipped: [] }],
    ["the first failure's message is the error", task({ resultJson: '{"failures":[{"filePath":"x","message":"bad header"}]}' }), { target: null, state: "failed", error: "bad header", failedCount: 1, skipped: [] }],
    ["a failed task keeps its own error", task({ status: "failed", errorMessage: "Audio file does not exist: /x" }), { target: null, state: "failed", error: "Audio file does not exist: /x", failedCount: 0, skipped: [] }],
    ["an export names the file of its request", task({ taskType: "clip_composition", parametersJson: '{"workspaceId":4,"request":{"mediaFilePath":"/media/ws/talk.mp4","outputFilePath":"/media/ws/talk-export.mp4"}}' }), { target: "talk.mp4", state: "completed", error: null, failedCount: 0, skipped: [] }],
    ["a completed index names the steps it skipped", task({ resultJson: '{"failedCount":0,"skippedSteps":[{"step":"emotions","state":"skipped","modelFile":"e.gguf","message":"Speaker emotions need the model e.gguf; they were skipped"}]}' }), { target: null, state: "completed", error: null, failedCount: 0, skipped: ["Speaker emotions need the model e.gguf; they were skipped"] }],
    ["texts that are not JSON are ignored", task({ parametersJson: "{", resultJson: "[1]" }), { target: null, state: "completed", error: null, failedCount: 0, skipped: [] }],
  ])("%s", (_, t, want) => {
    expect(summarizeTask(t, "/media/ws")).toEqual(want);
  });

  it("finds the changed, new and gone rows", () => {
    const a = task({ id: "a", progress: 0.2, status: "running" });
    const b = task({ id: "b" });
    const c = task({ id: "c" });
    const d = diffTasks([a, b], [{ ...a, progress: 0.5 }, c]);
    expect(d.changed.map((x) => x.id)).toEqual(["a"]);
    expect(d.added.map((x) => x.id)).toEqual(["c"]);
    expect(d.removed).toEqual(["b"]);
    expect(diffTasks([a], [{ ...a }]).changed).toEqual([]);
  });
});
