// What a video editor meets in the real application, driven through
// WebKitWebDriver with real clicks and keys: the shot search says why it
// found nothing; smart removal marks the pauses between the words of a long
// segment that the transcript shows, and lists each one; a batch of files
// names the one that failed, and that file warns instead of waiting to be
// indexed; choosing several rows while a video is shown brings no internal
// text to the page; the player's position read every 0.1 s while it plays
// leaves the page taking clicks and keys; at 1024 x 640 the transcript shows
// five lines and its buttons take clicks; the waveform's cut regions carry
// labels; the recovery offer comes after a crash only (not after a clean
// end), with its date in the page's language.
//
//   node editor3.mjs BRELVO ARTEFACT_DIR E2E_MODELS
//
// The transcript comes from a loopback transcription service, so its words
// and pauses are known.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, openSync, readSync, closeSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, sleep, skipWithoutDriver, transcriptionService } from "./driver.mjs";

const [app, artefacts, modelWriter] = process.argv.slice(2);
if (!app || !artefacts || !modelWriter) {
  console.error("usage: editor3.mjs BRELVO ARTEFACT_DIR E2E_MODELS");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_500_000, prefix: "brelvo-editor3-" });
const { tmp, until, check, wd, click, type, run, invoke, screenshot, switchTo } = R;
const s = R.s;

// One segment whose pauses lie between its words (0.9 s after "red", 1.0 s
// after "hat", 0.1 s after "sun"; the transcription splits a segment at
// longer ones), then a second one two seconds later.
const words = (list) => list.map(([w, a, b], i) => ({ word: i ? ` ${w}` : w, start: a, end: b }));
const serviceSegments = [
  { start: 0.2, end: 5.0, text: "red sun hat day", words: words([["red", 0.2, 0.8], ["sun", 1.7, 2.3], ["hat", 2.4, 3.0], ["day", 4.0, 5.0]]) },
  { start: 7.0, end: 8.0, text: "big cow", words: words([["big", 7.0, 7.5], ["cow", 7.6, 8.0]]) },
  // Short lines close together: a transcript longer than the window.
  ...["run fast", "go home", "sit down", "look up", "stand tall"].map((text, i) => {
    const start = 8.1 + i * 0.35;
    const [a, b] = text.split(" ");
    return { start, end: start + 0.3, text, words: words([[a, start, start + 0.14], [b, start + 0.15, start + 0.3]]) };
  }),
];
const clipSeconds = 10;

const data = join(tmp, "share", "com.quornit.brelvo");
const sessionCopy = join(data, "recovery", "editor-session.json");
const state = () => invoke("get_av_player_state", { windowLabel: "main" }).then((r) => r.ok);
const stored = (wsid, file) => invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: file }).then((r) => r.ok);
const gapKeys = (wsid, file) => invoke("get_transcript_deleted_gap_keys", { workspaceId: wsid, mediaFilePath: file }).then((r) => r.ok ?? []);
const press = (key) => R.actions([{ type: "key", id: "kb", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }]);
const tasksEnded = () => until("every task ended", async () => (((await invoke("list_task_executions")).ok ?? []).every((t) => !["pending", "running", "queued"].includes(t.status)) ? true : null), 300_000);
// Every text the status line showed, kept by the page from now on.
const watchStatus = () =>
  run(`window.__statuses = [];
    const seen = () => { const e = document.querySelector('.status'); if (e && e.textContent) window.__statuses.push(e.textContent); };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });`);

// A click with Control held, as a person makes it (found again when a
// redraw replaced the row meanwhile).
const ctrlClick = (css) =>
  until(`a Ctrl-click on ${css}`, async () => {
    await ctrlClickOnce(css);
    return true;
  });
async function ctrlClickOnce(css) {
  const id = await R.find(css);
  const el = { "element-6066-11e4-a52e-4f735466cecf": id };
  await R.actions([
    { type: "key", id: "kb", actions: [{ type: "keyDown", value: "\uE009" }, { type: "pause", duration: 0 }, { type: "pause", duration: 0 }, { type: "pause", duration: 0 }, { type: "keyUp", value: "\uE009" }] },
    { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pause", duration: 0 }, { type: "pointerMove", origin: el, x: 0, y: 0 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause", duration: 0 }] },
  ]);
  await wd("DELETE", s("/actions")).catch(() => null);
}

