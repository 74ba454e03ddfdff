// The commands a user reaches only from a page of their own, driven in the
// real application through WebKitWebDriver: the voices registered for every
// workspace renamed and deleted on the speakers page; the search page's shot
// search, with key frames, a shot opened in the player and marked as a
// highlight, and the files with highlights; speaker recognition on a
// transcript, a segment's voice registered and its speaker named from it
// on, with the text marks and deleted pauses read back after recognition;
// an installed model file deleted on the models page. What each flow
// changes is read back through the commands and from the files it keeps.
//
//   node paged.mjs BRELVO ARTEFACT_DIR E2E_MODELS
//
// One application start for every flow.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, transcriptionService } from "./driver.mjs";

const [app, artefacts, modelWriter] = process.argv.slice(2);
if (!app || !artefacts || !modelWriter) {
  console.error("usage: paged.mjs BRELVO ARTEFACT_DIR E2E_MODELS");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_500_000, prefix: "brelvo-paged-" });
const { tmp, until, check, click, type, run, invoke, switchTo, screenshot, answer } = R;

// ---- registered voices: rename, a cancelled delete, delete -------------------
async function registeredVoices() {
  // The application's data folder under the run's XDG data folder.
  const data = join(tmp, "share", "com.quornit.brelvo");
  const key = "wespeaker-resnet34-voxceleb";
  const prints = join(data, "speaker-voiceprints", key);
  const samples = join(data, "speaker-samples", key);
  mkdirSync(prints, { recursive: true });
  mkdirSync(samples, { recursive: true });
  writeFileSync(join(prints, "speaker-1a-2b.spkr"), "{}");
  writeFileSync(join(prints, "speaker-3c-4d.spkr"), "{}");
  writeFileSync(join(prints, "speaker-names.json"), JSON.stringify({ "speaker-1a-2b": "Anna", "speaker-3c-4d": "Carl" }));
  writeFileSync(join(samples, "speaker-1a-2b.wav"), "RIFF");
  const names = () => invoke("list_registered_speaker_profiles", { speakerModel: null }).then((r) => (r.ok ?? []).map((p) => p.name).sort());

  await click("#speakers");
  const shown = () => run("return [...document.querySelectorAll('#registered-voice-list .speaker-name')].map((e) => e.textContent).sort();");
  const listed = await until("the registered voices", async () => ((await shown()).length === 2 ? shown() : null));
  check("the speakers page lists the voices registered for every workspace", JSON.stringify(listed) === '["Anna","Carl"]', JSON.stringify(listed));
  await screenshot("paged-registered-voices");

  await click("[data-voice='Anna'] .voice-rename");
  await answer(true, "Bea");
  await until("the renamed voice", async () => ((await shown()).includes("Bea") ? true : null));
  check("a renamed voice is stored under its new name", JSON.stringify(await names()) === '["Bea","Carl"]', JSON.stringify(await names()));
  const renamed = await invoke("list_registered_speaker_profiles", { speakerModel: null }).then((r) => r.ok.find((p) => p.name === "Bea"));
  check("the renamed voice keeps its voice sample", !!renamed?.samplePath && existsSync(renamed.samplePath), JSON.stringify(renamed));

  // Delete asks first: cancelled, nothing is removed.
  await click("[data-voice='Carl'] .voice-delete");
  const question = await run("return document.querySelector('.overlay .dialog p').textContent;");
  check("deleting a voice asks first, naming it", question.includes("Carl"), question);
  await screenshot("paged-registered-voice-delete");
  await answer(false);
  check("a cancelled delete keeps the voice", JSON.stringify(await names()) === '["Bea","Carl"]' && existsSync(join(prints, "speaker-3c-4d.spkr")), JSON.stringify(await names()));

  await click("[data-voice='Bea'] .voice-delete");
  await answer(true);
  await until("the deleted voice gone from the page", async () => (JSON.stringify(await shown()) === '["Carl"]' ? true : null));
  check("a deleted voice leaves the store with its voiceprint and sample", JSON.stringify(await names()) === '["Carl"]' && !existsSync(join(prints, "speaker-1a-2b.spkr")) && !existsSync(join(samples, "speaker-1a-2b.wav")), JSON.stringify(await names()));
  await click("#speakers");
}

