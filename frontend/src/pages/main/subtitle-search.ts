// The workspace's subtitle search: its fields, built once, the filters'
// choices and the hits, drawn on their own; the shot search beneath.
import { CommandError, errorText } from "../../client";
import type { WorkspaceSubtitleSearchPreliminaryEvent } from "../../events";
import { formatMs } from "../../format";
import type { SubtitleSearchKind, WorkspaceSubtitleSearchFacets, WorkspaceSubtitleSearchRequest, WorkspaceSubtitleSearchResult } from "../../generated/bindings";
import { errorMessage, t, type TextKey } from "../../i18n/texts";
import { fileChoices, hitsInFile } from "../../search_facets";
import { wordHits } from "../../transcript";
import { h, mount } from "../../view";
import { shotSearchBox, type ShotSearchBox } from "../shot-search";
import { editor } from "./editor";
import { reveal, tree, videoPaths } from "./file-tree";
import { transcriptBox } from "./frame";
import { player, showWordAt } from "./playhead";
import { call, page, redraw, win, wsId } from "./window-state";

export const subtitles = {
  facets: { speakers: [], emotions: [], audioEvents: [] } as WorkspaceSubtitleSearchFacets,
  hits: null as WorkspaceSubtitleSearchResult[] | null, // null: no search yet
  kind: null as SubtitleSearchKind | null, // which search the last answer came from
  otherModel: null as string | null, // why some subtitles were not searched by meaning
  error: null as string | null, // the last search's error, in the user's language
  busy: false,
  pending: null as string | null, // the query being searched: its first order may come before the answer
  reranking: false, // the hits shown are the first order; the reranked one is coming
};

// The subtitle search: its fields are built once (never under the user's
// hands); the filters' choices and the results are drawn on their own.
const subtitleTitle = h("h2", null);
const subtitleQuery = h("input", {
  type: "search",
  id: "subtitle-query",
  autocomplete: "off",
  on: { keydown: (e: Event) => (e as KeyboardEvent).key === "Enter" && (e.preventDefault(), void searchSubtitles()) },
});
const subtitleSpeaker = h("select", { id: "subtitle-speaker" });
const subtitleEmotion = h("select", { id: "subtitle-emotion" });
const subtitleEvent = h("select", { id: "subtitle-event" });
// The file facet narrows the hits already found (drawn again, not searched again).
const subtitleFile = h("select", { id: "subtitle-file", on: { change: () => renderSubtitleSearch() } });
const subtitleHighlights = h("input", { type: "checkbox", id: "subtitle-highlights" });
const subtitleHighlightsLabel = h("span", null);
const subtitleLabels = { speaker: h("span", null), emotion: h("span", null), event: h("span", null), file: h("span", null) };
const subtitleGo = h("button", { class: "primary", id: "subtitle-go", on: { click: () => void searchSubtitles() } });
const subtitleResults = h("div", { id: "subtitle-results" });
export const subtitlesBox = h(
  "div",
  { id: "subtitles-box" },
  subtitleTitle,
  h("div", { class: "row" }, subtitleQuery, subtitleGo),
  h(
    "div",
    { class: "row filters" },
    h("label", null, subtitleLabels.speaker, subtitleSpeaker),
    h("label", null, subtitleLabels.emotion, subtitleEmotion),
    h("label", null, subtitleLabels.event, subtitleEvent),
    h("label", null, subtitleLabels.file, subtitleFile),
    h("label", null, subtitleHighlights, subtitleHighlightsLabel),
  ),
  subtitleResults,
  h("div", { id: "shot-search-slot" }),
);

export async function loadFacets(): Promise<void> {
  if (!win.workspace) return;
  void shotSearch?.refresh();
  const id = wsId();
  const facets = await page.client.invoke("get_workspace_subtitle_search_facets", { workspaceId: id }).catch((e) => (page.fail(e), null));
  if (!facets || win.workspace?.id !== id) return;
  subtitles.facets = facets;
  renderSubtitleSearch();
}

// A select's choices drawn again, keeping the chosen value while it is still offered.
function fillSelect(field: HTMLSelectElement, anyText: string, choices: { value: string; label: string }[]): void {
  const kept = field.value;
  mount(field, h("option", { value: "" }, anyText), choices.map((c) => h("option", { value: c.value }, c.label)));
  field.value = choices.some((c) => c.value === kept) ? kept : "";
}

function subtitleRequest(): WorkspaceSubtitleSearchRequest {
  const speaker = subtitleSpeaker.value;
  return {
    workspaceId: wsId(),
    query: subtitleQuery.value.trim(),
    speakerId: speaker ? Number(speaker) : null,
    emotion: subtitleEmotion.value || null,
    audioEventId: subtitleEvent.value || null,
    onlyHighlights: subtitleHighlights.checked,
    limit: null,
  };
}

async function searchSubtitles(): Promise<void> {
  if (!win.workspace || subtitles.busy) return;
  const request = subtitleRequest();
  if (!request.query) {
    subtitleQuery.focus();
    return;
  }
  subtitles.busy = true;
  subtitles.pending = request.query;
  subtitles.error = null;
  renderSubtitleSearch();
  try {
    const answer = await page.client.invoke("search_workspace_subtitles", { request });
    if (win.workspace?.id !== request.workspaceId) return;
    subtitles.hits = answer.results;
    subtitles.kind = answer.searchKind;
    subtitles.otherModel = answer.otherModel ?? null;
  } catch (e) {
    subtitles.hits = null;
    subtitles.kind = null;
    subtitles.otherModel = null;
    subtitles.error = errorMessage(e instanceof CommandError ? e.message : errorText(e));
  } finally {
    subtitles.busy = false;
    subtitles.pending = null;
    subtitles.reranking = false;
    renderSubtitleSearch();
  }
}

