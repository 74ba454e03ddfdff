// The transcript editor's AI correction part: start a correction of the
// open file with the user's own LLM endpoint, and the pending reviews of
// that file, whose rows can be applied (all that stay ticked) or dismissed.
import type { CorrectionReview } from "../generated/bindings";
import { reviewsForFile, rowParts, selectedKeys } from "../ai_corrections";
import { t } from "../i18n/texts";
import { h, mount } from "../view";
import { showEndpointMissing, type Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export interface CorrectionTarget {
  workspaceId: number;
  mediaFilePath: string;
  language: string;
}

export interface AiCorrectionsBox {
  el: HTMLElement;
  refresh(): Promise<void>;
}

// `target` names the open file (none: the box is empty); `applied` reloads
// the transcript after an apply.
export function aiCorrectionsBox(page: Page, run: Run, target: () => CorrectionTarget | null, applied: () => void): AiCorrectionsBox {
  const c = page.client;
  const list = h("div", { class: "ai-correction-reviews", id: "ai-correction-reviews" });
  const manuscript = h("textarea", { id: "ai-correction-manuscript", rows: 2, placeholder: t("main.aiCorrection.manuscript") });
  const start = h("button", { id: "ai-correction-start", "data-text": "main.aiCorrection.start" }, t("main.aiCorrection.start"));
  const unticked = new Set<string>();

  const reviewView = (review: CorrectionReview): HTMLElement => {
    const rows = review.rows.map((r) => {
      const parts = rowParts(r);
      const box = h("input", { type: "checkbox", checked: !unticked.has(r.key), "data-key": r.key });
      box.addEventListener("change", () => (box.checked ? unticked.delete(r.key) : unticked.add(r.key)));
      return h(
        "label",
        { class: "ai-correction-row check" },
        box,
        h("span", {}, parts.before),
        h("del", {}, parts.wrong),
        h("ins", {}, r.correct),
        h("span", {}, parts.after),
      );
    });
    const apply = async (keys: string[]) => {
      const done = await run(() => c.invoke("apply_ai_correction", { taskId: review.taskId, selectedKeys: keys }));
      if (done === undefined) return;
      page.status.show(t(keys.length ? "main.aiCorrection.applied" : "main.aiCorrection.dismissed"));
      if (keys.length) applied();
      await refresh();
    };
    return h(
      "div",
      { class: "ai-correction-review", "data-task": review.taskId },
      h("p", { class: "muted" }, t("main.aiCorrection.review", { count: String(review.rows.length) })),
      ...rows,
      h(
        "div",
        { class: "row" },
        h(
          "button",
          { class: "primary", "data-text": "main.aiCorrection.apply", on: { click: () => void apply(selectedKeys(review.rows, unticked)) } },
          t("main.aiCorrection.apply"),
        ),
        h("button", { "data-text": "main.aiCorrection.dismiss", on: { click: () => void apply([]) } }, t("main.aiCorrection.dismiss")),
      ),
    );
  };

  const refresh = async () => {
    const at = target();
    if (!at) return void mount(list);
    const reviews = await run(() => c.invoke("list_pending_ai_corrections"));
    if (reviews === undefined) return;
    const mine = reviewsForFile(reviews, at.mediaFilePath);
    mount(list, ...(mine.length ? mine.map(reviewView) : [h("p", { class: "muted", "data-text": "main.aiCorrection.none" }, t("main.aiCorrection.none"))]));
  };

  start.addEventListener("click", async () => {
    const at = target();
    if (!at) return;
    const endpoint = await run(() => c.invoke("get_llm_endpoint_settings"));
    if (endpoint === undefined) return;
    if (!endpoint.enabled || !endpoint.apiUrl || !endpoint.model) return showEndpointMissing(page);
    const id = await run(() =>
      c.invoke("enqueue_ai_correction_task", {
        workspaceId: at.workspaceId,
        mediaFilePath: at.mediaFilePath,
        authToken: "",
        model: endpoint.model,
        language: at.language,
        supplierId: "custom",
        manuscript: manuscript.value,
      }),
    );
    if (id !== undefined) page.status.show(t("main.aiCorrection.queued"));
  });

  // An outside agent in the LLM's place: the session file's text is shown
  // for the agent, its answer pasted back and imported as a review.
  let session: string | null = null;
  const sessionText = h("textarea", { id: "agent-correction-session", rows: 4, readonly: true });
  const answer = h("textarea", { id: "agent-correction-answer", rows: 4, placeholder: t("main.aiCorrection.agentAnswer") });
  const agentBox = h("div", { class: "agent-correction", hidden: true }, sessionText, answer);
  const endSession = async () => {
    if (session) await run(() => c.invoke("cancel_agent_correction", { filePath: session! }));
    session = null;
    agentBox.hidden = true;
  };
  const prepare = h("button", { id: "agent-correction-prepare", "data-text": "main.aiCorrection.agent" }, t("main.aiCorrection.agent"));
  prepare.addEventListener("click", async () => {
    const at = target();
    if (!at) return;
    await endSession();
    const path = await run(() => c.invoke("prepare_agent_correction", { workspaceId: at.workspaceId, mediaFilePath: at.mediaFilePath, manuscript: manuscript.value }));
    if (path === undefined) return;
    const text = await run(() => c.invoke("read_agent_correction", { filePath: path }));
    if (text === undefined) return;
    session = path;
    sessionText.value = text;
    answer.value = "";
    agentBox.hidden = false;
  });
  const importButton = h("button", { class: "primary", "data-text": "main.aiCorrection.agentImport" }, t("main.aiCorrection.agentImport"));
  importButton.addEventListener("click", async () => {
    if (!session) return;
    const review = await run(() => c.invoke("import_agent_correction", { filePath: session!, content: answer.value }));
    if (review === undefined) return;
    session = null;
    agentBox.hidden = true;
    await refresh();
  });
  const cancelButton = h("button", { "data-text": "common.cancel" }, t("common.cancel"));
  cancelButton.addEventListener("click", () => void endSession());
  agentBox.append(h("div", { class: "row" }, importButton, cancelButton));

  c.listen("ai-correction-ready", () => void refresh());
  c.listen("ai-correction-applied", () => void refresh());

  const el = h(
    "section",
    { class: "ai-corrections", id: "ai-corrections" },
    h("h3", { "data-text": "main.aiCorrection.title" }, t("main.aiCorrection.title")),
    h("div", { class: "row" }, manuscript, start, prepare),
    agentBox,
    list,
  );
  return { el, refresh };
}
