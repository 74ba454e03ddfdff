// The main window's fixed regions: built once, each filled by the page
// module that draws it, so no module waits for another to build its place.
import { h } from "../../view";

export const root = document.getElementById("root")!;
export const treePane = h("nav", { class: "pane tree-pane" });
export const detailsPane = h("section", { class: "pane details-pane" });
export const panes = h("div", { class: "panes" }, treePane, detailsPane);
export const emptyBox = h("div", { class: "empty" });
export const body = h("div", { class: "body" });
export const tasksTitle = h("h2", null);
export const tasksEmpty = h("p", { class: "muted", id: "no-tasks" });
export const taskList = h("ul", { id: "task-list" });
export const batchList = h("ul", { id: "batch-tasks" }); // the page's own batch row, above the queue's
export const keysHint = h("p", { class: "muted keys" });
// Said while the disk holding the application's data is full: what is stored
// reads, nothing new can be saved.
// Empty (no height) while there is room.
export const storageNotice = h("p", { class: "storage-notice", id: "storage-notice", role: "alert" });

// The details pane's regions, each drawn on its own.
export const detailsHead = h("div", { id: "details-head" });
export const mediaBox = h("div", { id: "media-box" });
export const playerBox = h("div", { id: "player-box" });

export const shotsBox = h("div", { id: "shots-box" });
export const transcriptBox = h("div", { id: "transcript-box" });
// The details of a media file: the player on top, never scrolled (its
// picture lies beneath the page), the rest scrolling below it; on a wide
// window (at least 1,200 px) the transcript has a column of its own beside
// the player.
export const detailsScroll = h("div", { class: "details-scroll" });
export const transcriptCol = h("div", { class: "transcript-col" }, transcriptBox);
export const wideWindow = typeof matchMedia === "function" ? matchMedia("(min-width: 1200px)") : null;
export const timelineBox = h("div", { id: "timeline-box" });
export const exportBox = h("div", { id: "export-box" });

export const speakersBox = h("div", { id: "speakers-box" });