// The search's first order, shown while the reranker works on it.
export function showPreliminaryHits(p: WorkspaceSubtitleSearchPreliminaryEvent): void {
  if (!subtitles.busy || win.workspace?.id !== p.workspaceId || subtitles.pending !== p.query) return;
  subtitles.hits = p.results;
  subtitles.kind = p.searchKind;
  subtitles.reranking = true;
  renderSubtitleSearch();
}

// Opens the hit's file in the details pane and brings its segment into view.
async function openSubtitleHit(hit: WorkspaceSubtitleSearchResult): Promise<void> {
  await reveal(wsId(), hit.relativePath);
  if (win.selected !== hit.relativePath) return;
  const seg = transcriptBox.querySelector<HTMLElement>(`[data-segment="${hit.segmentId}"]`);
  if (!seg) return;
  for (const old of transcriptBox.querySelectorAll(".segment.current")) old.classList.remove("current");
  seg.classList.add("current");
  seg.scrollIntoView?.({ block: "center" });
  // The playhead goes to the searched word in the hit (its segment's start
  // for a hit by meaning), and the picture shows its frame.
  const word = editor.transcript ? wordHits(editor.transcript, subtitleQuery.value.trim(), hit.segmentId)[0] : undefined;
  await showWordAt(word?.key ?? null, word?.startMs ?? hit.startMs);
}

function subtitleHitView(hit: WorkspaceSubtitleSearchResult) {
  return h(
    "li",
    null,
    h(
      "button",
      { class: "subtitle-hit", "data-key": `sh:${hit.segmentId}`, "data-segment": hit.segmentId, on: { click: () => void openSubtitleHit(hit) } },
      h("span", { class: "hit-text" }, hit.text),
      h("span", { class: "hit-file muted", title: hit.relativePath }, hit.fileName),
      h("span", { class: "hit-time time" }, `${formatMs(hit.startMs)} – ${formatMs(hit.endMs)}`),
      hit.speakerName ? h("span", { class: "hit-speaker muted" }, hit.speakerName) : null,
    ),
  );
}

// What the page says of the search that answered.
const subtitleKindText: Record<SubtitleSearchKind, TextKey> = {
  words: "main.subtitleKindWords",
  words_reranked: "main.subtitleKindWordsReranked",
  words_and_meaning: "main.subtitleKindMeaning",
  words_and_meaning_reranked: "main.subtitleKindMeaningReranked",
};

export function renderSubtitleSearch(): void {
  subtitleTitle.textContent = t("main.subtitleSearch");
  subtitleQuery.placeholder = t("main.subtitleQuery");
  subtitleQuery.setAttribute("aria-label", t("main.subtitleQuery"));
  subtitleLabels.speaker.textContent = t("main.subtitleSpeaker");
  subtitleLabels.emotion.textContent = t("main.subtitleEmotion");
  subtitleLabels.event.textContent = t("main.subtitleEvent");
  subtitleHighlightsLabel.textContent = t("main.subtitleOnlyHighlights");
  subtitleGo.textContent = t("main.subtitleGo");
  subtitleGo.disabled = subtitles.busy;
  fillSelect(subtitleSpeaker, t("main.subtitleAny"), subtitles.facets.speakers.map((s) => ({ value: String(s.id), label: s.label })));
  fillSelect(subtitleEmotion, t("main.subtitleAny"), subtitles.facets.emotions);
  fillSelect(subtitleEvent, t("main.subtitleAny"), subtitles.facets.audioEvents);
  subtitleLabels.file.textContent = t("main.subtitleFile");
  fillSelect(subtitleFile, t("main.subtitleAny"), fileChoices(subtitles.hits ?? []));
  const hits = subtitles.hits && hitsInFile(subtitles.hits, subtitleFile.value);
  redraw(subtitleResults, () =>
    mount(
      subtitleResults,
      subtitles.busy && !subtitles.reranking ? h("p", { class: "muted" }, t("common.loading")) : null,
      subtitles.reranking ? h("p", { class: "muted", id: "subtitle-reranking", role: "status" }, t("main.subtitleReranking")) : null,
      subtitles.error ? h("p", { class: "error", id: "subtitle-error", role: "alert" }, subtitles.error) : null,
      !subtitles.busy && subtitles.hits && subtitles.kind
        ? h("p", { class: "muted", id: "subtitle-search-kind" }, t(subtitleKindText[subtitles.kind]))
        : null,
      !subtitles.busy && subtitles.hits && subtitles.otherModel
        ? h("p", { class: "muted", id: "subtitle-other-model", role: "status" }, subtitles.otherModel)
        : null,
      hits && (!subtitles.busy || subtitles.reranking) && !hits.length ? h("p", { class: "muted", id: "no-subtitle-hits" }, t("main.subtitleNoHits")) : null,
      hits && (!subtitles.busy || subtitles.reranking) && hits.length ? h("ul", { class: "subtitle-hits", id: "subtitle-hits" }, hits.map(subtitleHitView)) : null,
    ),
  );
}

// The shot search beneath the subtitle search.
export let shotSearch: ShotSearchBox | null = null;
export function openShotSearch(): void {
  shotSearch = shotSearchBox(page, call, {
    workspaceId: () => win.workspace?.id ?? null,
    videos: () => videoPaths(tree.nodes),
    open: async (relativePath, ms) => {
      await reveal(wsId(), relativePath);
      if (win.selected === relativePath) await player?.openAt(ms);
    },
  });
  subtitlesBox.querySelector("#shot-search-slot")!.replaceWith(shotSearch.el);
}
