// The player of the transcript editor in the real application, driven
// through WebKitWebDriver with real clicks and keys: the first frame shows
// before any play; a search hit moves the playhead to the searched word and shows
// its frame; the cut plays without the deleted word and pause (the positions
// the native player reports while it plays never fall inside them), the word
// under the playhead is marked, and the switch plays the source again; Play
// at the end starts again; a speed chosen at the end and while playing
// applies; J, K and L shuttle, and M merges segments.
//
//   node editor2_player.mjs BRELVO ARTEFACT_DIR E2E_MODELS
//
// The transcript comes from a loopback transcription service, so its words
// and pauses are known.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, transcriptionService } from "./driver.mjs";

const [app, artefacts, modelWriter] = process.argv.slice(2);
if (!app || !artefacts || !modelWriter) {
  console.error("usage: editor2_player.mjs BRELVO ARTEFACT_DIR E2E_MODELS");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_500_000, prefix: "brelvo-editor2-" });
const { tmp, until, check, wd, click, type, run, keys, invoke, screenshot } = R;
const s = R.s;

const CTRL = "\uE009";
const NULL = "\uE000";
const DELETE = "\uE017";

// A word deleted at 1.4–2.9 s and the pause between the segments, 4.0–6.5 s.
const words = (list) => list.map(([w, a, b], i) => ({ word: i ? ` ${w}` : w, start: a, end: b }));
const serviceSegments = [
  { start: 0.2, end: 4.0, text: "red sun hat day", words: words([["red", 0.2, 0.8], ["sun", 0.9, 1.4], ["hat", 1.4, 2.9], ["day", 3.0, 4.0]]) },
  { start: 6.5, end: 9.5, text: "big cow run", words: words([["big", 6.5, 7.2], ["cow", 7.3, 8.2], ["run", 8.3, 9.5]]) },
];
const cuts = [[1.4, 2.9], [4.0, 6.5]];
const clipSeconds = 10;

const state = () => invoke("get_av_player_state", { windowLabel: "main" }).then((r) => r.ok);
const stored = (wsid, file) => invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: file }).then((r) => r.ok);

// The positions the native player reports, recorded in the page with the
// word the transcript marks at each and the time each arrived.
const record = () =>
  R.runAsync(`const done = arguments[arguments.length - 1];
    window.__positions = [];
    if (window.__recording) return done(true);
    window.__recording = true;
    window.__BRELVO__.listen("av-player-position", (e) => {
      const w = document.querySelector(".word.playing");
      window.__positions.push({ ...e.payload, word: w ? w.textContent : null, at: performance.now() });
    }).then(() => done(true), () => done(false));`);
const positions = () => run("return window.__positions;");
// Presses Play (after record()) until the player reports playing: a press
// while the page draws the button anew can reach it while its click does
// not, and that press is lost.
const play = async () => {
  let pressed = 0;
  await until("the player playing", async () => {
    if ((await positions()).some((x) => x.playing)) return true;
    if (Date.now() - pressed >= 5_000) {
      await click("#player-play");
      pressed = Date.now();
    }
    return null;
  });
};
// Waits for the player to have stopped by itself after playing.
const playedToStop = (what) =>
  until(what, async () => {
    const p = await positions();
    return p.some((x) => x.playing) && !p.at(-1).playing ? p : null;
  });
const inCuts = (list, slack = 0.08) => list.filter((x) => x.playing && cuts.some(([a, b]) => x.seconds > a + slack && x.seconds < b - slack));

// The clip's two colours, read from the screen (WebDriver's screenshots
// show the page only; the picture lies beneath it).
const magenta = ([r, g, b]) => r > 190 && g < 80 && b > 190;
const cyan = ([r, g, b]) => r < 80 && g > 190 && b > 190;
async function pictureInSlot(name) {
  const rect = await wd("GET", s("/window/rect"));
  await run("document.documentElement.classList.add('no-page-images'); if (!document.querySelector('#no-page-images')) document.head.append(Object.assign(document.createElement('style'), { id: 'no-page-images', textContent: 'html.no-page-images img { visibility: hidden; }' }));");
  try {
    const slot = await run("const b = document.querySelector('#player-video').getBoundingClientRect(); return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };");
    const grab = await R.screen(name, 1920, 1080);
    const x = Math.round(rect.x + (slot.left + slot.right) / 2);
    const y = Math.round(rect.y + (slot.top + slot.bottom) / 2);
    return { slot, centre: grab.at(x, y), magenta: magenta(grab.at(x, y)), cyan: cyan(grab.at(x, y)) };
  } finally {
    await run("document.documentElement.classList.remove('no-page-images');");
  }
}

