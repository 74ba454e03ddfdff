// The persons of the speakers page: each face cluster with its thumbnail,
// how often it was seen and the speaker it belongs to; and the file action
// that looks for faces in an indexed video.
import type { Client } from "../client";
import type { WorkspaceFaceClusterRecord, WorkspaceSpeakerRecord } from "../generated/bindings";
import { t } from "../i18n/texts";
import { workspaceImageUrl } from "../thumbnails";
import { h } from "../view";

export interface PersonsActions {
  // Sets (or clears, with null) the speaker of a cluster.
  assign(face: WorkspaceFaceClusterRecord, speakerId: number | null): void;
}

export function personsView(faces: WorkspaceFaceClusterRecord[], speakers: WorkspaceSpeakerRecord[], actions: PersonsActions) {
  if (!faces.length) return null;
  return [
    h("h2", null, t("main.faces")),
    h(
      "ul",
      { class: "person-list", id: "face-list" },
      faces.map((f) => {
        const key = `${f.videoId}:${f.clusterId}`;
        const select = h(
          "select",
          { "data-key": `fp:${key}`, "aria-label": t("main.personSpeaker"), on: { change: () => actions.assign(f, select.value ? Number(select.value) : null) } },
          h("option", { value: "" }, t("main.personNoSpeaker")),
          speakers.map((s) => h("option", { value: String(s.id), selected: f.personId === s.id }, s.displayName)),
        );
        return h(
          "li",
          { "data-cluster": key },
          f.thumbnailPath
            ? h("img", { class: "face-thumb", src: workspaceImageUrl(f.thumbnailPath), alt: t("main.personThumb", { id: f.clusterId }), width: 56, height: 56 })
            : h("span", { class: "face-thumb empty" }),
          h("span", { class: "person-name" }, `#${f.clusterId}`),
          h("span", { class: "muted" }, t("main.faceCount", { count: f.occurrenceCount })),
          select,
        );
      }),
    ),
  ];
}

// Queues the face pass of one indexed video; the task id, or a thrown
// command error.
export function enqueueFaceRecognition(client: Client, workspaceId: number, relativePath: string): Promise<string> {
  return client.invoke("enqueue_face_recognition_task", { workspaceId, relativePath });
}
