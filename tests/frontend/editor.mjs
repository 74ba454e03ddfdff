// The transcript editor and the player in the real application, driven
// through WebKitWebDriver at 1440 × 900 and 1024 × 640: the file list's
// durations, kinds and key frames; the task list's bound, its fold and
// "Clear finished" (the failed rows in view too); ranges by Shift-click and Shift+arrows; undo and redo of
// every kind of edit, through a reload of the page; pauses as items; the
// speaker menu; smart removal's form; the player's picture clipped to its
// box (read from the screen, where the native picture shows), a segment
// played to its end by the player itself, a file that cannot be played;
// sound events and emotions on the strip; the key help.
//
//   node editor.mjs BRELVO ARTEFACT_DIR E2E_MODELS
//
// One application start for every step. The transcript comes from a
// loopback transcription service (the online road), so its words and
// pauses are known.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, transcriptionService } from "./driver.mjs";

const [app, artefacts, modelWriter] = process.argv.slice(2);
if (!app || !artefacts || !modelWriter) {
  console.error("usage: editor.mjs BRELVO ARTEFACT_DIR E2E_MODELS");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_500_000, prefix: "brelvo-editor-" });
const { tmp, until, check, wd, find, click, type, run, keys, invoke, switchTo, screenshot } = R;
const s = R.s;

const SHIFT = "\uE008";
const CTRL = "\uE009";
const NULL = "\uE000";
const RIGHT = "\uE014";
const DELETE = "\uE017";

// The service's transcript: two segments with a long pause inside the first
// and a longer one between them (both above the 800 ms pause setting).
const words = (list) => list.map(([w, a, b], i) => ({ word: i ? ` ${w}` : w, start: a, end: b }));
const serviceSegments = [
  { start: 0.2, end: 2.4, text: "so we start here now", words: words([["so", 0.2, 0.4], ["we", 0.5, 0.7], ["start", 1.7, 1.9], ["here", 1.9, 2.1], ["now", 2.1, 2.4]]) },
  { start: 4.0, end: 5.6, text: "and then we end", words: words([["and", 4.0, 4.3], ["then", 4.3, 4.7], ["we", 4.7, 5.0], ["end", 5.0, 5.6]]) },
];

// Where the window lies on the screen and how big its page is.
async function windowAt(w, h) {
  await wd("POST", s("/window/rect"), { x: 0, y: 0, width: w, height: h });
  return until(`the window at ${w}x${h}`, async () => {
    const rect = await wd("GET", s("/window/rect"));
    const inner = await run("return [innerWidth, innerHeight];");
    return inner[0] === w && inner[1] === h ? rect : null;
  });
}

// The boxes of the page's parts, in page pixels.
const boxes = () =>
  run(`const r = (q) => { const e = document.querySelector(q); if (!e) return null; const b = e.getBoundingClientRect(); return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.width, height: b.height }; };
    return { slot: r('#player-video'), pane: r('.details-pane'), tasks: r('footer.tasks'), topbar: r('.topbar'), tree: r('.tree-pane'), transcript: r('#transcript-box'), play: r('#player-play'), seek: r('#player-seek'), W: innerWidth, H: innerHeight };`);

// The native picture of the generated clip is magenta: where it shows on
// the screen.
const magenta = ([r, g, b]) => r > 190 && g < 80 && b > 190;
function pictureOnScreen(grab, win) {
  let minX = Infinity, minY = Infinity, maxX = -1, maxY = -1, count = 0;
  for (let y = 0; y < grab.height; y += 2) {
    for (let x = 0; x < grab.width; x += 2) {
      if (!magenta(grab.at(x, y))) continue;
      count++;
      minX = Math.min(minX, x - win.x);
      maxX = Math.max(maxX, x - win.x);
      minY = Math.min(minY, y - win.y);
      maxY = Math.max(maxY, y - win.y);
    }
  }
  return count ? { left: minX, top: minY, right: maxX, bottom: maxY, count } : null;
}