async function shotSearchWhy() {
  await click("#subtitle-search");
  await until("the shot search", () => run("return !!document.querySelector('#shot-search #shot-query') && document.querySelector('#shot-video').value === 'clip.mp4';"));
  await type("#shot-query", "a red picture");
  await click("#shot-go");
  return until("the shot search's answer", () => run("const e = document.querySelector('#no-shot-hits'); return e && !document.querySelector('#shot-go').disabled ? e.textContent : null;"));
}

async function main() {
  const media = join(tmp, "media", "take");
  mkdirSync(media, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  const speech = join(tmp, "speech.wav");
  // Speech all along, so that the voice activity keeps the long segment whole.
  execFileSync("espeak-ng", ["-s", "110", "-w", join(tmp, "a.wav"), "red sun hat day big cow run and the red sun hat day big cow run and the red sun hat day big cow run"]);
  execFileSync("ffmpeg", [...ff, "-i", join(tmp, "a.wav"), "-f", "lavfi", "-t", String(clipSeconds), "-i", "anullsrc=r=22050:cl=mono", "-filter_complex", "[0][1]concat=n=2:v=0:a=1", speech]);
  const clip = join(media, "clip.mp4");
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", `color=c=0x3060a0:s=320x180:r=25:d=${clipSeconds}`, "-i", speech, "-t", String(clipSeconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", clip]);
  execFileSync("ffmpeg", [...ff, "-i", speech, "-t", "3", "-ar", "16000", "-ac", "1", join(media, "voice.wav")]);
  // The first 4 KiB of the video: a copy cut off (its index is at the end).
  const head = Buffer.alloc(4096);
  const fd = openSync(clip, "r");
  readSync(fd, head, 0, head.length, 0);
  closeSync(fd);
  writeFileSync(join(media, "cut-off.mp4"), head);
  const models = join(tmp, "models");
  execFileSync(modelWriter, [models, "--shots-and-speakers"]);
  // No image tower: the key frames get no vectors.
  rmSync(join(models, "clip-vit-large-patch14.gguf"));

  const servicePort = await freePort();
  const service = await transcriptionService(servicePort, serviceSegments);
  try {
    const env = await R.serviceEnv(servicePort, models);
    let started = await R.start(app, env);
    await R.openFolder(media, 3);
    await wd("POST", s("/window/rect"), { x: 0, y: 0, width: 1440, height: 900 });
    const wsid = (await invoke("list_workspaces")).ok[0].id;
    await invoke("allow_local_model_directory", { path: models });
    await invoke("set_config_value", { key: "settings.local_model_directory", value: models });
    await invoke("set_config_value", { key: "settings.indexing", value: { autoVideoUnderstanding: false, autoRecognizeSpeakerEmotions: false } });
    await tasksEnded();
    await watchStatus();

    // ---- a batch of two files, one cut off ----
    await click("[data-path='voice.wav']");
    await ctrlClick("[data-path='cut-off.mp4']");
    await until("two files chosen", () => run("return document.querySelector('#batch-index') ? true : null;"));
    await click("#batch-index");
    const row = await until("the batch's end", () => run("const r = document.querySelector('#batch-task'); return r && r.classList.contains('failed') ? r.innerText : null;"), 300_000);
    check("a batch row names the file that failed", row.includes("cut-off.mp4"), JSON.stringify(row));
    await screenshot("editor3-batch-failed");
    await click("[data-path='cut-off.mp4']");
    const details = await until("the cut-off file's details", () => run("const m = document.querySelector('#media-box'); return m && m.querySelector('#media-unreadable, #media-not-indexed, #media-details') ? m.innerText : null;"));
    check("a file whose index failed warns, and does not read as not indexed yet", !/Not indexed yet/.test(details) && !!(await run("return document.querySelector('#media-unreadable')?.textContent ?? null;")), JSON.stringify(details.slice(0, 400)));
    await screenshot("editor3-cut-off-file");

    // ---- the shot search's empty answers ----
    await click("[data-path='clip.mp4']");
    const before = await shotSearchWhy();
    check("an empty shot search of a video without shots says so", before !== "No shot matches." && /no shots/i.test(before), before);
    await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "clip.mp4", lightweight: false });
    await tasksEnded();
    const shots = (await invoke("list_workspace_video_shots", { workspaceId: wsid, relativePath: "clip.mp4" })).ok ?? [];
    await type("#shot-query", "a blue picture");
    await click("#shot-go");
    const after = await until("the shot search's answer after the index", () => run("const e = document.querySelector('#no-shot-hits'); return e && !document.querySelector('#shot-go').disabled && !/no shots/i.test(e.textContent) ? e.textContent : null;"));
    check("an empty shot search of key frames without vectors names the missing model", shots.length > 0 && after.includes("clip-vit-large-patch14.gguf"), JSON.stringify({ after, shots: shots.length }));
    await screenshot("editor3-shot-search-why");

    // ---- the transcript, and smart removal's pauses ----
    await click("[data-path='clip.mp4']");
    await R.transcribeOnline();
    await until("the transcript", () => run("return document.querySelectorAll('.segment .word').length >= 16 || null;"), 300_000);
    const tr = await stored(wsid, clip);
    console.log("transcript:", JSON.stringify(tr.segments.map((x) => [x.id, x.text, (x.words ?? []).map((w) => [w.id, w.word, w.startMs, w.endMs])])));
    const [s1, s2] = tr.segments;
    const w = s1.words;
    const shownGaps = await run("return [...document.querySelectorAll('.gap')].map((e) => e.dataset.gap);");
    await click("#smart-removal");
    await until("smart removal's form", () => run("return document.querySelector('#removal-pause-ms')?.value === '800' || null;"));
    await click("#removal-fillers");
    await click("#removal-retakes");
    await click("#removal-run");
    const listed = await until("what smart removal marked", () => run("const p = document.querySelector('#removal-preview'); return p ? { text: p.innerText, pauses: [...p.querySelectorAll('#removal-pauses li')].map((l) => l.textContent) } : null;"));
    const keys = (await gapKeys(wsid, clip)).sort();
    const want = [`${s1.id}:${w[0].id}`, `${s1.id}:${w[2].id}`, `${s1.id}-${s2.id}`].sort();
    check("smart removal marks every pause the transcript shows at its threshold, between words too", JSON.stringify(keys) === JSON.stringify(want) && want.every((k) => shownGaps.includes(k)), JSON.stringify({ keys, want, shownGaps }));
    check("smart removal lists each pause it marked with its length", listed.pauses.length === 3 && ["0.9 s", "1.0 s", "2.0 s"].every((x) => listed.pauses.some((p) => p.includes(x))), JSON.stringify(listed));
    await screenshot("editor3-smart-removal");
    await click("#removal-keep");

    // ---- the waveform's cut regions carry labels ----
    const regions = await until("the waveform's labelled regions", () => run("const l = [...document.querySelectorAll('#waveform .region-label, .waveform-strip .region-label')].map((e) => e.textContent); return l.length ? l : null;"), 30_000).catch(() => []);
    check("the waveform's cut regions are labelled", regions.length >= 3, JSON.stringify(regions));
    await screenshot("editor3-waveform");

    // ---- several rows chosen while a video is shown ----
    await until("the clip in the player", async () => ((await state())?.isReadyToPlay ? true : null));
    await ctrlClick("[data-path='voice.wav']");
    await until("two files chosen", () => run("return document.querySelector('#batch-clear') ? true : null;"));
    await sleep(1500);
    await click("#batch-clear").catch(() => null);
    const statuses = await run("return window.__statuses;");
    check("choosing several rows while a video is shown brings no internal text to the page", !statuses.some((x) => /AVPlayer|not initialized/.test(x)), JSON.stringify(statuses));

    // ---- the position read every 0.1 s while it plays ----
    await click(`[data-key='w:${s1.id}:0']`);
    await run("document.activeElement?.blur();");
    await click("#player-play");
    await until("playing", async () => ((await state())?.isPlaying ? true : null));
    const seen = [];
    let polling = true;
    const poller = (async () => {
      while (polling) {
        seen.push(await run("return document.querySelector('#player-position').textContent;").catch((e) => `error ${e.message}`));
        await sleep(100);
      }
    })();
    await sleep(1500);
    await press("k");
    const paused = await until("K pauses while the page is read", async () => ((await state())?.isPlaying === false ? true : null), 20_000).catch(() => false);
    await click("#player-play");
    const again = await until("a click plays while the page is read", async () => ((await state())?.isPlaying ? true : null), 20_000).catch(() => false);
    await sleep(1500);
    const label = await run("return document.querySelector('#player-position').textContent;");
    await press("k");
    polling = false;
    await poller;
    const distinct = new Set(seen.filter((x) => !x.startsWith("error")));
    check("while the page is read every 0.1 s during play, keys and clicks act and the time moves", paused === true && again === true && distinct.size >= 4, JSON.stringify({ paused, again, distinct: [...distinct], label }));
    await until("paused", async () => ((await state())?.isPlaying === false ? true : null));

    // ---- 1024 x 640 ----
    await wd("POST", s("/window/rect"), { x: 0, y: 0, width: 1024, height: 640 });
    await until("the layout at 1024 x 640", () => run("return window.innerWidth <= 1024 && window.innerHeight <= 640 || null;"));
    // The transcript scrolled to its first segment, just beneath the toolbar
    // that stays in view.
    const scroller = `let col = document.querySelector('#edit-toolbar').parentElement;
      while (col && !(/(auto|scroll)/.test(getComputedStyle(col).overflowY) && col.scrollHeight > col.clientHeight)) col = col.parentElement;`;
    // The window manager may apply the new size in more than one step, and
    // each step lays the page out anew: scroll and measure until a layout
    // shows the lines, or the last one is what the checks read.
    const scrollAndMeasure = async () => {
      await run(`${scroller}
        const first = document.querySelector('.segment'); const bar = document.querySelector('#edit-toolbar');
        col.scrollTop += bar.closest('.transcript').getBoundingClientRect().top - col.getBoundingClientRect().top;
        for (let i = 0; i < 3; i++) col.scrollTop += first.getBoundingClientRect().top - bar.getBoundingClientRect().bottom;`);
      await R.painted();
      return run(`const lines = new Set();
      for (const e of document.querySelectorAll('.segment .word')) {
        const b = e.getBoundingClientRect(); const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
        if (b.height > 0 && hit && (hit === e || e.contains(hit))) lines.add(Math.round(b.top));
      }
      // Every button a person sees takes a click on what shows of it (its
      // scrolling column cut to the window), scrolled or not.
      ${scroller}
      const view = col.getBoundingClientRect();
      const buttons = [...document.querySelector('#transcript-box').querySelectorAll('button')].filter((b) => b.offsetParent);
      const unreachable = [];
      for (const at of [0, 0.5, 1]) {
        col.scrollTop = at * (col.scrollHeight - col.clientHeight);
        for (const b of buttons) {
          const r = b.getBoundingClientRect();
          const top = Math.max(r.top, view.top, 0), bottom = Math.min(r.bottom, view.bottom, window.innerHeight);
          if (bottom - top < 4 || r.width < 4) continue;
          const hit = document.elementFromPoint(r.left + r.width / 2, (top + bottom) / 2);
          const over = hit && !(hit === b || b.contains(hit)) && !hit.closest('#edit-toolbar');
          if (over) unreachable.push({ button: b.id || b.textContent, under: hit.id || hit.className || hit.tagName });
        }
      }
      const wider = [...col.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > view.right + 1 && e.offsetParent).slice(0, 5).map((e) => e.id || e.className || e.tagName);
      return { lines: lines.size, unreachable, buttons: buttons.length, sideways: col.scrollWidth > col.clientWidth, wider };`);
    };
    let layout = await scrollAndMeasure();
    for (const started = Date.now(); layout.lines < 5 && Date.now() - started < 20_000; ) {
      await sleep(500);
      layout = await scrollAndMeasure();
    }
    await screenshot("editor3-1024x640-transcript");
    check("at 1024 x 640 the transcript shows five lines", layout.lines >= 5, JSON.stringify(layout));
    check("at 1024 x 640 every button of the transcript takes a click, nothing wider than its column", layout.unreachable.length === 0 && layout.buttons > 0 && !layout.sideways, JSON.stringify(layout));
    await screenshot("editor3-1024x640");
    await wd("POST", s("/window/rect"), { x: 0, y: 0, width: 1440, height: 900 });

    // ---- a voice registered for the workspace, renamed and deleted on the speakers page ----
    await invoke("set_config_value", { key: "settings.speaker", value: { speakerModel: join(models, "wespeaker-resnet34-voxceleb.gguf"), autoSpeakerCount: false, speakerCount: 2 } });
    await click(`[data-key='s:${s1.id}']`);
    await click(".speaker-menu [data-action='register']");
    await R.answer(true, "Ann");
    const profiles = () => invoke("list_workspace_registered_speaker_profiles", { workspaceId: wsid, speakerModel: null }).then((r) => (r.ok ?? []).map((v) => v.name));
    await until("Ann's voiceprint", async () => ((await profiles()).includes("Ann") ? true : null), 180_000);
    await click("#speakers");
    await click("#workspace-voice-list [data-workspace-voice='Ann'] .voice-rename");
    await R.answer(true, "Anna");
    const renamed = await until("the renamed voice", async () => ((await profiles()).includes("Anna") ? profiles() : null), 60_000).catch(profiles);
    const shownVoices = await until("the renamed voice on the page", () => run("const l = [...document.querySelectorAll('#workspace-voice-list .speaker-name')].map((e) => e.textContent); return l.includes('Anna') ? l : null;"), 30_000).catch(() => null);
    check("a voice registered for the workspace is renamed on the speakers page", JSON.stringify(renamed) === '["Anna"]' && !!shownVoices, JSON.stringify({ renamed, shownVoices }));
    await screenshot("editor3-workspace-voices");
    await click("#workspace-voice-list [data-workspace-voice='Anna'] .voice-delete");
    const asked = await until("the question", () => run("return document.querySelector('.overlay .dialog p')?.textContent ?? null;"));
    await R.answer(true);
    const left = await until("the deleted voice", async () => ((await profiles()).length === 0 ? [] : null), 60_000).catch(profiles);
    check("a voice registered for the workspace is deleted on the speakers page, after asking", left.length === 0 && asked.includes("Anna"), JSON.stringify({ left, asked }));
    await click("#speakers");
    await click("[data-path='clip.mp4']");

    // ---- a clean end: no offer at the next start ----
    check("the editing history is kept while the window is open", existsSync(sessionCopy));
    started.app.kill("SIGTERM");
    await until("the clean end", () => started.app.exitCode !== null || started.app.signalCode !== null, 60_000);
    started.driver.kill("SIGTERM");
    check("a clean end leaves no copy to offer", !existsSync(sessionCopy));
    started = await R.start(app, env);
    await until("the main window again", () => switchTo("main"));
    await until("the tree again", () => run("return document.querySelectorAll('.tree .node-name').length >= 3 || null;"));
    // The offer comes (if at all) before the page is done opening: the
    // transcript's file shown again and its tasks read.
    await sleep(3000);
    const offered = await run("return document.querySelector('.overlay .dialog p')?.textContent ?? null;");
    check("after a clean end the next start offers nothing", offered === null, JSON.stringify(offered));
    await screenshot("editor3-after-clean-end");

    // ---- a crash: the offer, its date in the page's language ----
    const prefs = (await invoke("load_preferences")).ok;
    await invoke("save_preferences", { preferences: { ...prefs, language: "zh" } });
    await click("[data-path='clip.mp4']");
    await until("the transcript", () => run("return document.querySelectorAll('.segment .word').length >= 16 || null;"), 120_000);
    await click(`[data-key='w:${s2.id}:1']`);
    await click("#delete-words");
    await until("the copy of the edit", () => existsSync(sessionCopy) || null);
    await sleep(500);
    started.app.kill("SIGKILL");
    await until("the kill", () => started.app.signalCode !== null, 60_000);
    started.driver.kill("SIGTERM");
    await R.start(app, env);
    await until("the main window after the crash", () => switchTo("main"));
    const question = await until("the offer to restore", () => run("return document.querySelector('.overlay .dialog p')?.textContent ?? null;"), 180_000);
    const now = new Date();
    const zhDate = `${now.getFullYear()}/${now.getMonth() + 1}/${now.getDate()}`;
    check("after a crash the offer comes, its date in the page's language", question.includes(zhDate) && !/AM|PM/.test(question), JSON.stringify({ question, zhDate }));
    await screenshot("editor3-recovery-offer-zh");
  } finally {
    service.close();
  }
}

await R.finish(main);
