// The workspace selector against a stand-in shell: what the user sees and
// which commands their actions send.
import { describe, expect, it } from "vitest";
import { FakeBridge, settle } from "../test/fake-bridge";
import { answerDialog, button, openPage, pageHooks, prefs, ws } from "../test/pages";

pageHooks();

describe("workspace selector", () => {
  it("lists the workspaces and creates one from a folder", async () => {
    const b = new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => [ws],
      create_workspace: (a) => ({ workspace: { ...ws, id: 5, name: a.name, localPath: a.parentPath }, openedExisting: false }),
      activate_workspace: (a) => ({ ...ws, id: a.workspaceId }),
      complete_workspace_selection: () => null,
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    expect(root.querySelector(".ws-name")!.textContent).toBe("Interviews");
    root.querySelector<HTMLInputElement>("#folder")!.value = "/media/new-shoot";
    button(root, "Create workspace").click();
    await settle();
    expect(b.named("create_workspace")[0].args).toEqual({ name: "new-shoot", parentPath: "/media/new-shoot" });
    expect(b.named("activate_workspace")[0].args).toEqual({ workspaceId: 5 });
    expect(b.named("complete_workspace_selection")[0].args).toEqual({ workspaceId: 5, openFirstMedia: false });
  });

  it("fills the folder from the system's folder chooser", async () => {
    const b = new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => [],
      "plugin:dialog|open": () => "/media/chosen",
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    button(root, "Browse…").click();
    await settle();
    expect(b.named("plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false, title: "Folder" } });
    expect(root.querySelector<HTMLInputElement>("#folder")!.value).toBe("/media/chosen");
  });

  it("shows a command's error in Chinese", async () => {
    const b = new FakeBridge({
      load_preferences: () => prefs("zh"),
      list_workspaces: () => [],
      open_workspace: () => {
        throw "Workspace data directory /ro is not writable: Permission denied";
      },
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    expect(root.querySelector("h1")!.textContent).toBe("选择工作区");
    root.querySelector<HTMLInputElement>("#folder")!.value = "/ro";
    button(root, "打开文件夹").click();
    await settle();
    expect(root.querySelector(".status.error")!.textContent).toBe("工作区数据目录 /ro 不可写：Permission denied");
  });

  it("asks before archiving, then offers to reopen", async () => {
    let list = [ws];
    const b = new FakeBridge({
      load_preferences: () => prefs("en"),
      list_workspaces: () => list,
      delete_workspace: () => {
        list = [];
        return null;
      },
      open_workspace: () => ws,
      activate_workspace: () => ws,
      complete_workspace_selection: () => null,
    }, "workspace-selector");
    const root = await openPage("./selector", b);
    button(root, "Archive").click();
    await settle();
    expect(b.named("delete_workspace")).toHaveLength(0);
    await answerDialog();
    expect(b.named("delete_workspace")[0].args).toEqual({ workspaceId: 4 });
    button(root, "Reopen").click();
    await settle();
    expect(b.named("open_workspace")[0].args).toEqual({ localPath: "/media/interviews" });
    expect(b.named("complete_workspace_selection")).toHaveLength(1);
  });
});
