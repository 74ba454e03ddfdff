// The window's arrangement: the top bar, the details pane's views (the
// file's details, settings, speakers, the subtitle search) and the whole
// window drawn again at start, on a new workspace and a language change.
import { t } from "../../i18n/texts";
import { h, mount } from "../../view";
import { settingsPage, settingsTexts, type SettingsHost } from "../settings";
import { matches, renderTree, search, selectedNode } from "./file-tree";
import { batchList, body, detailsHead, detailsPane, detailsScroll, emptyBox, exportBox, keysHint, mediaBox, panes, playerBox, root, shotsBox, speakersBox, storageNotice, taskList, tasksEmpty, tasksTitle, timelineBox, transcriptCol, wideWindow } from "./frame";
import { renderKeyBar } from "./keyboard";
import { renderHead, renderMedia, renderShots } from "./media-details";
import { player } from "./playhead";
import { loadSpeakers, renderSpeakers } from "./speakers-page";
import { loadFacets, renderSubtitleSearch, shotSearch, subtitlesBox } from "./subtitle-search";
import { clearButton, finishedList, finishedToggle, renderTasks } from "./task-list";
import { keepClearOfToolbar, renderTranscript } from "./transcript-view";
import { call, page, win } from "./window-state";

// The application's version and the quick pane's default shortcut, read at start.
export const about = { version: "", defaultShortcut: "" };

const workspaceTitle = h("strong", { class: "ws-title", id: "workspace-name" });
const workspacesButton = h("button", { id: "workspaces", on: { click: () => void call(() => page.client.invoke("show_workspace_selector")) } });
const speakersButton = h("button", { id: "speakers", on: { click: () => toggleView("speakers") } });
const settingsButton = h("button", { id: "settings", on: { click: () => toggleView("settings") } });
const subtitlesButton = h("button", { id: "subtitle-search", on: { click: () => toggleView("subtitles") } });

// The settings page, built when it opens; a redraw while it is being built
// waits for the same build (a second one would replace the page under the
// user's hands, with the values read before the first one's changes).
let settingsBox: HTMLElement | null = null;
let settingsBuild: Promise<HTMLElement> | null = null;

const settingsHost: SettingsHost = {
  get page() {
    return page;
  },
  call,
  defaultShortcut: () => about.defaultShortcut,
  version: () => about.version,
  languageChanged: () => renderAll(),
  close: () => toggleView("settings"),
};

export function toggleView(view: "settings" | "speakers" | "subtitles"): void {
  win.view = win.view === view ? "details" : view;
  if (win.view === "speakers") void loadSpeakers();
  if (win.view === "subtitles") void loadFacets();
  void renderDetailsPane().then(() => player?.relayout());
}

export function renderDetails(): void {
  if (win.view !== "details") return;
  renderHead(selectedNode());
  renderMedia();
  renderShots();
  renderTranscript();
}

// The details' parts in the window's arrangement: one column, or the
// transcript beside the player on a wide window.
function arrangeDetails(): void {
  const wide = !!wideWindow?.matches;
  detailsPane.classList.add("details-view");
  detailsPane.classList.toggle("wide", wide);
  const col = wide ? [detailsHead, mediaBox, shotsBox, timelineBox, exportBox] : [detailsHead, mediaBox, shotsBox, transcriptCol, timelineBox, exportBox];
  const pane = wide ? [playerBox, detailsScroll, transcriptCol] : [playerBox, detailsScroll];
  if (detailsScroll.children.length !== col.length || col.some((c, i) => detailsScroll.children[i] !== c)) mount(detailsScroll, col);
  if (detailsPane.children.length !== pane.length || pane.some((c, i) => detailsPane.children[i] !== c)) mount(detailsPane, pane);
}
wideWindow?.addEventListener?.("change", () => {
  if (win.view !== "details" || !win.workspace) return;
  const focus = document.activeElement as HTMLElement | null;
  arrangeDetails();
  keepClearOfToolbar();
  focus?.focus();
  player?.relayout();
});

export async function renderDetailsPane(): Promise<void> {
  if (win.view !== "details") detailsPane.classList.remove("details-view", "wide");
  settingsButton.setAttribute("aria-pressed", win.view === "settings" ? "true" : "false");
  speakersButton.setAttribute("aria-pressed", win.view === "speakers" ? "true" : "false");
  subtitlesButton.setAttribute("aria-pressed", win.view === "subtitles" ? "true" : "false");
  if (win.view === "settings") {
    if (!settingsBox) {
      settingsBuild ??= settingsPage(settingsHost).finally(() => (settingsBuild = null));
      const built = await settingsBuild;
      if (win.view !== "settings") return;
      settingsBox ??= built;
    } else {
      settingsTexts(settingsBox, settingsHost);
    }
    if (win.view !== "settings") return;
    if (detailsPane.firstChild !== settingsBox) mount(detailsPane, settingsBox);
    return;
  }
  settingsBox = null; // built again, from the saved values, when it opens next
  if (win.view === "speakers") {
    if (detailsPane.firstChild !== speakersBox) mount(detailsPane, speakersBox);
    renderSpeakers();
    return;
  }
  if (win.view === "subtitles") {
    if (detailsPane.firstChild !== subtitlesBox) mount(detailsPane, subtitlesBox);
    renderSubtitleSearch();
    shotSearch?.render();
    return;
  }
  arrangeDetails();
  renderDetails();
  player?.relayout();
}

function renderChrome(): void {
  search.placeholder = t("main.searchPlaceholder");
  search.setAttribute("aria-label", t("main.search"));
  workspaceTitle.textContent = win.workspace ? win.workspace.name : t("app.name");
  workspacesButton.textContent = t("main.workspaces");
  speakersButton.textContent = t("main.speakers");
  speakersButton.hidden = !win.workspace;
  subtitlesButton.textContent = t("main.subtitleSearch");
  subtitlesButton.hidden = !win.workspace;
  settingsButton.textContent = t("main.settings");
  tasksTitle.textContent = t("main.tasks");
  tasksEmpty.textContent = t("main.noTasks");
  renderKeyBar();
  mount(
    emptyBox,
    h("p", null, t("main.noWorkspace")),
    h("button", { class: "primary", on: { click: () => void call(() => page.client.invoke("show_workspace_selector")) } }, t("main.chooseWorkspace")),
  );
  const want = win.workspace ? panes : emptyBox;
  if (body.firstChild !== want) mount(body, want);
}

// Everything again: at start, on a new workspace and on a language change.
export function renderAll(): void {
  player?.render();
  renderChrome();
  renderTree();
  void renderDetailsPane();
  renderTasks();
}

export function buildWindow(): void {
  mount(
    root,
    h(
      "div",
      { class: "app" },
      h("header", { class: "topbar" }, workspaceTitle, search, matches, workspacesButton, subtitlesButton, speakersButton, settingsButton),
      storageNotice,
      page.status.el,
      body,
      h(
        "footer",
        { class: "tasks" },
        h("div", { class: "tasks-head" }, tasksTitle, finishedToggle, clearButton),
        h("div", { class: "task-scroll" }, tasksEmpty, batchList, taskList, finishedList),
        keysHint,
      ),
    ),
  );
}
