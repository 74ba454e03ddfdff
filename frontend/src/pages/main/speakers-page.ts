// The speakers page: the workspace's speakers, the registered voices and
// the persons found in the videos.
import type { RegisteredSpeakerProfile, WorkspaceFaceClusterRecord, WorkspaceSpeakerRecord } from "../../generated/bindings";
import { t } from "../../i18n/texts";
import { ask, h, mount } from "../../view";
import { personsView } from "../persons";
import { speakersBox } from "./frame";
import { call, page, redraw, win, wsId } from "./window-state";

let speakers: WorkspaceSpeakerRecord[] = [];
let faces: WorkspaceFaceClusterRecord[] = [];
let voices: RegisteredSpeakerProfile[] = [];
let appVoices: RegisteredSpeakerProfile[] = []; // the voices registered for every workspace

export async function loadSpeakers(): Promise<void> {
  if (!win.workspace) return;
  const id = wsId();
  [speakers, faces, voices, appVoices] = await Promise.all([
    page.client.invoke("list_workspace_speakers", { workspaceId: id }).catch((e) => (page.fail(e), [])),
    page.client.invoke("list_workspace_face_clusters", { workspaceId: id }).catch(() => []),
    page.client.invoke("list_workspace_registered_speaker_profiles", { workspaceId: id, speakerModel: null }).catch(() => []),
    page.client.invoke("list_registered_speaker_profiles", { speakerModel: null }).catch((e) => (page.fail(e), [])),
  ]);
  renderSpeakers();
}

async function addSpeaker(): Promise<void> {
  const name = await ask(t("main.newSpeakerPrompt"), { input: true, value: "", ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !name.trim()) return;
  if ((await call(() => page.client.invoke("create_workspace_speaker", { workspaceId: wsId(), displayName: name.trim() }))) !== undefined) await loadSpeakers();
}

async function renameSpeaker(s: WorkspaceSpeakerRecord): Promise<void> {
  const name = await ask(t("main.renamePrompt"), { input: true, value: s.displayName, ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || !name.trim() || name.trim() === s.displayName) return;
  if ((await call(() => page.client.invoke("rename_workspace_speaker", { workspaceId: wsId(), speakerId: s.id, nextName: name.trim() }))) !== undefined) await loadSpeakers();
}

async function deleteSpeaker(s: WorkspaceSpeakerRecord): Promise<void> {
  const yes = await ask(t("main.deleteConfirm", { path: s.displayName }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
  if (yes === null) return;
  if ((await call(() => page.client.invoke("delete_workspace_speaker", { workspaceId: wsId(), speakerId: s.id }))) !== undefined) await loadSpeakers();
}

async function renameVoice(v: RegisteredSpeakerProfile): Promise<void> {
  const name = await ask(t("main.renamePrompt"), { input: true, value: v.name, ok: t("common.ok"), cancel: t("common.cancel") });
  if (name === null || name.trim() === v.name) return;
  const args = { oldName: v.name, newName: name.trim(), speakerModel: v.speakerModel };
  if ((await call(() => page.client.invoke("rename_registered_speaker", args))) !== undefined) await loadSpeakers();
}

async function deleteVoice(v: RegisteredSpeakerProfile): Promise<void> {
  const yes = await ask(t("main.deleteVoiceConfirm", { name: v.name }), { ok: t("main.delete"), cancel: t("common.cancel"), danger: true });
  if (yes === null) return;
  if ((await call(() => page.client.invoke("delete_registered_speaker", { speakerName: v.name, speakerModel: v.speakerModel }))) !== undefined) await loadSpeakers();
}

// The voiceprints registered for every workspace, each renamed or deleted in place.
function appVoicesView() {
  return [
    h("h2", null, t("main.appRegisteredSpeakers")),
    appVoices.length
      ? h(
          "ul",
          { class: "speaker-list", id: "registered-voice-list" },
          appVoices.map((v) =>
            h(
              "li",
              { "data-voice": v.name },
              h("span", { class: "speaker-name" }, v.name),
              h("button", { class: "small voice-rename", on: { click: () => void renameVoice(v) } }, t("main.rename")),
              h("button", { class: "small danger voice-delete", on: { click: () => void deleteVoice(v) } }, t("main.delete")),
            ),
          ),
        )
      : h("p", { class: "muted", id: "no-registered-voices" }, t("main.noAppRegisteredSpeakers")),
  ];
}

// A voice registered for this workspace is its speaker's: renamed with the
// speaker, and deleted with it (after asking).
function workspaceVoiceView(v: RegisteredSpeakerProfile) {
  const owner = speakers.find((s) => s.displayName === v.name);
  return h(
    "li",
    { "data-workspace-voice": v.name },
    h("span", { class: "speaker-name" }, v.name),
    owner ? h("button", { class: "small voice-rename", on: { click: () => void renameSpeaker(owner) } }, t("main.rename")) : null,
    owner ? h("button", { class: "small danger voice-delete", on: { click: () => void deleteSpeaker(owner) } }, t("main.delete")) : null,
  );
}

export function renderSpeakers(): void {
  redraw(speakersBox, () =>
    mount(
      speakersBox,
      h("h2", null, t("main.workspaceSpeakers")),
      speakers.length
        ? h(
            "ul",
            { class: "speaker-list", id: "speaker-list" },
            speakers.map((s) =>
              h(
                "li",
                { "data-speaker": s.id },
                h("span", { class: "speaker-name" }, s.displayName),
                h("span", { class: "muted" }, t("main.segments", { count: s.segmentCount })),
                h("button", { class: "small", "data-key": `sr:${s.id}`, on: { click: () => void renameSpeaker(s) } }, t("main.rename")),
                h("button", { class: "small danger", "data-key": `sd:${s.id}`, on: { click: () => void deleteSpeaker(s) } }, t("main.delete")),
              ),
            ),
          )
        : h("p", { class: "muted" }, t("main.noSpeakers")),
      h("div", { class: "row buttons" }, h("button", { id: "add-speaker", on: { click: () => void addSpeaker() } }, t("main.addSpeaker"))),
      voices.length ? [h("h2", null, t("main.registeredSpeakers")), h("ul", { class: "speaker-list", id: "workspace-voice-list" }, voices.map(workspaceVoiceView))] : null,
      appVoicesView(),
      personsView(faces, speakers, { assign: (f, speakerId) => void call(() => page.client.invoke("assign_face_cluster_speaker", { workspaceId: wsId(), videoId: f.videoId, clusterId: f.clusterId, speakerId })).then(() => loadSpeakers()) }),
    ),
  );
}