// ---- shot search: key frames, a shot opened at its start, highlights --------
async function shotSearch(wsid, media) {
  const shots = () => invoke("list_workspace_video_shots", { workspaceId: wsid, relativePath: "clip.mp4" }).then((r) => r.ok ?? []);
  await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "clip.mp4", lightweight: false });
  const all = await until("the clip's shots", async () => ((await shots()).length >= 4 ? shots() : null), 300_000);
  // The towers of this run are small and random: a description some shot
  // lies close enough to.
  let query = null;
  let expected = [];
  for (const q of ["a red picture", "blue", "green grass", "a grey wall", "colour", "sunset", "a", "the studio"]) {
    expected = (await invoke("search_workspace_video_shots", { workspaceId: wsid, relativePath: "clip.mp4", query: q })).ok ?? [];
    if (expected.length) {
      query = q;
      break;
    }
  }
  check("a description finds shots of the indexed clip", query !== null, JSON.stringify(all.map((x) => x.id)));
  if (query === null) return;

  await click("#subtitle-search");
  await until("the shot search", () => run("return !!document.querySelector('#shot-search #shot-query') && document.querySelector('#shot-video').value === 'clip.mp4';"));
  await type("#shot-query", query);
  await click("#shot-go");
  const hits = await until("the shot hits with their key frames", () =>
    run("const l = [...document.querySelectorAll('#shot-hits .shot-hit')]; return l.length && l.every((e) => { const i = e.querySelector('img.thumb'); return i && i.complete && i.naturalWidth > 0; }) ? l.map((e) => ({ id: Number(e.dataset.shot), src: e.querySelector('img.thumb').getAttribute('src') })) : null;"),
  );
  check("the shot search lists the command's shots, best first", JSON.stringify(hits.map((x) => x.id)) === JSON.stringify(expected.map((x) => x.id)), JSON.stringify({ hits, expected: expected.map((x) => x.id) }));
  check("each hit shows its key frame from the workspace's data folder", hits.every((x) => x.src.startsWith("/workspace-image?path=") && decodeURIComponent(x.src).includes("/.brelvo/")), JSON.stringify(hits));
  await screenshot("paged-shot-search");

  const shot = expected[0];
  await click(`#shot-hits [data-shot='${shot.id}'] .shot-highlight`);
  await until("the shot marked", async () => ((await shots()).find((x) => x.id === shot.id)?.isHighlighted ? true : null));
  check("a shot marked as highlight is stored so, the others not", (await shots()).every((x) => x.isHighlighted === (x.id === shot.id)));
  check("the marked shot's button offers to unmark it", (await run("return document.querySelector(arguments[0]).getAttribute('aria-pressed');", [`#shot-hits [data-shot='${shot.id}'] .shot-highlight`])) === "true");
  await screenshot("paged-shot-highlighted");
  await click(`#shot-hits [data-shot='${shot.id}'] .shot-highlight`);
  await until("the shot unmarked", async () => ((await shots()).every((x) => !x.isHighlighted) ? true : null));
  check("an unmarked shot is stored as no highlight", (await shots()).every((x) => !x.isHighlighted));

  // A stored highlight of the clip (as the AI highlight detection keeps
  // them) shows in the list of files with highlights.
  execFileSync("sqlite3", [join(media, ".brelvo", "db.sqlite"), ".timeout 30000", "INSERT INTO highlights (video_id, start_time, end_time, score, highlight_type, title, source, selected) SELECT id, 3.2, 4.8, 0.9, 'quote', 'The green shot', 'llm', 1 FROM media_files WHERE file_name = 'clip.mp4';"]);
  // Away and back: the page reads them again when it opens.
  await click("#subtitle-search");
  await until("the details again", () => run("return !document.querySelector('#shot-search');"));
  await click("#subtitle-search");
  const files = await until("the files with highlights", () => run("return [...document.querySelectorAll('#highlight-file-list .highlight-file')].map((e) => e.dataset.path + '|' + e.textContent);").then((l) => (l.length ? l : null)));
  check("the files with highlights list the clip and its highlight", files.length === 1 && files[0].startsWith("clip.mp4|clip.mp4") && files[0].includes("The green shot"), JSON.stringify(files));
  await screenshot("paged-highlight-files");

  // A shot opens in the player at its start, standing still.
  const later = expected.find((x) => x.startMs > 0) ?? expected[0];
  await click(`#shot-hits [data-shot='${later.id}'] .shot-open`);
  const at = await until("the player at the shot's start", async () => {
    const v = (await invoke("get_av_player_state", { windowLabel: "main" })).ok;
    return v && Math.abs(v.currentTimeSeconds - later.startMs / 1000) <= 0.05 ? v : null;
  });
  check("an opened shot stands in the player at its start", !at.isPlaying && (await R.text("#details-name")) === "clip.mp4", JSON.stringify({ at, later }));
  await screenshot("paged-shot-opened");
}

