// The transcript editor after the person's own edits, in the real
// application driven through WebKitWebDriver with real clicks and keys:
// speaker recognition labels the segments as they stand (a split stays, a
// speaker set by hand stays) and is one step of the history, undone with
// the edits before it; a segment made by a split is found by the workspace
// search, and a hit there or in the transcript's find puts the playhead on
// the word; an AI proposal whose text is not at its range is shown and left
// out; a name typed without its extension in the save dialog is written
// with it, outside the workspace.
//
//   node editor3_edits.mjs BRELVO ARTEFACT_DIR E2E_MODELS
//
// One application start. The transcript comes from a loopback transcription
// service (its words are known), the duplicate proposals from a loopback
// LLM endpoint, the speaker model from the suite's model writer.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, transcriptionService } from "./driver.mjs";

const [app, artefacts, modelWriter] = process.argv.slice(2);
if (!app || !artefacts || !modelWriter) {
  console.error("usage: editor3_edits.mjs BRELVO ARTEFACT_DIR E2E_MODELS");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_500_000, prefix: "brelvo-editor3-" });
const { tmp, until, check, click, type, run, invoke, screenshot } = R;

const CTRL = "\uE009";
const NULL = "\uE000";
const ENTER = "\uE007";

const words = (text, start, end) => {
  const list = text.split(" ");
  const step = (end - start) / list.length;
  return list.map((w, i) => ({ word: i ? ` ${w}` : w, start: start + i * step, end: start + (i + 1) * step - 0.02 }));
};
const sentences = ["hello world and welcome to the studio", "we set up the cameras and the lights", "now we record the first take together"];
const serviceSegments = sentences.map((text, i) => ({ start: 0.3 + i * 3, end: 2.9 + i * 3, text, words: words(text, 0.3 + i * 3, 2.9 + i * 3) }));

const status = () => run("const e = document.querySelector('.status'); return e ? { text: e.textContent, error: e.classList.contains('error') } : null;");
const player = () => invoke("get_av_player_state", { windowLabel: "main" }).then((r) => r.ok);

// An OpenAI-style endpoint on the loopback that proposes two cuts: one whose
// text is at its range, one that names 12 characters over a whole segment.
function llmService(port, content) {
  const server = createServer((req, res) => {
    req.on("data", () => {});
    req.on("end", () => {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ choices: [{ message: { content: content() } }], usage: { total_tokens: 9, prompt_tokens: 5, completion_tokens: 4 } }));
    });
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}