// A key pressed and let go on the page (no field has the focus).
const press = (key) => R.actions([{ type: "key", id: "kb", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }]);

async function main() {
  const media = join(tmp, "media", "cut");
  mkdirSync(media, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  // Speech (the transcription's voice spans need some), then silence.
  const speech = join(tmp, "speech.wav");
  execFileSync("espeak-ng", ["-w", join(tmp, "a.wav"), "Red sun hat day. Big cow run."]);
  execFileSync("ffmpeg", [...ff, "-i", join(tmp, "a.wav"), "-f", "lavfi", "-t", String(clipSeconds), "-i", "anullsrc=r=22050:cl=mono", "-filter_complex", "[0][1]concat=n=2:v=0:a=1", speech]);
  // Magenta for the first half, cyan for the second: a frame tells where the playhead is.
  const half = clipSeconds / 2;
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", `color=c=0xff00ff:s=320x180:r=25:d=${half}`, "-f", "lavfi", "-i", `color=c=0x00ffff:s=320x180:r=25:d=${half}`, "-i", speech, "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a", "-t", String(clipSeconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", join(media, "clip.mp4")]);
  const models = join(tmp, "models");
  execFileSync(modelWriter, [models]);

  const servicePort = await freePort();
  const service = await transcriptionService(servicePort, serviceSegments);
  try {
    await R.start(app, await R.serviceEnv(servicePort, models));
    await R.openFolder(media);
    await wd("POST", s("/window/rect"), { x: 0, y: 0, width: 1440, height: 900 });
    const wsid = (await invoke("list_workspaces")).ok[0].id;
    const clip = join(media, "clip.mp4");
    await invoke("allow_local_model_directory", { path: models });
    await invoke("set_config_value", { key: "settings.local_model_directory", value: models });

    // ---- the first frame before any play ----
    await click("[data-path='clip.mp4']");
    const ready = await until("the clip in the player, paused", async () => {
      const v = await state();
      return v?.isReadyToPlay ? v : null;
    });
    check("a shown video is in the player before any play, paused at its start", !ready.isPlaying && ready.currentTimeSeconds === 0, JSON.stringify(ready));
    const first = await until("the first frame in the box", async () => {
      const p = await pictureInSlot("editor2-first-frame");
      return p.magenta ? p : null;
    }).catch(() => pictureInSlot("editor2-first-frame"));
    check("the picture box shows the file's first frame before Play", first.magenta, JSON.stringify(first));

    // ---- a transcript from the (loopback) service ----
    await invoke("set_config_value", { key: "settings.indexing", value: { autoVideoUnderstanding: false, autoRecognizeSpeakerEmotions: false } });
    await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: "clip.mp4", lightweight: false });
    await until("the index", async () => (((await invoke("list_task_executions")).ok ?? []).some((t) => !["pending", "running"].includes(t.status)) ? true : null), 300_000);
    await R.transcribeOnline();
    await until("the transcript", () => run("return document.querySelectorAll('.segment .word').length >= 1 || null;"), 300_000);
    let tr = await stored(wsid, clip);
    console.log("transcript:", JSON.stringify(tr.segments.map((x) => [x.id, x.text, (x.words ?? []).map((w) => [w.word, w.startMs, w.endMs])])));
    const [seg1, seg2] = tr.segments.map((x) => x.id);

    // ---- a search hit: the playhead at the searched word, its frame shown ----
    await click("#subtitle-search");
    await until("the subtitle search", () => run("return !!document.querySelector('#subtitles-box #subtitle-query');"));
    await type("#subtitle-query", "cow");
    await click("#subtitle-go");
    await until("the hits", () => run("return document.querySelector('#subtitle-hits .subtitle-hit') && document.querySelector('#subtitle-search-kind') ? true : null;"));
    await screenshot("editor2-search-hits");
    await click(`#subtitle-hits .subtitle-hit[data-segment='${seg2}']`);
    const atHit = await until("the playhead at the hit", async () => {
      const v = await state();
      return v && Math.abs(v.currentTimeSeconds - serviceSegments[1].words[1].start) < 0.01 ? v : null;
    }).catch(state);
    // The word under the playhead is marked once the page reads the new
    // position, which may be a frame after the seek.
    const marked = await until("the word under the playhead", () => run("const w = document.querySelector('.word.playing'); return w ? w.textContent : null;"), 10_000).catch(() => null);
    check("opening a search hit moves the playhead to the searched word, paused", Math.abs(atHit.currentTimeSeconds - serviceSegments[1].words[1].start) < 0.01 && !atHit.isPlaying && marked?.trim() === "cow", JSON.stringify({ atHit, marked }));
    const hitFrame = await until("the hit's frame in the box", async () => {
      const p = await pictureInSlot("editor2-search-hit-frame");
      return p.cyan ? p : null;
    }).catch(() => pictureInSlot("editor2-search-hit-frame"));
    check("the hit's frame shows in the picture box", hitFrame.cyan, JSON.stringify(hitFrame));
    await screenshot("editor2-search-hit");

    // ---- the cut: a word and a pause deleted with the keys ----
    await click(`[data-key='w:${seg1}:2']`);
    await keys(`[data-key='w:${seg1}:2']`, DELETE);
    await until("the deleted word", async () => ((await stored(wsid, clip)).segments[0].deletedRanges.length === 1 ? true : null));
    await keys(`[data-key='w:${seg1}:2']`, "\uE00C");
    await keys(`[data-gap='${seg1}-${seg2}']`, DELETE);
    await until("the deleted pause", async () => (((await invoke("get_transcript_deleted_gap_keys", { workspaceId: wsid, mediaFilePath: clip })).ok ?? []).length === 1 ? true : null));
    await screenshot("editor2-cut");

    // ---- the cut played: the positions skip what is deleted ----
    await keys(`[data-key='w:${seg1}:0']`, "\uE00C");
    await record();
    // From the start: the first word sought, then Play.
    await click(`[data-key='w:${seg1}:0']`);
    await until("the playhead at the first word", async () => ((await state())?.currentTimeSeconds < 0.25 ? true : null));
    await record();
    await play();
    const cutRun = await playedToStop("the cut played to its end");
    const played = cutRun.filter((x) => x.playing);
    check("playing the cut never plays the deleted word or pause", inCuts(cutRun).length === 0, JSON.stringify(inCuts(cutRun)));
    const kept = [[0.2, 1.4], [2.9, 4.0], [6.5, clipSeconds]];
    check("playing the cut plays every kept part, in order", kept.every(([a, b]) => played.filter((x) => x.seconds >= a - 0.1 && x.seconds <= b + 0.1).length >= 3) && played.every((x, i) => i === 0 || x.seconds >= played[i - 1].seconds - 1e-3), JSON.stringify(played.map((x) => x.seconds)));
    // Across each cut the playhead jumps from one report to the next (the
    // wall time between them is logged: a report or two apart).
    const jumps = cuts.map(([a, b]) => {
      const at = played.findIndex((x) => x.seconds >= b - 0.08);
      return at > 0 ? { from: played[at - 1].seconds, to: played[at].seconds, wallMs: Math.round(played[at].at - played[at - 1].at) } : null;
    });
    check("the playhead jumps over each cut from one report to the next", jumps.every((j, i) => j && j.from <= cuts[i][0] + 0.08 && j.to >= cuts[i][1] - 0.08), JSON.stringify(jumps));
    const words = [...new Set(played.map((x) => x.word?.trim()).filter(Boolean))];
    check("the word under the playhead is marked while it plays, the deleted one never", ["red", "sun", "day", "big", "cow", "run"].every((w) => words.includes(w)) && !words.includes("hat"), JSON.stringify(words));
    const end = await state();
    check("the cut ends at the file's end, paused", !end.isPlaying && Math.abs(end.currentTimeSeconds - clipSeconds) < 0.15, JSON.stringify(end));
    await screenshot("editor2-cut-played");

    // ---- Play at the end starts again ----
    await record();
    await play();
    const again = await until("playing again from the start", async () => {
      const p = (await positions()).filter((x) => x.playing);
      return p.length >= 3 ? p : null;
    });
    check("Play at the end starts again at the start", again[0].seconds < 1.0, JSON.stringify(again.slice(0, 5)));

    // ---- a speed chosen while playing applies at once ----
    await keys("#player-rate", "1.5");
    const faster = await until("the rate applied", async () => ((await positions()).some((x) => x.playing && x.rate === 1.5) ? true : null)).catch(() => false);
    check("a speed chosen while playing applies at once", faster === true, JSON.stringify({ value: await run("return document.querySelector('#player-rate').value;"), last: (await positions()).slice(-3) }));
    await click("#player-play");
    await until("paused", async () => ((await state())?.isPlaying === false ? true : null));

    // ---- the source: the switch off plays the deleted parts ----
    await click("#player-cut");
    await click(`[data-key='w:${seg1}:1']`);
    await until("the playhead at the second word", async () => (Math.abs((await state())?.currentTimeSeconds - 0.9) < 0.01 ? true : null));
    await record();
    await play();
    const source = await until("the source through the deleted word", async () => {
      const p = await positions();
      return p.some((x) => x.playing && x.seconds > 3.1) ? p : null;
    });
    check("with the switch off the source plays, the deleted word too", inCuts(source).some((x) => x.seconds > 1.6 && x.seconds < 2.7), JSON.stringify(source.map((x) => x.seconds)));
    await click("#player-play");
    await until("paused", async () => ((await state())?.isPlaying === false ? true : null));
    await click("#player-cut");

    // ---- a speed chosen at the end applies on the next play ----
    await click(`[data-key='w:${seg2}:2']`);
    await record();
    await play();
    await playedToStop("played to the end");
    await keys("#player-rate", "2");
    await record();
    await play();
    const atTwo = await until("playing at 2x", async () => {
      const p = (await positions()).filter((x) => x.playing && x.rate === 2);
      return p.length >= 4 ? p : null;
    }).catch(async () => positions());
    check("a speed chosen at the end applies when it plays again", atTwo.length >= 4 && atTwo[0].seconds < 1.5 && atTwo.every((x) => x.rate === 2), JSON.stringify(atTwo.slice(0, 3)));
    await screenshot("editor2-speed");
    // ---- J, K and L, while it plays at 2x ----
    // The keys go to the page, not to a field.
    await run("document.activeElement?.blur();");
    const rateShown = () => run("return document.querySelector('#player-rate').value;");
    const pressUntil = async (key, what, want) => {
      await press(key);
      return until(what, async () => {
        const v = await state();
        return (await rateShown()) === want && v?.playbackRate === Number(want) ? v : null;
      }, 30_000).catch(state);
    };
    const j1 = await pressUntil("j", "J slower", "1.5");
    const j2 = await pressUntil("j", "J slower again", "1.25");
    const j3 = await pressUntil("j", "J down to normal", "1");
    const l1 = await pressUntil("l", "L faster", "1.25");
    await press("k");
    const k1 = await until("K pauses", async () => ((await state())?.isPlaying === false ? state() : null)).catch(state);
    const before = k1.currentTimeSeconds;
    await press("j");
    const j4 = await until("J goes back", async () => {
      const v = await state();
      return v && Math.abs(v.currentTimeSeconds - Math.max(0, before - 5)) < 0.05 ? v : null;
    }).catch(state);
    await press("l");
    const l2 = await until("L plays", async () => ((await state())?.isPlaying ? state() : null)).catch(state);
    check(
      "J slows down while playing fast, L goes faster while playing, K pauses, J then goes back 5 s, L plays",
      j1.playbackRate === 1.5 && j2.playbackRate === 1.25 && j3.playbackRate === 1 && l1.playbackRate === 1.25 && !k1.isPlaying && Math.abs(j4.currentTimeSeconds - Math.max(0, before - 5)) < 0.05 && !j4.isPlaying && l2.isPlaying,
      JSON.stringify({ j1, j2, j3, l1, k1, j4, l2 }),
    );
    await screenshot("editor2-shuttle");
    await press("k");
    await until("paused", async () => ((await state())?.isPlaying === false ? true : null));

    // J on a word shuttles (no merge); M merges it with the next segment.
    await click(`[data-key='w:${seg1}:3']`);
    await until("the playhead at the fourth word", async () => (Math.abs((await state())?.currentTimeSeconds - 3.0) < 0.01 ? true : null));
    await keys(`[data-key='w:${seg1}:3']`, "j");
    const back = await until("J on a word goes back", async () => ((await state())?.currentTimeSeconds < 0.01 ? true : null)).catch(() => false);
    check("J on a word shuttles and merges nothing", back === true && (await stored(wsid, clip)).segments.length === 2, JSON.stringify(await state()));
    await keys(`[data-key='w:${seg1}:0']`, "m");
    await until("the merge", async () => ((await stored(wsid, clip)).segments.length === 1 ? true : null)).catch(() => null);
    tr = await stored(wsid, clip);
    check("M merges the segment with the next one", tr.segments.length === 1, JSON.stringify(tr.segments.map((x) => x.text)));
    await keys(`[data-key='w:${tr.segments[0].id}:0']`, CTRL + "z" + NULL);
    await until("the merge undone", async () => ((await stored(wsid, clip)).segments.length === 2 ? true : null)).catch(() => null);

    await keys("[data-path='clip.mp4']", "\uE031");
    const help = await until("the help panel", () => run("const p = document.querySelector('#help-panel'); return p ? [...p.querySelectorAll('dl')].map((l) => [...l.querySelectorAll('dt')].map((d) => d.textContent + ' ' + d.nextElementSibling.textContent)) : null;"));
    const flat = help.flat();
    check("the key help lists J, K and L for the player and M for the merge", ["J back", "K play", "L play"].every((k) => flat.some((x) => x.startsWith(k))) && flat.some((x) => x.startsWith("M merge")), JSON.stringify(help));
    await screenshot("editor2-help");
    await click("#help-close");
  } finally {
    service.close();
  }
}

await R.finish(main);