// ---- speakers of a transcript: recognition, a voice registered, a name from a segment on ----
const words = (list) => list.map(([w, a, b], i) => ({ word: i ? ` ${w}` : w, start: a, end: b }));
const serviceSegments = [
  { start: 0.2, end: 2.4, text: "the morning train leaves", words: words([["the", 0.2, 0.4], ["morning", 0.4, 1.0], ["train", 1.0, 1.6], ["leaves", 1.6, 2.4]]) },
  { start: 3.6, end: 5.6, text: "we take the bus", words: words([["we", 3.6, 4.0], ["take", 4.0, 4.6], ["the", 4.6, 4.9], ["bus", 4.9, 5.6]]) },
];

async function transcriptSpeakers(wsid, clip) {
  const stored = () => invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: clip }).then((r) => r.ok);
  const gapKeys = () => invoke("get_transcript_deleted_gap_keys", { workspaceId: wsid, mediaFilePath: clip }).then((r) => r.ok ?? []);
  const marks = (tr) => ({
    deleted: tr.segments.flatMap((x) => x.deletedRanges.map((r) => r.text)),
    highlighted: tr.segments.flatMap((x) => (x.highlightedRanges ?? []).map((r) => r.text)),
  });
  await click("[data-path='clip.mp4']");
  await invoke("set_config_value", { key: "model_supplier", value: [{ supplier_id: "quornit", enabled: true, api_key: "paged-account-token" }] });
  await until("the remote transcription form", () => run("return !!document.querySelector('#remote-transcription');"));
  await run("const d = document.querySelector('#remote-transcription'); d.open = true; d.scrollIntoView(); const l = document.querySelector('#remote-language'); l.value = 'en'; l.dispatchEvent(new Event('change'));");
  await click("#remote-transcribe");
  await until("the transcript", () => run("return document.querySelectorAll('.segment .word').length >= 8 || null;"), 300_000);
  let tr = await stored();
  const [s0, s1] = tr.segments;
  // A word struck, one highlighted and the pause between the segments deleted.
  await invoke("mark_transcript_text_ranges_deleted", { workspaceId: wsid, mediaFilePath: clip, ranges: [{ segmentId: s0.id, startOffset: 4, endOffset: 11, text: "morning" }] });
  await invoke("mark_transcript_text_ranges_highlighted", { workspaceId: wsid, mediaFilePath: clip, ranges: [{ segmentId: s1.id, startOffset: 12, endOffset: 15, text: "bus" }] });
  await invoke("mark_transcript_gaps_deleted", { workspaceId: wsid, mediaFilePath: clip, gapKeys: [`${s0.id}-${s1.id}`] });
  await click("[data-path='clip.mp4']");
  const before = { ...marks(await stored()), gaps: (await gapKeys()).length };

  // What the page shows first: the audio the voices are read from.
  const context = (await invoke("get_transcript_speaker_recognition_context", { workspaceId: wsid, mediaFilePath: clip })).ok;
  const audio = await until("the recognition's audio", () => run("const e = document.querySelector('#speaker-audio'); return e ? e.title : null;"));
  check("the transcript page names the audio speaker recognition reads", audio === context.audioPath && audio.includes("/.brelvo/"), JSON.stringify({ audio, context }));
  await screenshot("paged-speaker-recognition");

  await click("#recognize-speakers");
  tr = await until("the recognised speakers", async () => {
    const now = await stored();
    return now.segments.every((x) => x.speakerName) ? now : null;
  }, 300_000);
  const shown = await until("the speakers on the page", () => run("const l = [...document.querySelectorAll('.segment .speaker')].map((b) => b.textContent); return l.length === 2 && !l.includes(arguments[0]) ? l : null;", ["No speaker"]));
  check("recognised speakers are stored and shown on each segment", JSON.stringify(shown) === JSON.stringify(tr.segments.map((x) => x.speakerName)) && tr.speakers.length >= 1, JSON.stringify({ shown, stored: tr.segments.map((x) => x.speakerName) }));
  const after = { ...marks(tr), gaps: (await gapKeys()).length };
  check("speaker recognition keeps the text marks and the deleted pause", JSON.stringify(after) === JSON.stringify(before) && before.deleted.length === 1 && before.highlighted.length === 1 && before.gaps === 1, JSON.stringify({ before, after }));
  await screenshot("paged-speakers-recognised");

  // Segment 1's voice registered as Ann's.
  const [r0, r1] = tr.segments;
  await click(`[data-key='s:${r0.id}']`);
  await click(".speaker-menu [data-action='register']");
  await answer(true, "Ann");
  const voices = await until("Ann's voiceprint", async () => {
    const l = (await invoke("list_workspace_registered_speaker_profiles", { workspaceId: wsid, speakerModel: null })).ok ?? [];
    return l.some((v) => v.name === "Ann") ? l : null;
  });
  check("a segment's voice becomes a workspace speaker's voiceprint", voices.length === 1 && !!voices[0].samplePath, JSON.stringify(voices));
  check("registering a voice leaves the segments' speakers alone", JSON.stringify((await stored()).segments.map((x) => x.speakerName)) === JSON.stringify(tr.segments.map((x) => x.speakerName)));

  // The second segment's speaker named Ben from it on; undone as one edit.
  await click(`[data-key='s:${r1.id}']`);
  await click(".speaker-menu [data-action='later']");
  await answer(true, "Ben");
  const named = await until("Ben from the second segment on", async () => {
    const now = await stored();
    return now.segments[1].speakerName === "Ben" ? now : null;
  });
  check("a name from a segment on leaves the segments before it alone", named.segments[0].speakerName === r0.speakerName, JSON.stringify(named.segments.map((x) => x.speakerName)));
  await screenshot("paged-speaker-from-here");
  await click("#undo");
  const undone = await until("the name undone", async () => {
    const now = await stored();
    return now.segments[1].speakerName === r1.speakerName ? now : null;
  }).catch(() => null);
  check("the name from a segment on is undone as one edit", !!undone, JSON.stringify((await stored()).segments.map((x) => x.speakerName)));

  // The same recognition as a task: it runs to its end, the page shows its speakers.
  await click("#queue-speaker-recognition");
  const task = await until("the speaker recognition task", async () => {
    const t = ((await invoke("list_task_executions")).ok ?? []).find((x) => x.taskType === "speaker_recognition");
    return t && !["pending", "running"].includes(t.status) ? t : null;
  }, 300_000);
  check("speaker recognition queued from the transcript completes", task.status === "completed", JSON.stringify(task));
  const final = await stored();
  const page = await until("the task's speakers on the page", () => run("return [...document.querySelectorAll('.segment .speaker')].map((b) => b.textContent);").then((l) => (JSON.stringify(l) === JSON.stringify(final.segments.map((x) => x.speakerName)) ? l : null)));
  check("the task's speakers are shown", page.every(Boolean), JSON.stringify(page));
}

