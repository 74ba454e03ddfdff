// The workspace selector: the known workspaces, create or open one by its
// folder, rename, archive and reopen.
import type { WorkspaceRecord } from "../generated/bindings";
import { t } from "../i18n/texts";
import { ask, h, mount } from "../view";
import { startPage, type Page } from "./common";
import { loadArchived, rememberArchived, forgetArchived, type ArchivedWorkspace } from "./archive";

const root = document.getElementById("root")!;
let page: Page;
let workspaces: WorkspaceRecord[] = [];
let archived: ArchivedWorkspace[] = [];
let busy = false;
const folder = h("input", { type: "text", id: "folder", autocomplete: "off", spellcheck: false });
const name = h("input", { type: "text", id: "name", autocomplete: "off" });

async function refresh(): Promise<void> {
  try {
    workspaces = await page.client.invoke("list_workspaces");
    workspaces.sort((a, b) => b.updatedAt - a.updatedAt);
    archived = loadArchived().filter((a) => !workspaces.some((w) => w.localPath === a.localPath));
  } catch (e) {
    page.fail(e);
  }
  render();
}

async function run(work: () => Promise<void>): Promise<void> {
  if (busy) return;
  busy = true;
  page.status.show(t("common.loading"));
  render();
  try {
    await work();
    page.status.clear();
  } catch (e) {
    page.fail(e);
  } finally {
    busy = false;
    render();
  }
}

async function enter(ws: WorkspaceRecord): Promise<void> {
  await page.client.invoke("activate_workspace", { workspaceId: ws.id });
  forgetArchived(ws.localPath);
  await page.client.invoke("complete_workspace_selection", { workspaceId: ws.id, openFirstMedia: false });
}

function folderText(): string | null {
  const v = folder.value.trim();
  if (!v) {
    page.status.show(t("selector.folderRequired"), "error");
    folder.focus();
    return null;
  }
  return v;
}

const create = () => {
  const parentPath = folderText();
  if (!parentPath) return;
  const wanted = name.value.trim() || parentPath.split("/").filter(Boolean).pop() || parentPath;
  void run(async () => {
    const r = await page.client.invoke("create_workspace", { name: wanted, parentPath });
    await enter(r.workspace);
  });
};

const openFolder = () => {
  const localPath = folderText();
  if (!localPath) return;
  void run(async () => enter(await page.client.invoke("open_workspace", { localPath })));
};

// The system's folder chooser where the shell offers one; otherwise the
// path is typed into the field.
async function browse(): Promise<void> {
  try {
    const chosen = (await (globalThis as { __BRELVO__?: { invoke(c: string, a: unknown): Promise<unknown> } }).__BRELVO__?.invoke(
      "plugin:dialog|open",
      { options: { directory: true, multiple: false, title: t("selector.folder") } },
    )) as string | null | undefined;
    if (typeof chosen === "string") folder.value = chosen;
  } catch {
    folder.focus();
  }
}

async function rename(ws: WorkspaceRecord): Promise<void> {
  const next = await ask(t("selector.renamePrompt"), { input: true, value: ws.name, ok: t("common.ok"), cancel: t("common.cancel") });
  if (next === null || !next.trim() || next.trim() === ws.name) return;
  await run(async () => {
    await page.client.invoke("rename_workspace", { workspaceId: ws.id, nextName: next.trim() });
  });
  await refresh();
}

async function archive(ws: WorkspaceRecord): Promise<void> {
  const yes = await ask(t("selector.archiveConfirm", { name: ws.name }), { ok: t("selector.archive"), cancel: t("common.cancel") });
  if (yes === null) return;
  await run(async () => {
    await page.client.invoke("delete_workspace", { workspaceId: ws.id });
    rememberArchived({ name: ws.name, localPath: ws.localPath });
  });
  await refresh();
}

function row(ws: WorkspaceRecord) {
  return h(
    "li",
    { class: "workspace", "data-id": ws.id },
    h(
      "button",
      { class: "workspace-open", title: ws.localPath, disabled: busy, on: { click: () => void run(() => enter(ws)) } },
      h("span", { class: "ws-name" }, ws.name),
      h("span", { class: "ws-path" }, ws.localPath),
    ),
    h("button", { class: "small", disabled: busy, on: { click: () => void rename(ws) } }, t("selector.rename")),
    h("button", { class: "small", disabled: busy, on: { click: () => void archive(ws) } }, t("selector.archive")),
  );
}

function render(): void {
  folder.placeholder = t("selector.folderPlaceholder");
  name.placeholder = t("selector.namePlaceholder");
  mount(
    root,
    h(
      "main",
      { class: "selector" },
      h("h1", null, t("selector.title")),
      h("p", { class: "muted" }, t("selector.subtitle")),
      h(
        "form",
        { class: "selector-form", on: { submit: (e: Event) => { e.preventDefault(); create(); } } },
        h("label", { for: "folder" }, t("selector.folder")),
        h("div", { class: "row" }, folder, h("button", { type: "button", on: { click: () => void browse() } }, t("selector.browse"))),
        h("label", { for: "name" }, t("selector.name")),
        name,
        h(
          "div",
          { class: "row buttons" },
          h("button", { type: "submit", class: "primary", id: "create", disabled: busy }, t("selector.create")),
          h("button", { type: "button", id: "open-folder", disabled: busy, on: { click: openFolder } }, t("selector.openFolder")),
        ),
      ),
      page.status.el,
      h("h2", null, t("selector.recent")),
      workspaces.length === 0 ? h("p", { class: "muted" }, t("selector.none")) : h("ul", { class: "workspaces" }, workspaces.map(row)),
      archived.length === 0
        ? null
        : [
            h("h2", null, t("selector.archived")),
            h(
              "ul",
              { class: "workspaces archived" },
              archived.map((a) =>
                h(
                  "li",
                  { class: "workspace" },
                  h("span", { class: "workspace-open" }, h("span", { class: "ws-name" }, a.name), h("span", { class: "ws-path" }, a.localPath)),
                  h(
                    "button",
                    { class: "small", disabled: busy, on: { click: () => void run(async () => enter(await page.client.invoke("open_workspace", { localPath: a.localPath }))) } },
                    t("selector.reopen"),
                  ),
                ),
              ),
            ),
          ],
    ),
  );
}

void (async () => {
  page = await startPage(render);
  render();
  await refresh();
  folder.focus();
})();
