// What a page keeps for the user across the player and a crash, in the real
// application through WebKitWebDriver: a ProRes video (a file the player is
// not given as it is) played through the playable copy the workspace makes
// of it, the copy's file and its record read back; a key kept in the
// settings' vault, never shown again, then deleted; then edits made in the
// transcript editor, the application killed with SIGKILL, started again,
// and the editing history it offers restored, so that an edit made before
// the crash is undone after it (read back from the stored transcript and
// the emergency copy). Old copies are pruned at that start.
//
//   node recovery.mjs BRELVO ARTEFACT_DIR
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, transcriptionService } from "./driver.mjs";

const [app, artefacts] = process.argv.slice(2);
if (!app || !artefacts) {
  console.error("usage: recovery.mjs BRELVO ARTEFACT_DIR");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_200_000, prefix: "brelvo-recovery-" });
const { tmp, until, check, click, type, run, invoke, switchTo, screenshot, answer } = R;

const data = join(tmp, "share", "com.quornit.brelvo");
const recoveryDir = join(data, "recovery");
const sessionCopy = join(recoveryDir, "editor-session.json");
const readCopy = () => (existsSync(sessionCopy) ? JSON.parse(readFileSync(sessionCopy, "utf8")) : null);

async function openMain() {
  await until("the main window", () => switchTo("main"));
  await until("the tree", () => run("return document.querySelectorAll('.tree .node-name').length >= 2 || null;"));
}

async function indexed(wsid, relativePath) {
  await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath, lightweight: true });
  const asset = await until(`the index of ${relativePath}`, async () => (await invoke("get_workspace_media_index_asset", { workspaceId: wsid, relativePath })).ok, 300_000);
  // The quick index of new files may have stored the record before this
  // task ran: wait for the task too, so that its end, which redraws the
  // file's page, does not fall among the clicks that follow.
  await until("every task ended", async () => (((await invoke("list_task_executions")).ok ?? []).every((t) => !["pending", "running", "queued"].includes(t.status)) ? true : null), 300_000);
  return asset;
}

// ---- the player's playable copy of a video it is not given as it is ---------
// The files the application holds open (the player's pipeline reads the one it was given).
const openFiles = (pid) => {
  const dir = `/proc/${pid}/fd`;
  return readdirSync(dir).map((fd) => {
    try {
      return readlinkSync(join(dir, fd));
    } catch {
      return "";
    }
  });
};

async function proxyPlayback(wsid, media, pid) {
  await indexed(wsid, "prores.mov");
  await click("[data-path='prores.mov']");
  await until("the player", () => run("return !!document.querySelector('#player-play') && !document.querySelector('#player').hidden;"));
  await click("#player-play");
  const proxy = join(media, ".brelvo", "proxy", "v2", "prores.mov.mp4");
  const source = join(media, "prores.mov");
  const state = await until("the copy playing", async () => {
    const s = (await invoke("get_av_player_state", { windowLabel: "main" })).ok;
    return s && s.isReadyToPlay && s.currentTimeSeconds > 0 ? s : null;
  }, 300_000);
  check("the video plays, as long as it is", Math.abs(state.durationSeconds - 2) < 0.3, JSON.stringify(state));
  const held = openFiles(pid);
  check("the player reads the workspace's playable copy, not the ProRes file", held.includes(proxy) && !held.includes(source), JSON.stringify(held.filter((f) => f.startsWith(media))));
  const codec = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0", proxy], { encoding: "utf8" }).trim();
  check("the copy is an H.264 file beside the workspace's data", codec === "h264", codec);
  const stored = execFileSync("sqlite3", [join(media, ".brelvo", "db.sqlite"), ".timeout 30000", "SELECT proxy_video_path FROM media_files WHERE file_name = 'prores.mov';"], { encoding: "utf8" }).trim();
  check("the video's record names its copy", stored === proxy, stored);
  const status = await until("the note of the copy", async () => ((await R.text(".status")).includes("prores.mov") ? R.text(".status") : null)).catch(() => R.text(".status"));
  check("the page says the copy is ready", status.includes("prores.mov"), status);
  await screenshot("paged-proxy-playing");
  await click("#player-play");
}