// ---- the models page: an installed model file deleted, asked first ----------
async function deleteModelFile(models) {
  await click("#settings");
  const row = await until("an installed model of the run's folder", () =>
    run("const r = [...document.querySelectorAll('li.model.found')].find((e) => (e.querySelector('.model-state').title || '').startsWith(arguments[0] + '/')); return r ? { file: r.dataset.model, path: r.querySelector('.model-state').title } : null;", [models]),
  );
  const rowCss = `li.model[data-model='${row.file}']`;
  await click(`${rowCss} .model-delete`);
  const question = await run("return document.querySelector('.overlay .dialog p').textContent;");
  check("deleting a model file asks first, naming the file and its path", question.includes(row.file) && question.includes(row.path), question);
  await screenshot("paged-model-delete");
  await answer(false);
  check("a cancelled delete keeps the model file", existsSync(row.path));
  await click(`${rowCss} .model-delete`);
  await answer(true);
  const states = await until("the model shown missing", () => run("const l = [...document.querySelectorAll(arguments[0])].map((e) => e.className); return l.length && l.every((c) => c.includes('missing')) ? l : null;", [rowCss]));
  const listed = ((await invoke("list_required_models")).ok ?? []).filter((m) => m.fileName === row.file);
  check("a deleted model file is gone from the disk and the models are read again", !existsSync(row.path) && states.length >= 1 && listed.length >= 1 && listed.every((m) => !m.path), JSON.stringify({ row, listed }));
  await screenshot("paged-model-deleted");
}

