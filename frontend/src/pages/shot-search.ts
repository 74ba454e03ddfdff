// The search page's shot search: the shots of one indexed video found by a
// description of what they show (the key frames' image vectors against the
// description's text vector), each with its key frame, opened in the player
// at its start and marked or unmarked as a highlight; beneath it the files
// of the workspace that hold highlights, each opened at a highlight.
import { CommandError } from "../client";
import type { RequiredModelStatus, WorkspaceHighlightFile, WorkspaceVideoShot } from "../generated/bindings";
import { formatMs } from "../format";
import { indexNotes } from "../media";
import { t } from "../i18n/texts";
import { workspaceImageUrl } from "../thumbnails";
import { h, mount } from "../view";
import type { Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export interface ShotSearchHost {
  workspaceId(): number | null;
  // The workspace's videos by relative path, in the file list's order.
  videos(): string[];
  // Shows a file's details with the player at a time.
  open(relativePath: string, ms: number): Promise<void>;
}

export interface ShotSearchBox {
  el: HTMLElement;
  // The texts and the video choices again (a language change, a new tree).
  render(): void;
  // The highlight files read again (the search page opened).
  refresh(): Promise<void>;
}

// The model that embeds the key frames and the query: the multimodal
// embedder when both its files are found, CLIP otherwise.
export type ServedBy = "wemm" | "clip";
export function servedBy(models: RequiredModelStatus[]): ServedBy {
  const found = (kind: string) => models.some((m) => m.feature === "video_scenes" && m.kind === kind && !!m.path);
  return found("multimodal_embedding") && found("multimodal_projector") ? "wemm" : "clip";
}

// Why a search found nothing (drawn again in the page's language), or the
// application's own text of why it refused to search.
type NoHits = { key: "shots.why.noShots" | "shots.why.noModel" | "shots.why.noVectors" | "shots.why.notClose"; model: string } | { text: string };

export function shotSearchBox(page: Page, run: Run, host: ShotSearchHost): ShotSearchBox {
  const c = page.client;
  const title = h("h2", null);
  const video = h("select", { id: "shot-video" });
  const query = h("input", {
    type: "search",
    id: "shot-query",
    autocomplete: "off",
    on: { keydown: (e: Event) => (e as KeyboardEvent).key === "Enter" && (e.preventDefault(), void search()) },
  });
  const go = h("button", { class: "primary", id: "shot-go", on: { click: () => void search() } });
  const results = h("div", { id: "shot-results" });
  const filesTitle = h("h2", null);
  const files = h("div", { id: "highlight-files" });
  const el = h("section", { id: "shot-search" }, title, h("div", { class: "row" }, video, query, go), results, filesTitle, files);

  // The last answer: which video it was of, its shots and the model that
  // served it (null: no search yet).
  let hits: { workspaceId: number; relativePath: string; shots: WorkspaceVideoShot[]; model: ServedBy | null; why: NoHits | null } | null = null;
  let busy = false;
  let highlightFiles: WorkspaceHighlightFile[] = [];

  async function search(): Promise<void> {
    const workspaceId = host.workspaceId();
    const relativePath = video.value;
    const text = query.value.trim();
    if (workspaceId === null || busy) return;
    if (!relativePath || !text) return void (relativePath ? query : video).focus();
    busy = true;
    render();
    try {
      // A refused search (the video's key frames made by another model than
      // the one that embeds the query now, or no model to embed it) says why
      // where the hits would be.
      const refused = { text: null as string | null };
      const shots = await run(() =>
        c.invoke("search_workspace_video_shots", { workspaceId, relativePath, query: text }).catch((e: unknown) => {
          if (!(e instanceof CommandError)) throw e;
          refused.text = e.message;
          return [] as WorkspaceVideoShot[];
        }),
      );
      if (shots !== undefined && host.workspaceId() === workspaceId) {
        // The models list finds the files as the search does.
        const models = await c.invoke("list_required_models").catch(() => null);
        const why = refused.text !== null ? { text: refused.text } : shots.length ? null : await whyNoHits(workspaceId, relativePath, models);
        hits = { workspaceId, relativePath, shots, model: models ? servedBy(models) : null, why };
      }
    } finally {
      busy = false;
      render();
    }
  }

  // Why a search found nothing: the video has no shots yet, its key frames
  // have no vectors (the index skipped them for want of a model, which may
  // still be missing), or no shot lies close enough to the description.
  async function whyNoHits(workspaceId: number, relativePath: string, models: RequiredModelStatus[] | null): Promise<NoHits> {
    const listed = await c.invoke("list_workspace_video_shots", { workspaceId, relativePath }).catch(() => null);
    if (listed && !listed.length) return { key: "shots.why.noShots", model: "" };
    const asset = await c.invoke("get_workspace_media_index_asset", { workspaceId, relativePath }).catch(() => null);
    const skipped = asset ? indexNotes(asset).find((n) => n.step === "scene_vectors" && n.state === "skipped") : undefined;
    if (skipped) {
      const model = skipped.modelFile ?? "";
      const stillMissing = !!models && !models.some((m) => m.feature === "video_scenes" && !!m.path);
      return { key: stillMissing ? "shots.why.noModel" : "shots.why.noVectors", model };
    }
    return { key: "shots.why.notClose", model: "" };
  }

  async function toggleHighlight(shot: WorkspaceVideoShot): Promise<void> {
    if (!hits) return;
    const { workspaceId, relativePath } = hits;
    const command = shot.isHighlighted ? "unmark_workspace_video_shots_highlighted" : "mark_workspace_video_shots_highlighted";
    if ((await run(() => c.invoke(command, { workspaceId, relativePath, shotIds: [shot.id] }))) === undefined) return;
    shot.isHighlighted = !shot.isHighlighted;
    render();
  }

  async function refresh(): Promise<void> {
    const workspaceId = host.workspaceId();
    highlightFiles = workspaceId === null ? [] : ((await run(() => c.invoke("list_workspace_highlight_files", { workspaceId }))) ?? []);
    render();
  }

  function shotView(shot: WorkspaceVideoShot, relativePath: string) {
    return h(
      "li",
      { class: "shot-hit", "data-shot": shot.id },
      shot.thumbnailPath ? h("img", { class: "thumb", src: workspaceImageUrl(shot.thumbnailPath), alt: "", width: 96, height: 54 }) : null,
      h("span", { class: "time" }, `${formatMs(shot.startMs)} – ${formatMs(shot.endMs)}`),
      h("span", { class: "shot-text" }, shot.summary ?? shot.asrText ?? ""),
      h("button", { class: "small shot-open", on: { click: () => void host.open(relativePath, shot.startMs) } }, t("main.shotOpen")),
      h(
        "button",
        { class: "small shot-highlight", "aria-pressed": shot.isHighlighted ? "true" : "false", on: { click: () => void toggleHighlight(shot) } },
        t(shot.isHighlighted ? "main.shotUnmarkHighlight" : "main.shotMarkHighlight"),
      ),
    );
  }

  function fileView(f: WorkspaceHighlightFile) {
    return h(
      "li",
      { class: "highlight-file", "data-path": f.relativePath },
      h("span", { class: "highlight-file-name", title: f.relativePath }, f.fileName),
      h(
        "ul",
        null,
        f.highlights.map((hl) =>
          h(
            "li",
            null,
            h(
              "button",
              { class: "small highlight-open", on: { click: () => void host.open(f.relativePath, hl.startMs) } },
              `${formatMs(hl.startMs)} – ${formatMs(hl.endMs)}`,
            ),
            " ",
            hl.title ?? hl.highlightType,
          ),
        ),
      ),
    );
  }

  function render(): void {
    title.textContent = t("main.shotSearch");
    query.placeholder = t("main.shotQuery");
    query.setAttribute("aria-label", t("main.shotQuery"));
    video.setAttribute("aria-label", t("main.shotVideo"));
    go.textContent = t("main.subtitleGo");
    go.disabled = busy;
    const kept = video.value;
    const videos = host.videos();
    mount(video, videos.map((v) => h("option", { value: v }, v)));
    video.value = videos.includes(kept) ? kept : (videos[0] ?? "");
    const shown = hits && hits.workspaceId === host.workspaceId() ? hits : null;
    mount(
      results,
      busy ? h("p", { class: "muted" }, t("common.loading")) : null,
      !videos.length ? h("p", { class: "muted", id: "no-shot-videos" }, t("main.shotNoVideos")) : null,
      shown && !shown.shots.length ? h("p", { class: "muted", id: "no-shot-hits" }, shown.why ? ("text" in shown.why ? shown.why.text : t(shown.why.key, { model: shown.why.model })) : t("main.shotNoHits")) : null,
      shown && shown.shots.length ? h("ol", { class: "shots", id: "shot-hits" }, shown.shots.map((s) => shotView(s, shown.relativePath))) : null,
      shown?.model ? h("p", { class: "muted", id: "shot-model", "data-model": shown.model }, t(shown.model === "wemm" ? "main.shotModelWemm" : "main.shotModelClip")) : null,
    );
    filesTitle.textContent = t("main.highlightFiles");
    mount(
      files,
      highlightFiles.length
        ? h("ul", { class: "highlight-files", id: "highlight-file-list" }, highlightFiles.map(fileView))
        : h("p", { class: "muted", id: "no-highlight-files" }, t("main.noHighlightFiles")),
    );
  }

  return { el, render, refresh };
}
