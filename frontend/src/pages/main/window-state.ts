// What every page module of the main window shares: the page itself, the
// shown workspace, the selected entry and the view in the details pane, and
// the small ways of running commands and redrawing a region.
import type { WorkspaceRecord } from "../../generated/bindings";
import { t } from "../../i18n/texts";
import type { Page } from "../common";

type View = "details" | "settings" | "speakers" | "subtitles";

export let page: Page;
export function setPage(p: Page): void {
  page = p;
}

// The shown workspace, the entry selected in its tree (a relative path) and
// what the details pane shows.
export const win = {
  workspace: null as WorkspaceRecord | null,
  selected: null as string | null,
  view: "details" as View,
};

export function wsId(): number {
  return win.workspace!.id;
}

// A loader whose call while it runs makes it run once more after it, so no
// change is missed and no two runs overlap.
export function coalesced(work: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await work();
      } while (again);
    })().finally(() => (running = null));
    return running;
  };
}

// A loader whose runs may overlap and be answered in any order (a task of
// the shown file ends while the load of its choice is still out): each run
// asks whether it is still the newest before it shows what it read.
export function newestOnly(): () => () => boolean {
  let newest = 0;
  return () => {
    const mine = ++newest;
    return () => mine === newest;
  };
}

// Runs a command; a failure goes to the status line in the user's language,
// a success clears an earlier error (so an old error never stays on screen
// through later actions).
export async function call<T>(work: () => Promise<T>): Promise<T | undefined> {
  try {
    const v = await work();
    if (page.status.el.classList.contains("error")) page.status.clear();
    return v;
  } catch (e) {
    page.fail(e);
    return undefined;
  }
}

// Redraws a region and gives focus back to the element that had it (found
// again by its data-key or id), so a redraw never takes the user's place.
export function redraw(region: HTMLElement, draw: () => void): void {
  const active = document.activeElement as HTMLElement | null;
  const inside = active && region.contains(active) ? active : null;
  const key = inside?.dataset.key ?? (inside?.id || null);
  draw();
  if (!key) return;
  const again = region.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) ?? (inside?.id ? region.querySelector<HTMLElement>(`#${CSS.escape(key)}`) : null);
  again?.focus();
}

// Shows a file or folder in the file manager; a desktop without one gets a
// plain sentence instead of the opener's own output.
export async function showInFileManager(shown: string, open: () => Promise<unknown>): Promise<void> {
  try {
    await open();
  } catch (e) {
    console.warn("file manager:", e);
    page.status.show(t("files.noFileManager", { path: shown }), "error");
  }
}
