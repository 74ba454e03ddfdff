// The quick pane: one search field over the files of the most recent
// workspace; the arrows step through the results, Enter shows the chosen one
// in the main window, Escape hides the pane.
import type { WorkspaceRecord, WorkspaceTreeNode } from "../generated/bindings";
import { t } from "../i18n/texts";
import { h, mount } from "../view";
import { startPage, type Page } from "./common";

const root = document.getElementById("root")!;
let page: Page;
let workspace: WorkspaceRecord | null = null;
let results: WorkspaceTreeNode[] = [];
let at = 0;
let searched = false;
const field = h("input", { type: "search", id: "quick-search", autocomplete: "off", spellcheck: false });

async function chooseWorkspace(): Promise<void> {
  const list = await page.client.invoke("list_workspaces").catch((e) => (page.fail(e), []));
  list.sort((a, b) => b.updatedAt - a.updatedAt);
  workspace = list[0] ?? null;
}

async function run(): Promise<void> {
  const query = field.value.trim();
  if (!workspace) await chooseWorkspace();
  if (!workspace || !query) {
    results = [];
    searched = false;
    return render();
  }
  try {
    const r = await page.client.invoke("search_workspace_tree", { workspaceId: workspace.id, query });
    results = r.matchedIds
      .map((id) => findById(r.snapshot.nodes, id))
      .filter((n): n is WorkspaceTreeNode => n !== null && !n.isDirectory);
    at = 0;
    searched = true;
    page.status.clear();
  } catch (e) {
    page.fail(e);
  }
  render();
}

function findById(nodes: WorkspaceTreeNode[], id: string): WorkspaceTreeNode | null {
  for (const n of nodes) {
    if (n.id === id) return n;
    const inner = findById(n.children, id);
    if (inner) return inner;
  }
  return null;
}

async function openChosen(): Promise<void> {
  const node = results[at];
  if (!node || !workspace) return;
  await page.client.emit("brelvo-reveal-entry", { workspaceId: workspace.id, relativePath: node.relativePath }).catch(() => {});
  await page.client.invoke("dismiss_quick_pane").catch((e) => page.fail(e));
}

function render(): void {
  field.placeholder = workspace || !searched ? t("quick.placeholder") : t("quick.noWorkspace");
  const node = results[at];
  mount(
    root,
    h(
      "div",
      { class: "quick" },
      field,
      h(
        "div",
        { class: "quick-result", role: "status", "aria-live": "polite" },
        page.status.el.textContent
          ? page.status.el
          : !searched
            ? null
            : node
              ? [h("span", { class: "node-name" }, node.relativePath), h("span", { class: "muted" }, ` ${at + 1}/${results.length}`)]
              : h("span", { class: "muted" }, workspace ? t("quick.noResults") : t("quick.noWorkspace")),
      ),
    ),
  );
  field.focus();
}

let timer: ReturnType<typeof setTimeout> | undefined;
field.addEventListener("input", () => {
  clearTimeout(timer);
  timer = setTimeout(() => void run(), 150);
});
field.addEventListener("keydown", (e) => {
  if (e.key === "Escape") {
    e.preventDefault();
    field.value = "";
    results = [];
    searched = false;
    render();
    void page.client.invoke("dismiss_quick_pane").catch(() => {});
  } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    if (results.length) at = (at + (e.key === "ArrowDown" ? 1 : results.length - 1)) % results.length;
    render();
  } else if (e.key === "Enter") {
    e.preventDefault();
    void openChosen();
  }
});
window.addEventListener("focus", () => {
  workspace = null;
  field.focus();
});

void (async () => {
  page = await startPage(render);
  render();
})();
