// The transcript editor's AI highlights: a highlight detection task for the
// open file (the configured model supplier, the user's own endpoint
// included), the highlights it stored, each of which can be applied (its
// segments' words marked as highlighted in the transcript) or dismissed
// (the stored highlight deleted); and the same work handed to an outside AI
// agent through a bridge file in the workspace, whose filled-in result is
// applied as the file's highlights. Duplicate takes go to an agent the same
// way; its ranges come back as deletion marks.
import type { StoredTranscriptRecord, TranscriptTextRangeInput, WorkspaceVideoHighlight } from "../generated/bindings";
import { formatMs } from "../format";
import { t } from "../i18n/texts";
import { h, mount } from "../view";
import type { Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export interface HighlightTarget {
  workspaceId: number;
  mediaFilePath: string; // absolute, as the transcript commands take it
  relativePath: string; // as the highlight listing takes it
}

export interface AiHighlightsBox {
  el: HTMLElement;
  refresh(): Promise<void>;
}

// The whole texts of the segments lying inside a highlight's span, as the
// mark commands take them (UTF-16 offsets, the unit of JavaScript strings).
export function highlightMarks(tr: StoredTranscriptRecord, hl: Pick<WorkspaceVideoHighlight, "startMs" | "endMs">): TranscriptTextRangeInput[] {
  return tr.segments
    .filter((s) => s.startMs >= hl.startMs && s.endMs <= hl.endMs && s.text.length > 0)
    .map((s) => ({ segmentId: s.id, startOffset: 0, endOffset: s.text.length, text: s.text }));
}

export function aiHighlightsBox(
  page: Page,
  run: Run,
  target: () => HighlightTarget | null,
  transcript: () => StoredTranscriptRecord | null,
  marked: (tr: StoredTranscriptRecord) => void,
): AiHighlightsBox {
  const c = page.client;
  const list = h("div", { class: "ai-highlight-list", id: "ai-highlight-list" });
  const rules = h("input", { id: "ai-highlight-rules", type: "text", placeholder: t("main.aiHighlights.rules"), "aria-label": t("main.aiHighlights.rules") });
  const start = h("button", { id: "ai-highlights-start", title: t("main.aiHighlights.hint") }, t("main.aiHighlights.start"));
  const applied = new Set<number>();
  let pendingTask: string | null = null;

  const row = (hl: WorkspaceVideoHighlight, at: HighlightTarget): HTMLElement => {
    const apply = async () => {
      const tr = transcript();
      const ranges = tr ? highlightMarks(tr, hl) : [];
      if (!ranges.length) return void page.status.show(t("main.aiHighlights.noText"));
      const next = await run(() => c.invoke("mark_transcript_text_ranges_highlighted", { workspaceId: at.workspaceId, mediaFilePath: at.mediaFilePath, ranges }));
      if (!next) return;
      applied.add(hl.id);
      marked(next);
      await refresh();
    };
    const dismiss = async () => {
      const n = await run(() => c.invoke("delete_workspace_video_highlights", { workspaceId: at.workspaceId, relativePath: at.relativePath, highlightIds: [hl.id] }));
      if (n !== undefined) await refresh();
    };
    const done = applied.has(hl.id);
    return h(
      "div",
      { class: `ai-highlight${done ? " applied" : ""}`, "data-highlight": String(hl.id) },
      h("span", { class: "time" }, `${formatMs(hl.startMs)} – ${formatMs(hl.endMs)}`),
      h("span", { class: "muted" }, ` ${hl.highlightType} · ${Math.round(hl.score * 100)} `),
      h("span", { class: "ai-highlight-title" }, hl.title ?? ""),
      h(
        "div",
        { class: "row buttons" },
        done
          ? h("span", { class: "muted" }, t("main.aiHighlights.applied"))
          : h("button", { class: "primary small highlight-apply", on: { click: () => void apply() } }, t("main.aiHighlights.apply")),
        h("button", { class: "small highlight-dismiss", on: { click: () => void dismiss() } }, t("main.aiHighlights.dismiss")),
      ),
    );
  };

  const refresh = async () => {
    const at = target();
    if (!at) return void mount(list);
    // A file without stored highlights (or not indexed yet) just lists none.
    const found = await c.invoke("list_workspace_video_highlights", { workspaceId: at.workspaceId, relativePath: at.relativePath }).catch(() => []);
    mount(list, ...(found.length ? found.map((x) => row(x, at)) : [h("p", { class: "muted", id: "ai-highlights-none" }, t("main.aiHighlights.none"))]));
  };

  start.addEventListener("click", async () => {
    const at = target();
    if (!at) return;
    const id = await run(() =>
      c.invoke("enqueue_ai_highlight_detection_task", { workspaceId: at.workspaceId, mediaFilePath: at.mediaFilePath, authToken: "", customHighlightRules: rules.value }),
    );
    if (id === undefined) return;
    pendingTask = id;
    page.status.show(t("main.aiHighlights.queued"));
  });
  // The task's end: the stored highlights are listed again.
  void c
    .listen("task-execution-completed", (p) => {
      if (p.taskType !== "ai_highlight_detection" && p.taskId !== pendingTask) return;
      if (p.taskId === pendingTask) pendingTask = null;
      void refresh();
    })
    .catch(() => {});

  // An outside agent in the LLM's place: the bridge file's text is shown,
  // and the file as the agent left it is applied.
  let session: string | null = null;
  let sessionKind: "highlights" | "duplicates" = "highlights";
  const sessionPath = h("code", { id: "agent-highlights-path" });
  const agentHint = h("p", { class: "muted" }, t("main.aiHighlights.agentHint"));
  const agentBox = h("div", { class: "agent-highlights", hidden: true }, agentHint, sessionPath);
  const endSession = async () => {
    if (session) await run(() => c.invoke("cancel_agent_highlights", { filePath: session! }));
    session = null;
    agentBox.hidden = true;
  };
  const prepareFor = async (kind: "highlights" | "duplicates") => {
    const at = target();
    if (!at) return;
    await endSession();
    const path = await run(() =>
      kind === "highlights"
        ? c.invoke("prepare_agent_highlights", { workspaceId: at.workspaceId, mediaFilePath: at.mediaFilePath, customHighlightRules: rules.value })
        : c.invoke("prepare_agent_duplicates", { workspaceId: at.workspaceId, mediaFilePath: at.mediaFilePath, customRules: rules.value }),
    );
    if (path === undefined) return;
    session = path;
    sessionKind = kind;
    sessionPath.textContent = path;
    agentHint.textContent = t(kind === "highlights" ? "main.aiHighlights.agentHint" : "main.aiHighlights.agentDuplicatesHint");
    agentBox.hidden = false;
  };
  const prepare = h("button", { id: "agent-highlights-prepare", on: { click: () => void prepareFor("highlights") } }, t("main.aiHighlights.agent"));
  const prepareDuplicates = h("button", { id: "agent-duplicates-prepare", on: { click: () => void prepareFor("duplicates") } }, t("main.aiHighlights.agentDuplicates"));
  const applyAgent = h("button", { class: "primary", id: "agent-highlights-apply" }, t("main.aiHighlights.agentApply"));
  applyAgent.addEventListener("click", async () => {
    if (!session) return;
    const path = session;
    const text = await run(() => c.invoke("read_agent_highlights", { filePath: path }));
    if (text === undefined) return;
    const duplicates = sessionKind === "duplicates";
    const count = await run(() =>
      duplicates ? c.invoke("apply_agent_duplicates", { filePath: path, resultContent: text }) : c.invoke("apply_agent_highlights", { filePath: path, resultContent: text }),
    );
    if (count === undefined) return;
    session = null;
    agentBox.hidden = true;
    page.status.show(t(duplicates ? "main.aiHighlights.agentDuplicatesApplied" : "main.aiHighlights.agentApplied", { count: String(count) }));
    const at = target();
    if (duplicates && at) {
      // The marks changed: the transcript is read again.
      const tr = await run(() => c.invoke("get_media_transcript", { workspaceId: at.workspaceId, mediaFilePath: at.mediaFilePath }));
      if (tr) marked(tr);
    }
    await refresh();
  });
  const cancelAgent = h("button", { id: "agent-highlights-cancel", on: { click: () => void endSession() } }, t("main.aiHighlights.agentCancel"));
  agentBox.append(h("div", { class: "row buttons" }, applyAgent, cancelAgent));

  const el = h(
    "section",
    { class: "ai-highlights", id: "ai-highlights", "aria-label": t("main.aiHighlights") },
    h("h3", null, t("main.aiHighlights")),
    h("div", { class: "row" }, rules, start, prepare, prepareDuplicates),
    agentBox,
    list,
  );
  return { el, refresh };
}