// ---- the key vault on the settings page: stored, never shown, deleted -------
async function keyVault() {
  const password = "correct horse battery";
  const key = "stock-footage-api";
  const secret = "sk-vault-0123456789";
  const stored = () => invoke("get_sensitive_value", { vaultPassword: password, key }).then((r) => r.ok);
  await click("#settings");
  await until("the key vault", () => run("return !!document.querySelector('#vault #vault-store');"));
  const fill = async (pw) => {
    await type("#vault-password", pw);
    await type("#vault-key", key);
  };
  await fill(password);
  await type("#vault-value", secret);
  await click("#vault-store");
  await until("the stored note", () => run("return document.querySelector('#vault-result').textContent.includes(arguments[0]) || null;", [key]));
  check("a value entered in the vault is stored under its name", (await stored()) === secret);
  const fields = await run("return ['#vault-password', '#vault-value'].map((s) => document.querySelector(s).value);");
  check("the password and the value leave their fields once stored", fields.every((v) => v === ""), JSON.stringify(fields));
  const vaultFile = join(data, "sensitive-store", "vault.hold");
  check("the vault file is sealed (the value is not in it as text)", existsSync(vaultFile) && !readFileSync(vaultFile).includes(secret));

  await fill("a wrong password");
  await click("#vault-check");
  const refused = await until("the refusal", () => run("const e = document.querySelector('#vault-error'); return !e.hidden && e.textContent || null;"));
  check("another password cannot open the vault", refused.length > 0, refused);
  await fill(password);
  await click("#vault-check");
  const said = await until("the check's note", () => run("return document.querySelector('#vault-result').textContent || null;"));
  check("a check says a value is stored and how long it is, never the value", said.includes(String(secret.length)) && !said.includes(secret), said);
  const shown = await run("return document.body.innerText.includes(arguments[0]) || [...document.querySelectorAll('input')].some((i) => i.value.includes(arguments[0]));", [secret]);
  check("the stored value is nowhere on the page", shown === false);
  await screenshot("paged-key-vault");

  await fill(password);
  await click("#vault-delete");
  await answer(true);
  await until("the deleted note", () => run("return document.querySelector('#vault-result').textContent.includes(arguments[0]) || null;", [key]));
  check("a deleted value is gone from the vault", (await stored()) === null);
  await click("#settings");
}

// ---- edits, a killed application, the history restored ---------------------
const words = (list) => list.map(([w, a, b], i) => ({ word: i ? ` ${w}` : w, start: a, end: b }));
const serviceSegments = [
  { start: 0.2, end: 2.4, text: "the morning train leaves", words: words([["the", 0.2, 0.4], ["morning", 0.4, 1.0], ["train", 1.0, 1.6], ["leaves", 1.6, 2.4]]) },
  { start: 3.6, end: 5.6, text: "we take the bus", words: words([["we", 3.6, 4.0], ["take", 4.0, 4.6], ["the", 4.6, 4.9], ["bus", 4.9, 5.6]]) },
];