async function main() {
  const media = join(tmp, "media", "walk");
  const exports = join(tmp, "exports");
  mkdirSync(media, { recursive: true });
  mkdirSync(exports, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  execFileSync("espeak-ng", ["-w", join(tmp, "speech.wav"), sentences.join(". ")]);
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "color=c=0x3060a0:s=320x180:r=25:d=10", "-i", join(tmp, "speech.wav"), "-t", "10", "-af", "apad", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", join(media, "walk.mp4")]);
  const clip = join(media, "walk.mp4");
  const models = join(tmp, "models");
  execFileSync(modelWriter, [models, "--shots-and-speakers"]);

  const servicePort = await freePort();
  const service = await transcriptionService(servicePort, serviceSegments);
  let proposal = "{}";
  const llmPort = await freePort();
  const llm = await llmService(llmPort, () => proposal);
  try {
    await R.start(app, await R.serviceEnv(servicePort, models));
    await R.openFolder(media);
    const wsid = (await invoke("list_workspaces")).ok[0].id;
    await invoke("allow_local_model_directory", { path: models });
    await invoke("set_config_value", { key: "settings.local_model_directory", value: models });
    await invoke("set_config_value", { key: "settings.speaker", value: { speakerModel: join(models, "wespeaker-resnet34-voxceleb.gguf"), autoSpeakerCount: false, speakerCount: 2 } });
    const stored = () => invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: clip }).then((r) => r.ok);

    await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "walk.mp4", lightweight: true });
    await until("the light index", async () => (((await invoke("list_task_executions")).ok ?? []).some((t) => t.status === "completed") ? true : null), 300_000);
    await click("[data-path='walk.mp4']");
    await R.transcribeOnline();
    await until("the transcript shown", () => run("return document.querySelectorAll('.segment').length === 3 || null;"), 300_000);
    let tr = await stored();
    const [s0, s1, s2] = tr.segments.map((x) => x.id);

    // ---- speaker recognition on the segments as the person has them ----
    // "hello world and welcome | to the studio", and the third's speaker set by hand.
    await R.keys(`[data-key='w:${s0}:3']`, "s");
    tr = await until("the split", async () => ((await stored()).segments.length === 4 ? stored() : null));
    await invoke("create_workspace_speaker", { workspaceId: wsid, displayName: "Producer" });
    await click(`[data-key='s:${s2}']`);
    await click(".speaker-menu [data-speaker='Producer']");
    await until("the hand-set speaker", async () => ((await stored()).segments.find((x) => x.id === s2)?.speakerName === "Producer" ? true : null));
    const before = await stored();
    await until("the recognition's audio", () => run("return !!document.querySelector('#speaker-audio') || null;"));
    await click("#recognize-speakers");
    const labelled = await until("the recognised speakers", async () => {
      const now = await stored();
      return now.segments.every((x) => x.speakerName) ? now : null;
    }, 300_000);
    const ids = (t) => JSON.stringify(t.segments.map((x) => x.id));
    check("recognition keeps the segments the person made: none merged, none cut, every id kept", ids(labelled) === ids(before) && labelled.segments.length === 4, JSON.stringify(labelled.segments.map((x) => [x.id, x.text, x.speakerName])));
    check("recognition leaves a speaker set by hand", labelled.segments.find((x) => x.id === s2).speakerName === "Producer", JSON.stringify(labelled.segments.map((x) => x.speakerName)));
    await screenshot("editor3-recognised");
    // Undone as one step, then the hand-set speaker, then the split.
    await R.keys(`[data-key='w:${s1}:0']`, `${CTRL}z${NULL}`);
    const undone = await until("the recognition undone", async () => {
      const now = await stored();
      return JSON.stringify(now.segments.map((x) => x.speakerName)) === JSON.stringify(before.segments.map((x) => x.speakerName)) ? now : null;
    }).catch(() => stored());
    check("Ctrl+Z takes the recognition back in one step", JSON.stringify(undone.segments.map((x) => x.speakerName)) === JSON.stringify(before.segments.map((x) => x.speakerName)), JSON.stringify(undone.segments.map((x) => x.speakerName)));
    await click("#undo");
    await until("the hand-set speaker undone", async () => (!(await stored()).segments.find((x) => x.id === s2)?.speakerName ? true : null)).catch(() => null);
    await click("#undo");
    const unsplit = await until("the split undone", async () => ((await stored()).segments.length === 3 ? stored() : null)).catch(() => stored());
    const said = await status();
    check("the edits before the recognition are undone by the segments they named", unsplit.segments.length === 3 && !/not found/i.test(said?.text ?? ""), JSON.stringify({ said, segments: unsplit.segments.map((x) => x.text) }));

    // ---- search over the text as it stands, and a hit's playhead ----
    await R.keys(`[data-key='w:${s0}:3']`, "s");
    tr = await until("the split again", async () => ((await stored()).segments.length === 4 ? stored() : null));
    const half = tr.segments[1];
    check("the split makes a segment of its own", half.text === "to the studio" && half.id !== s0, JSON.stringify(half));
    await click("#subtitle-search");
    await until("the subtitle search", () => run("return !!document.querySelector('#subtitles-box #subtitle-query');"));
    await type("#subtitle-query", "studio");
    await click("#subtitle-go");
    const hits = await until("the hits", () => run("return [...document.querySelectorAll('#subtitle-hits .subtitle-hit')].map((b) => Number(b.dataset.segment));").then((l) => (l.length ? l : null)), 120_000).catch(() => []);
    // The segment holding the word comes first (the search by meaning may
    // add its neighbours after it).
    check("the workspace search finds the segment a split made", hits[0] === half.id, JSON.stringify({ hits, half: half.id }));
    const studio = half.words.find((w) => w.word.trim() === "studio");
    if (hits.length) {
      await click(`#subtitle-hits .subtitle-hit[data-segment='${hits[0]}']`);
      const at = await until("the playhead at the word", async () => {
        const p = await player();
        return p && Math.abs(p.currentTimeSeconds * 1000 - studio.startMs) < 15 ? p : null;
      }).catch(player);
      const shown = await run("const w = document.querySelector('.word.playing'); if (!w) return null; const b = w.getBoundingClientRect(); return { text: w.textContent.trim(), inView: b.top >= 0 && b.bottom <= innerHeight };");
      check("a search hit puts the playhead on its word and shows it", Math.abs((at?.currentTimeSeconds ?? -1) * 1000 - studio.startMs) < 15 && shown?.text === "studio" && shown.inView, JSON.stringify({ at, shown, want: studio.startMs }));
      await screenshot("editor3-search-hit");
    }
    // The transcript's own find: Enter goes to the word.
    const cameras = tr.segments[2].words.find((w) => w.word.trim() === "cameras");
    await type("#transcript-find", "cameras");
    await R.keys("#transcript-find", ENTER);
    const found = await until("the playhead at the found word", async () => {
      const p = await player();
      return p && Math.abs(p.currentTimeSeconds * 1000 - cameras.startMs) < 15 ? p : null;
    }).catch(player);
    const ringed = await run("const w = document.querySelector('.word.playing'); return w ? w.textContent.trim() : null;");
    check("the transcript's find moves the playhead to the word it rings", Math.abs((found?.currentTimeSeconds ?? -1) * 1000 - cameras.startMs) < 15 && ringed === "cameras", JSON.stringify({ found, ringed, want: cameras.startMs }));
    await screenshot("editor3-find");
    await R.keys("#transcript-find", `${CTRL}a${NULL}\uE003`);

    // ---- an AI proposal is applied only where its text is ----
    // The third segment "we set up the cameras and the lights" (index 2 of
    // four): "we set " is there; "hello world " is not what 0..36 holds.
    // The person's own endpoint, saved beside the account the transcription used.
    const saved = await invoke("save_llm_endpoint_settings", { settings: { apiUrl: `http://127.0.0.1:${llmPort}/v1`, model: "tiny", enabled: true }, apiKey: "sk-own" });
    if (!saved.ok) throw new Error(`the endpoint was not saved: ${saved.error}`);
    await invoke("set_config_value", { key: "action_model_settings", value: { ai_detect_duplicate: { supplier_id: "custom" } } });
    proposal = JSON.stringify({ ranges: [{ index: 2, start: 0, end: 7, text: "we set " }, { index: 3, start: 0, end: 36, text: "hello world " }] });
    await click("#ai-duplicates");
    const review = await until("the review", () => run("const r = document.querySelector('#duplicate-review'); return r ? { fits: [...r.querySelectorAll(':scope > ul li')].map((l) => l.textContent), off: [...r.querySelectorAll('#duplicate-mismatch li')].map((l) => l.textContent) } : null;"), 120_000);
    check("the review shows the proposal whose text is not at its range, apart", JSON.stringify(review) === JSON.stringify({ fits: ["we set "], off: ["hello world"] }), JSON.stringify(review));
    await screenshot("editor3-ai-mismatch");
    await click("#duplicate-apply");
    const struck = await until("the marks", async () => {
      const now = await stored();
      const d = now.segments.flatMap((x) => x.deletedRanges.map((r) => r.text));
      return d.length ? d : null;
    }).catch(() => []);
    check("\"Mark as deleted\" strikes only the text the reply named where it is", JSON.stringify(struck) === JSON.stringify(["we set "]), JSON.stringify(struck));
    await click("#undo");
    await until("the marks undone", async () => ((await stored()).segments.every((x) => !x.deletedRanges.length) ? true : null));

    // ---- a name typed without its extension, outside the workspace ----
    await run("const f = document.querySelector('#timeline-format'); f.value = 'otio'; f.dispatchEvent(new Event('change'));");
    await click("#export-timeline");
    await R.answerDialog("Export timeline", join(exports, "walk"));
    const line = await until("the timeline written", () => run("const w = document.querySelector('#timeline-written'); const s = document.querySelector('.status'); return (w && w.textContent) || (s && s.classList.contains('error') && s.textContent) || null;"), 120_000).catch(() => status());
    check("a bare name picked in the save dialog is written with the format's extension", existsSync(join(exports, "walk.otio")), JSON.stringify({ line, status: await status() }));
    await click("[data-path='walk.mp4']");
    await until("the export panel", () => run("return !!document.querySelector('#export-frame') || null;"));
    await click("#export-frame");
    await R.answerDialog("Save frame as PNG", join(exports, "still"));
    await until("the frame written", () => existsSync(join(exports, "still.png")) || null, 120_000).catch(() => null);
    check("a bare frame name picked in the save dialog is written as a PNG", existsSync(join(exports, "still.png")), JSON.stringify(await status()));
    await screenshot("editor3-exports");
  } finally {
    service.close();
    llm.close();
  }
}

await R.finish(main);