// The picture lies inside the slot, fills it (the clip and the slot are both
// 16:9, give or take the slot's height cap), and shows nowhere else: not
// over the task list, the top bar or the file list.
// The screen without the page's own pictures of the clip (its key frames
// in the file list and the shot list): what is magenta then is the player's.
async function grabPlayer(label) {
  await run("document.documentElement.classList.add('no-page-images'); if (!document.querySelector('#no-page-images')) document.head.append(Object.assign(document.createElement('style'), { id: 'no-page-images', textContent: 'html.no-page-images img { visibility: hidden; }' }));");
  try {
    return await R.screen(`player-${label}`, 1920, 1080);
  } finally {
    await run("document.documentElement.classList.remove('no-page-images');");
  }
}

async function checkPicture(label, w, h) {
  const win = await windowAt(w, h);
  await until("the picture placed in its slot", async () => {
    const grab = await grabPlayer(label);
    const pic = pictureOnScreen(grab, win);
    const b = await boxes();
    return pic && Math.abs(pic.left - b.slot.left) <= 4 && Math.abs(pic.right - b.slot.right) <= 4 ? true : null;
  }).catch(() => null);
  const grab = await grabPlayer(label);
  const pic = pictureOnScreen(grab, win);
  const b = await boxes();
  const inside = pic && pic.left >= b.slot.left - 3 && pic.top >= b.slot.top - 3 && pic.right <= b.slot.right + 3 && pic.bottom <= b.slot.bottom + 3;
  const overlaps = (box) => pic && box && pic.left < box.right && pic.right > box.left && pic.top < box.bottom && pic.bottom > box.top;
  check(`at ${w}x${h} the picture stays inside its box`, !!inside && !overlaps(b.tasks) && !overlaps(b.topbar) && !overlaps(b.tree), JSON.stringify({ pic, slot: b.slot, tasks: b.tasks }));
  check(`at ${w}x${h} the picture fills its box`, !!pic && pic.right - pic.left >= b.slot.width * 0.6 && pic.bottom - pic.top >= b.slot.height * 0.6, JSON.stringify({ pic, slot: b.slot }));
  const controls = b.play && b.seek && b.play.bottom <= b.pane.bottom && b.play.top >= b.slot.bottom - 1 && b.seek.bottom <= b.pane.bottom;
  check(`at ${w}x${h} the player's controls are in view under the picture`, !!controls, JSON.stringify(b));
  check(`at ${w}x${h} the task list takes at most a third of the window`, b.tasks.height <= h / 3 + 1, JSON.stringify(b.tasks));
  check(`at ${w}x${h} nothing is wider than the window`, b.tasks.width <= w + 1 && b.pane.right <= w + 1, JSON.stringify(b));
  return b;
}

const stored = (wsid, file) => invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: file }).then((r) => r.ok);
const gapKeys = (wsid, file) => invoke("get_transcript_deleted_gap_keys", { workspaceId: wsid, mediaFilePath: file }).then((r) => r.ok ?? []);
const deletedTexts = (tr) => tr.segments.flatMap((x) => x.deletedRanges.map((r) => r.text));