async function main() {
  const media = join(tmp, "media", "paged");
  mkdirSync(media, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  execFileSync("espeak-ng", ["-w", join(tmp, "speech.wav"), "The morning train leaves the station at seven. I would rather take the bus."]);
  // Four colour blocks, four shots, with speech beneath.
  const blocks = ["0xdd2222", "0x101080", "0x20c020", "0x808080"].flatMap((c) => ["-f", "lavfi", "-i", `color=c=${c}:s=320x180:r=25:d=1.6`]);
  execFileSync("ffmpeg", [...ff, ...blocks, "-i", join(tmp, "speech.wav"), "-filter_complex", "[0][1][2][3]concat=n=4:v=1:a=0[v]", "-map", "[v]", "-map", "4:a", "-t", "6.4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", join(media, "clip.mp4")]);
  const models = join(tmp, "models");
  execFileSync(modelWriter, [models, "--shots-and-speakers"]);

  const servicePort = await freePort();
  await transcriptionService(servicePort, serviceSegments); // ends with the run
  await R.start(app, R.env({ SOCKET_PORT: String(await freePort()), PUBLIC_API_BASE_URL: `http://127.0.0.1:${servicePort}` }));
  await until("the selector page", () => switchTo("workspace-selector"));
  await until("the selector rendered", () => run("return !!document.querySelector('#folder');"));
  await type("#folder", media);
  await click("#open-folder");
  await until("the main window", () => switchTo("main"));
  await until("the tree", () => run("return document.querySelectorAll('.tree .node-name').length >= 1 || null;"));
  await invoke("allow_local_model_directory", { path: models });
  await invoke("set_config_value", { key: "settings.local_model_directory", value: models });
  await invoke("set_config_value", { key: "settings.indexing", value: { autoVideoUnderstanding: false, autoRecognizeSpeakerEmotions: false } });
  await invoke("set_config_value", { key: "settings.speaker", value: { speakerModel: join(models, "wespeaker-resnet34-voxceleb.gguf"), autoSpeakerCount: false, speakerCount: 2 } });

  const wsid = (await invoke("list_workspaces")).ok[0].id;
  await registeredVoices();
  await shotSearch(wsid, media);
  await transcriptSpeakers(wsid, join(media, "clip.mp4"));
  await deleteModelFile(models);
}

await R.finish(main);