async function editThenCrash(wsid, clip, started, env) {
  const stored = () => invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: clip }).then((r) => r.ok);
  const deleted = (tr) => tr.segments.flatMap((x) => x.deletedRanges.map((r) => r.text));
  await indexed(wsid, "clip.mp4");
  await invoke("set_config_value", { key: "model_supplier", value: [{ supplier_id: "quornit", enabled: true, api_key: "recovery-account-token" }] });
  await click("[data-path='clip.mp4']");
  await until("the remote transcription form", () => run("return !!document.querySelector('#remote-transcription');"));
  await run("const d = document.querySelector('#remote-transcription'); d.open = true; d.scrollIntoView(); const l = document.querySelector('#remote-language'); l.value = 'en'; l.dispatchEvent(new Event('change'));");
  await click("#remote-transcribe");
  await until("the transcript", () => run("return document.querySelectorAll('.segment .word').length >= 8 || null;"), 300_000);
  const tr = await stored();
  const morning = tr.segments[0].words.find((w) => w.word.trim() === "morning");
  const bus = tr.segments[1].words.find((w) => w.word.trim() === "bus");

  // Two edits through the page.
  for (const w of [morning, bus]) {
    await click(`[data-word='${w.id}']`);
    await click("#delete-words");
    await until(`"${w.word.trim()}" deleted`, async () => (deleted(await stored()).includes(w.word.trim()) ? true : null));
  }
  // The deleted stretches stored as the transcript's timeline regions and
  // drawn along the waveform, with the speech the index found.
  const regions = await until("the stored regions of both edits", async () => {
    const l = (await invoke("get_transcript_timeline_region_times", { workspaceId: wsid, mediaFilePath: clip })).ok ?? [];
    return l.length === 2 ? l : null;
  });
  const want = [morning, bus].map((w) => `deleted ${w.startMs}-${w.endMs}`);
  check("the deleted words are stored as timeline regions at their times", JSON.stringify(regions.map((r) => `${r.regionType} ${r.startMs}-${r.endMs}`)) === JSON.stringify(want), JSON.stringify({ regions, want }));
  const drawn = await until("the regions on the waveform", () => run("return document.querySelectorAll('#waveform .timeline-region.deleted').length === 2 || null;")).catch(() => false);
  check("the waveform shows the stored regions", drawn === true);
  const vad = (await invoke("get_workspace_media_vad_ranges", { workspaceId: wsid, relativePath: "clip.mp4" })).ok ?? [];
  const bands = await run("return document.querySelectorAll('#waveform .vad-range').length;");
  check("the waveform shows the index's speech ranges", bands === vad.length, JSON.stringify({ bands, vad }));
  await screenshot("paged-timeline-regions");

  const copy = await until("the emergency copy of both edits", () => {
    const c = readCopy();
    return c?.session?.stacks?.undo?.length === 2 ? c : null;
  });
  check("the editing history is kept as an emergency copy while the user edits", copy.session.relativePath === "clip.mp4" && copy.session.stacks.transcriptId === tr.transcriptId, JSON.stringify(copy));
  await screenshot("paged-recovery-before-crash");

  // An old copy of another kind, a week and a day old, and a fresh one.
  writeFileSync(join(recoveryDir, "old-notes.json"), "{}");
  const old = (Date.now() - 8 * 24 * 3600 * 1000) / 1000;
  utimesSync(join(recoveryDir, "old-notes.json"), old, old);
  writeFileSync(join(recoveryDir, "fresh-notes.json"), "{}");

  // The application killed outright: no page gets to say goodbye.
  started.app.kill("SIGKILL");
  await new Promise((res) => (started.app.exitCode !== null || started.app.signalCode !== null ? res() : started.app.once("exit", res)));
  started.driver.kill("SIGTERM");
  await new Promise((res) => (started.driver.exitCode !== null || started.driver.signalCode !== null ? res() : started.driver.once("exit", res)));
  check("the application died of the kill", started.app.signalCode === "SIGKILL", String(started.app.signalCode));

  await R.start(app, env);
  await until("the main window again", () => switchTo("main"));
  const question = await until("the offer to restore", () => run("const p = document.querySelector('.overlay .dialog p'); return p ? p.textContent : null;"), 180_000);
  check("the next start offers the last session's edits, naming the file", question.includes("clip.mp4") && question.includes("2 edits"), question);
  check("old recovery copies are pruned at that start, the fresh ones kept", !existsSync(join(recoveryDir, "old-notes.json")) && existsSync(join(recoveryDir, "fresh-notes.json")) && existsSync(sessionCopy));
  await screenshot("paged-recovery-offer");
  await click(".overlay .dialog-buttons button:last-child");
  await until("the offer closed", () => run("return !document.querySelector('.overlay');"));

  await until("the restored transcript", () => run("return document.querySelectorAll('.segment .word').length >= 8 && !document.querySelector('#undo').disabled || null;"));
  const restored = await until("the note of the restored session", async () => ((await R.text(".status")).includes("2 edits") ? R.text(".status") : null)).catch(() => R.text(".status"));
  check("the page says how many edits can be undone", restored.includes("2 edits"), restored);
  await screenshot("paged-recovery-restored");
  const before = deleted(await stored());
  check("the edits made before the crash are still stored", JSON.stringify(before.sort()) === '["bus","morning"]', JSON.stringify(before));
  await click("#undo");
  const after = await until("the last edit undone", async () => {
    const d = deleted(await stored());
    return d.length === 1 ? d : null;
  });
  check("undo after the restart takes back the last edit made before the crash", JSON.stringify(after) === '["morning"]', JSON.stringify(after));
  const later = await until("the copy after the undo", () => {
    const c = readCopy();
    return c?.session?.stacks?.undo?.length === 1 && c.session.stacks.redo.length === 1 ? c : null;
  });
  check("the emergency copy follows the restored history", !!later);
  const left = await until("the regions after the undo", async () => {
    const l = (await invoke("get_transcript_timeline_region_times", { workspaceId: wsid, mediaFilePath: clip })).ok ?? [];
    return l.length === 1 ? l : null;
  }).catch(() => null);
  check("the undone edit leaves the stored timeline regions", left?.[0]?.startMs === morning.startMs, JSON.stringify(left));
  await screenshot("paged-recovery-undone");
}

async function main() {
  const media = join(tmp, "media", "recovery");
  mkdirSync(media, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  execFileSync("espeak-ng", ["-w", join(tmp, "speech.wav"), "The morning train leaves the station at seven. I would rather take the bus."]);
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "color=c=0x3060a0:s=320x180:r=25:d=6.4", "-i", join(tmp, "speech.wav"), "-t", "6.4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", join(media, "clip.mp4")]);
  // 10-bit 4:2:2 ProRes in a QuickTime file, as cameras write it.
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le", join(media, "prores.mov")]);

  const servicePort = await freePort();
  await transcriptionService(servicePort, serviceSegments); // ends with the run
  const env = R.env({ SOCKET_PORT: String(await freePort()), PUBLIC_API_BASE_URL: `http://127.0.0.1:${servicePort}` });
  const started = await R.start(app, env);
  await until("the selector page", () => switchTo("workspace-selector"));
  await until("the selector rendered", () => run("return !!document.querySelector('#folder');"));
  await type("#folder", media);
  await click("#open-folder");
  await openMain();
  const wsid = (await invoke("list_workspaces")).ok[0].id;
  await proxyPlayback(wsid, media, started.app.pid);
  await keyVault();
  await editThenCrash(wsid, join(media, "clip.mp4"), started, env);
}

await R.finish(main);