async function main() {
  const media = join(tmp, "media", "shoot");
  mkdirSync(media, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  const speech = join(tmp, "speech.wav");
  execFileSync("espeak-ng", ["-w", join(tmp, "a.wav"), "Hello from the studio."]);
  execFileSync("ffmpeg", [...ff, "-i", join(tmp, "a.wav"), "-f", "lavfi", "-t", "5", "-i", "anullsrc=r=22050:cl=mono", "-filter_complex", "[0][1]concat=n=2:v=0:a=1", speech]);
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "color=c=0xff00ff:s=320x180:r=25:d=6", "-i", speech, "-t", "6", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", join(media, "clip.mp4")]);
  execFileSync("ffmpeg", [...ff, "-i", speech, "-t", "4", "-ar", "16000", "-ac", "1", join(media, "voice.wav")]);
  writeFileSync(join(media, "broken.mov"), "this is not a movie\n");
  const models = join(tmp, "models");
  execFileSync(modelWriter, [models]);

  const servicePort = await freePort();
  const service = await transcriptionService(servicePort, serviceSegments);
  try {
    await R.start(app, await R.serviceEnv(servicePort, models));
    await until("the selector page", () => switchTo("workspace-selector"));
    await until("the selector rendered", () => run("return !!document.querySelector('#folder');"));
    await type("#folder", media);
    await click("#open-folder");
    await until("the main window", () => switchTo("main"));
    await until("the tree", () => run("return document.querySelectorAll('.tree .node-name').length >= 3 || null;"));
    await windowAt(1440, 900);
    const wsid = (await invoke("list_workspaces")).ok[0].id;
    const clip = join(media, "clip.mp4");

    // Models from the folder of the settings; no model for video understanding.
    await invoke("allow_local_model_directory", { path: models });
    await invoke("set_config_value", { key: "settings.local_model_directory", value: models });
    await invoke("set_config_value", { key: "settings.indexing", value: { autoVideoUnderstanding: false, autoRecognizeSpeakerEmotions: false } });

    // ---- the file list: durations, kinds, the key frame of a video ----
    await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "clip.mp4", lightweight: false });
    await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "voice.wav", lightweight: true });
    await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "broken.mov", lightweight: true });
    const rows = await until("the file list's kinds and durations", async () => {
      const r = await run("return Object.fromEntries([...document.querySelectorAll('.tree-row')].map((e) => [e.dataset.path, { kind: e.querySelector('.icon')?.dataset.kind ?? null, duration: e.querySelector('.file-duration')?.textContent ?? null, thumb: (() => { const i = e.querySelector('img.file-thumb'); return i && i.complete && i.naturalWidth > 0 ? i.getAttribute('src') : null; })() }]));");
      return r["clip.mp4"]?.thumb && r["voice.wav"]?.duration && r["broken.mov"]?.kind === "unreadable" ? r : null;
    }, 300_000).catch(async (e) => {
      console.log("rows:", await run("return document.querySelector('.tree').innerHTML;"), "tasks:", await run("return document.querySelector('#task-list').innerText;"));
      throw e;
    });
    check("the file list shows each indexed file's duration", rows["clip.mp4"].duration === "0:06" && rows["voice.wav"].duration === "0:04" && rows["broken.mov"].duration === null, JSON.stringify(rows));
    check("the file list's icons tell a video, an audio file and an unreadable file", rows["clip.mp4"].kind === "video" && rows["voice.wav"].kind === "audio" && rows["broken.mov"].kind === "unreadable", JSON.stringify(rows));
    check("an indexed video shows its key frame from the index", decodeURIComponent(rows["clip.mp4"].thumb).includes("/.brelvo/"), rows["clip.mp4"].thumb);
    await screenshot("editor-file-list");

    // ---- the task list: failed in view, finished folded, bounded, cleared ----
    for (let i = 0; i < 10; i++) await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "voice.wav", lightweight: true });
    await until("every task ended", async () => (((await invoke("list_task_executions")).ok ?? []).every((t) => !["pending", "running"].includes(t.status)) ? true : null), 300_000);
    // Every row in its place before the toggle is clicked: a row that moves
    // later moves the toggle under the click.
    const fold = await until("the folded task list", () => run("const open = [...document.querySelectorAll('#task-list .task')]; const done = [...document.querySelectorAll('#finished-tasks .task')]; return done.length >= 11 && open.length === 1 ? { open: open.map((r) => r.className + '|' + r.querySelector('.task-file').textContent + '|' + (r.querySelector('.task-bar')?.textContent ?? r.querySelector('.task-percent').textContent)), done: done.length, hidden: document.querySelector('#finished-tasks').hidden, toggle: document.querySelector('#tasks-finished').textContent } : null;"));
    check("a failed task stays in view and its bar says failed", fold.open.length === 1 && /failed/.test(fold.open[0]) && fold.open[0].endsWith("|broken.mov|Failed"), JSON.stringify(fold));
    check("finished tasks fold away", fold.hidden === true && fold.toggle === `${fold.done} finished`, JSON.stringify(fold));
    await screenshot("editor-tasks-folded");
    await click("#tasks-finished");
    const opened = await boxes();
    check("opened, the task list still takes at most a third of the window", opened.tasks.height <= opened.H / 3 + 1 && (await run("return !document.querySelector('#finished-tasks').hidden;")), JSON.stringify(opened.tasks));
    await screenshot("editor-tasks-open");
    // The failed task was in view: "Clear finished" takes it with the others.
    await click("#clear-finished");
    const left = await until("the ended tasks cleared", async () => {
      const list = (await invoke("list_task_executions")).ok ?? [];
      const shown = await run("return document.querySelectorAll('#task-list .task, #finished-tasks .task').length;");
      return list.length === 0 && shown === 0 ? true : null;
    }).catch(async () => (await invoke("list_task_executions")).ok);
    check("\"Clear finished\" clears the failed task it showed too", left === true, JSON.stringify(left));

    // ---- a transcript from the (loopback) transcription service ----
    await click("[data-path='clip.mp4']");
    await R.transcribeOnline();
    await until("the transcript", () => run("return document.querySelectorAll('.segment .word').length >= 6 || null;"), 300_000);
    let tr = await stored(wsid, clip);
    const segIds = tr.segments.map((x) => x.id);
    check("the service's transcript is shown with its two segments", tr.segments.length === 2, JSON.stringify(tr.segments.map((x) => x.text)));

    // The wide window: the transcript beside the player.
    const wide = await boxes();
    check("on a wide window the transcript stands beside the player", wide.transcript.left >= wide.slot.right - 1 && wide.transcript.top < wide.slot.bottom, JSON.stringify(wide));
    // Pauses above the setting are items: inside the first segment and between the two.
    const pauses = await run("return [...document.querySelectorAll('.gap')].map((g) => g.dataset.gap + ' ' + g.textContent);");
    check("long pauses stand in the text with their length", pauses.length === 2 && pauses[0] === `${segIds[0]}:${tr.segments[0].words[1].id} pause 1.0 s` && pauses[1] === `${segIds[0]}-${segIds[1]} pause 1.6 s`, JSON.stringify(pauses));
    await screenshot("editor-wide");

    // ---- a range: Shift-click, then Shift+Right over the pause ----
    const w0 = `[data-key='w:${segIds[0]}:0']`;
    await click(w0);
    // Shift held while the mouse clicks the third word.
    const at = await run("const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];", [`[data-key='w:${segIds[0]}:2']`]);
    await R.actions([
      { type: "key", id: "kb", actions: [{ type: "keyDown", value: SHIFT }, { type: "pause", duration: 0 }, { type: "pause", duration: 0 }, { type: "keyUp", value: SHIFT }] },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x: at[0], y: at[1], duration: 0 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause", duration: 0 }] },
    ]);
    const chosen = () => run("return [...document.querySelectorAll('.transcript .chosen')].map((e) => e.dataset.key);");
    const range = await until("the chosen range", async () => ((await chosen()).length >= 4 ? chosen() : null));
    check("Shift-click chooses the run of words and the pause between", JSON.stringify(range) === JSON.stringify([`w:${segIds[0]}:0`, `w:${segIds[0]}:1`, `g:${segIds[0]}:${tr.segments[0].words[1].id}`, `w:${segIds[0]}:2`]), JSON.stringify(range));
    await keys(`[data-key='w:${segIds[0]}:2']`, SHIFT + RIGHT + NULL);
    const longer = await until("the longer range", async () => ((await chosen()).length === 5 ? chosen() : null));
    check("Shift+Right adds the next word", longer.at(-1) === `w:${segIds[0]}:3`, JSON.stringify(longer));
    await screenshot("editor-range");
    await keys(`[data-key='w:${segIds[0]}:3']`, DELETE);
    await until("the deleted range", async () => (deletedTexts(await stored(wsid, clip)).length ? true : null));
    tr = await stored(wsid, clip);
    check("the range is deleted as one edit, words and pause", JSON.stringify(deletedTexts(tr)) === JSON.stringify(["so we start here"]) && (await gapKeys(wsid, clip)).length === 1, JSON.stringify({ d: deletedTexts(tr), g: await gapKeys(wsid, clip) }));
    // Dimmed: a colour of their own, other than a kept word's.
    const marked = await run("const kept = getComputedStyle(document.querySelector('.word:not(.deleted)')).color; return [...document.querySelectorAll('.word.deleted, .gap.deleted')].map((e) => { const c = getComputedStyle(e); return e.textContent + '|' + c.textDecorationLine + '|' + (c.color !== kept); });");
    check("deleted words and pauses are struck and dimmed", marked.length === 5 && marked.every((m) => m.includes("|line-through|") && m.endsWith("|true")), JSON.stringify(marked));
    await screenshot("editor-range-deleted");

    // ---- undo and redo of every kind of edit ----
    // The keys go to the first word, whose segment every edit keeps.
    const undo = () => keys(`[data-key='w:${segIds[0]}:0']`, CTRL + "z" + NULL);
    const redo = () => keys(`[data-key='w:${segIds[0]}:0']`, CTRL + SHIFT + "z" + NULL);
    const state = async () => {
      const t = await stored(wsid, clip);
      return JSON.stringify({ texts: t.segments.map((x) => x.text), deleted: deletedTexts(t), speakers: t.segments.map((x) => x.speakerName), gaps: (await gapKeys(wsid, clip)).length });
    };
    const waitState = (what, want) => until(what, async () => ((await state()) === want ? want : null)).catch(async () => state());
    async function undoRedo(kind, before, after) {
      await undo();
      const undone = await waitState(`${kind} undone`, before);
      await redo();
      const redone = await waitState(`${kind} redone`, after);
      await undo();
      const again = await waitState(`${kind} undone again`, before);
      check(`undo and redo of ${kind}`, undone === before && redone === after && again === before, JSON.stringify({ before, after, undone, redone, again }));
    }
    const clean = JSON.stringify({ texts: ["so we start here now", "and then we end"], deleted: [], speakers: [null, null], gaps: 0 });
    await undoRedo("a deleted range", clean, await state());

    // A pause between the segments, deleted with the Delete key.
    await keys(`[data-gap='${segIds[0]}-${segIds[1]}']`, DELETE);
    await until("the deleted pause", async () => ((await gapKeys(wsid, clip)).length === 1 ? true : null));
    check("a pause between segments is deleted from the text", JSON.stringify(await gapKeys(wsid, clip)) === JSON.stringify([`${segIds[0]}-${segIds[1]}`]));
    await screenshot("editor-pause-deleted");
    await undoRedo("a deleted pause", clean, await state());

    // A split after a word ("S"), taken back by a merge.
    await keys(`[data-key='w:${segIds[0]}:1']`, "s");
    await until("the split", async () => ((await stored(wsid, clip)).segments.length === 3 ? true : null));
    await undoRedo("a split", clean, await state());

    // A merge with the next segment, taken back by a split.
    await click(`[data-key='m:${segIds[0]}']`);
    await until("the merge", async () => ((await stored(wsid, clip)).segments.length === 1 ? true : null));
    await undoRedo("a merge", clean, await state());

    // ---- the speaker menu ----
    await invoke("create_workspace_speaker", { workspaceId: wsid, displayName: "Ann" });
    tr = await stored(wsid, clip);
    await click(`[data-key='s:${tr.segments[1].id}']`);
    // The names, "New speaker…" last among them, then the segment's voice actions.
    const menu = await until("the speaker menu", () => run("const m = document.querySelector('.speaker-menu'); return m ? [...m.querySelectorAll('.menu-item[data-group]')].map((i) => i.textContent) : null;"));
    check("the speaker menu lists the workspace's speakers and \"New speaker…\" last", menu.includes("Ann") && menu.at(-1) === "New speaker…", JSON.stringify(menu));
    await screenshot("editor-speaker-menu");
    await click(".speaker-menu [data-speaker='Ann']");
    await until("the speaker set", async () => ((await stored(wsid, clip)).segments[1].speakerName === "Ann" ? true : null));
    await undoRedo("a speaker change", clean, await state());

    // Undone and done again, a split or merge gives the right segment a new id.
    const ids = async () => (await stored(wsid, clip)).segments.map((x) => x.id);

    // ---- smart removal's form: what to remove, thresholds from the settings ----
    await click("#smart-removal");
    const form = await until("smart removal's form", () => run("const f = document.querySelector('#removal-form'); return f ? { pause: f.querySelector('#removal-pause-ms').value, kinds: [...f.querySelectorAll('input[type=checkbox]')].map((c) => c.id + ':' + c.checked) } : null;"));
    check("smart removal opens a form with what to remove and its thresholds", form.pause === "800" && form.kinds.length === 3, JSON.stringify(form));
    await screenshot("editor-smart-removal-form");
    await click("#removal-retakes");
    await type("#removal-pause-ms", "1200");
    await click("#removal-run");
    const preview = await until("what smart removal marked", () => run("return document.querySelector('#removal-preview')?.innerText || document.querySelector('.status.error')?.textContent || null;"));
    const afterRemoval = await gapKeys(wsid, clip);
    const [first, second] = await ids();
    const settings = (await invoke("get_config_value", { key: "settings.remove_words" })).ok;
    check("smart removal marks the pauses above the threshold and shows what it marked", afterRemoval.length === 1 && afterRemoval[0] === `${first}-${second}` && /pauses/.test(preview) && settings?.pause?.minDurationMs === 1200 && Array.isArray(settings?.filler?.words), JSON.stringify({ afterRemoval, preview, settings }));
    await screenshot("editor-smart-removal-marked");
    await undoRedo("smart removal", clean, await state());
    await click("#removal-keep").catch(() => null);

    // ---- the history survives a reload of the page ----
    await keys(`[data-key='w:${(await ids())[1]}:0']`, DELETE);
    await until("the deleted word", async () => (deletedTexts(await stored(wsid, clip)).length === 1 ? true : null));
    await run("window.__beforeReload = true; setTimeout(() => location.reload(), 0);");
    await until("the page again", () => run("return !window.__beforeReload && document.querySelectorAll('.tree-row').length >= 3 || null;"));
    await click("[data-path='clip.mp4']");
    await until("the transcript again", () => run("return !!document.querySelector('#undo') && !document.querySelector('#undo').disabled || null;"));
    // The details may be drawn once more as the reloaded page catches up
    // (the button is briefly disabled then): click until the page has taken
    // the undo, which moves the edit to the redo stack.
    const undoTaken = "return Object.keys(sessionStorage).some((k) => k.startsWith('brelvo.history:') && (JSON.parse(sessionStorage.getItem(k)).redo ?? []).length > 0) || null;";
    await until("the undo taken after the reload", async () => {
      if (await run(undoTaken)) return true;
      await run("const b = document.querySelector('#undo'); if (b && !b.disabled) b.click(); return null;");
      return until("the undo's end", () => run(undoTaken), 3_000).catch(() => null);
    });
    const reloaded = await waitState("the undo after the reload", clean);
    check("undo after a reload takes back the edit made before it", reloaded === clean, `${reloaded} | ${await R.text(".status")} | ${await run("return JSON.stringify(Object.entries(sessionStorage));")}`);

    // ---- the player: a segment to its end, the picture in its box ----
    await click(`[data-key='p:${segIds[0]}']`);
    // Played and stopped: past the segment's start and no longer playing
    // (a busy machine may miss the moment it plays).
    const stop = await until("the segment played", async () => {
      const v = (await invoke("get_av_player_state", { windowLabel: "main" })).ok;
      return v && !v.isPlaying && v.currentTimeSeconds > serviceSegments[0].start + 0.1 ? v : null;
    });
    const end = serviceSegments[0].end;
    tr = await stored(wsid, clip);
    const segEnd = tr.segments[0].endMs / 1000;
    check("a segment plays to its end and stops within one frame of it", Math.abs(stop.currentTimeSeconds - segEnd) <= 1 / 25 + 1e-6, JSON.stringify({ stop, segEnd, end }));
    await checkPicture("1440x900", 1440, 900);
    await checkPicture("1024x640", 1024, 640);
    const narrow = await run("const t = document.querySelector('#transcript-box'), p = document.querySelector('#player-video'), d = document.querySelector('.details-scroll'); return { inScroll: d.contains(t), scrollTop: d.getBoundingClientRect().top, slotBottom: p.getBoundingClientRect().bottom, left: t.getBoundingClientRect().left, slotRight: p.getBoundingClientRect().right };");
    check("on a narrow window the transcript is below the player", narrow.inScroll && narrow.scrollTop >= narrow.slotBottom && narrow.left < narrow.slotRight, JSON.stringify(narrow));
    await screenshot("editor-narrow");
    await checkPicture("1440x900-again", 1440, 900);

    // ---- the help panel lists a key for every action ----
    await keys("[data-path='clip.mp4']", "\uE031");
    const help = await until("the help panel", () => run("const p = document.querySelector('#help-panel'); return p ? [...p.querySelectorAll('dt')].map((d) => d.textContent) : null;"));
    check("the help panel lists the keys", ["Ctrl+Z", "Ctrl+Shift+Z", "Shift+← →", "Delete", "S", "J", "N", "K", "Alt+R"].every((k) => help.includes(k)), JSON.stringify(help));
    await screenshot("editor-help");
    await click("#help-close");

    // ---- sound events and emotions on the strip; a click plays from there ----
    await click("#analyze-audio");
    const mark = await until("a mark on the strip", () => run("const m = document.querySelector('#analysis-marks .mark'); return m ? { key: m.dataset.key, text: m.textContent, title: m.title } : null;"), 300_000).catch(() => null);
    if (mark) {
      await click(`#analysis-marks [data-key='${mark.key}']`);
      const playing = await until("playing from the mark", async () => ((await invoke("get_av_player_state", { windowLabel: "main" })).ok?.isPlaying ? true : null)).catch(() => false);
      check("a sound event or emotion on the strip has a readable name and plays from its place", /^[A-Z]/.test(mark.text) && playing === true, JSON.stringify(mark));
      await screenshot("editor-analysis-marks");
      await invoke("set_av_player_playing", { windowLabel: "main", playing: false });
    } else {
      check("the audio analysis puts its marks on the strip", false, await run("return document.querySelector('#task-list').innerText;"));
    }

    // ---- a file the player cannot play: the message in its box, no black box ----
    await click("[data-path='broken.mov']");
    await until("the broken file's player", () => run("return !!document.querySelector('#player-play') && !document.querySelector('#player').hidden || null;"));
    await click("#player-play");
    const failed = await until("the player's message", () => run("const f = document.querySelector('#player-failed'); return f && !f.hidden ? f.textContent : null;"));
    const win = await windowAt(1440, 900);
    const grab = await grabPlayer("error");
    const b = await boxes();
    // The box's middle on the screen is the page's own background there.
    const centre = grab.at(Math.round(win.x + (b.slot.left + b.slot.right) / 2), Math.round(win.y + b.slot.top + 4));
    const paper = (await run("return getComputedStyle(document.querySelector('#player-video')).backgroundColor;")).match(/\d+/g).slice(0, 3).map(Number);
    check("after a playback error the box shows the message, not a black picture", failed.startsWith("This file cannot be played") && centre.every((c, i) => Math.abs(c - paper[i]) <= 3) && !pictureOnScreen(grab, win), JSON.stringify({ failed, centre, paper }));
    await screenshot("editor-player-error");
  } finally {
    service.close();
  }
}

await R.finish(main);
