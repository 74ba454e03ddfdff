import { describe, expect, it } from "vitest";
import { Client, CommandError, errorText } from "./client";
import { FakeBridge } from "./test/fake-bridge";

describe("Client", () => {
  it("sends the command with its camelCase argument record and gives the ok value", async () => {
    const b = new FakeBridge({ rename_workspace: (a) => ({ id: a.workspaceId, name: a.nextName }) });
    const c = new Client(b);
    const ws = await c.invoke("rename_workspace", { workspaceId: 3, nextName: "Cut" });
    expect(ws).toEqual({ id: 3, name: "Cut" });
    expect(b.calls).toEqual([{ cmd: "rename_workspace", args: { workspaceId: 3, nextName: "Cut" } }]);
  });

  it("sends an empty record for a command without arguments", async () => {
    const b = new FakeBridge({ list_workspaces: () => [] });
    await new Client(b).invoke("list_workspaces");
    expect(b.calls[0].args).toEqual({});
  });

  it("rejects with a CommandError that keeps the error value", async () => {
    const b = new FakeBridge({
      delete_workspace: () => {
        throw "Workspace 9 not found";
      },
      load_emergency_data: () => {
        throw { type: "ValidationError", message: "Invalid filename" };
      },
    });
    const c = new Client(b);
    const e1 = await c.invoke("delete_workspace", { workspaceId: 9 }).catch((e) => e);
    expect(e1).toBeInstanceOf(CommandError);
    expect(e1.message).toBe("Workspace 9 not found");
    expect(e1.command).toBe("delete_workspace");
    const e2 = await c.invoke("load_emergency_data", { filename: "../x" }).catch((e) => e);
    expect(e2.value).toEqual({ type: "ValidationError", message: "Invalid filename" });
    expect(e2.message).toBe("Invalid filename");
  });

  it("hands a listener only the events of its name", async () => {
    const b = new FakeBridge();
    const seen: unknown[] = [];
    const stop = await new Client(b).listen("task-execution-updated", (p) => seen.push(p));
    b.fire("workspace-tree-changed", { workspaceId: 1 });
    b.fire("task-execution-updated", { taskId: "7", progress: 0.5, status: "running" });
    stop();
    b.fire("task-execution-updated", { taskId: "7", progress: 1, status: "completed" });
    expect(seen).toEqual([{ taskId: "7", progress: 0.5, status: "running" }]);
  });

  it("writes error values of every shape as text", () => {
    expect(errorText("plain")).toBe("plain");
    expect(errorText({ type: "FileNotFound" })).toBe("FileNotFound");
    expect(errorText(42)).toBe("42");
  });
});
