// The shots' visual understanding: what the vision-language model stored
// for each shot (scene, shot size, action, on-screen text) beside the shot
// in the shot list, and the file actions that queue its task, one key frame
// per shot ("light") or all of them ("deep").
import type { Client } from "../client";
import type { ShotVisualAnalysisMode, WorkspaceVideoShot } from "../generated/bindings";
import { t } from "../i18n/texts";
import { h } from "../view";

// The stored fields of one shot, or null before the shot was described.
export function shotUnderstandingView(shot: WorkspaceVideoShot) {
  if (!shot.schemaVersion) return null;
  const field = (name: string, key: "shots.scene" | "shots.size" | "shots.action" | "shots.ocr", value: string | null) =>
    value ? h("span", { class: "tag", "data-field": name }, t(key, { value })) : null;
  return h(
    "span",
    { class: "shot-understanding", "data-shot": String(shot.id) },
    field("scene", "shots.scene", shot.scenePrimary),
    field("shot-size", "shots.size", shot.shotSize),
    field("action", "shots.action", shot.primaryAction),
    field("ocr", "shots.ocr", shot.ocrText),
  );
}

// Queues the task for one indexed video; the task id, or a thrown command error.
export function enqueueShotUnderstanding(client: Client, workspaceId: number, relativePath: string, analysisMode: ShotVisualAnalysisMode): Promise<string> {
  return client.invoke("enqueue_shot_visual_understanding_task", { workspaceId, relativePath, analysisMode });
}

// The two buttons of a video's file actions.
export function shotUnderstandingButtons(queue: (mode: ShotVisualAnalysisMode) => void) {
  return [
    h("button", { id: "understand-shots-light", on: { click: () => queue("light") } }, t("shots.understandLight")),
    h("button", { id: "understand-shots-deep", on: { click: () => queue("deep") } }, t("shots.understandDeep")),
  ];
}
