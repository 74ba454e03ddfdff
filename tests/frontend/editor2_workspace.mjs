// The window and the workspace in the real application, driven through
// WebKitWebDriver with real input: the selector and the main window carry
// the platform's title bar (read from their X properties); the files a
// workspace brings are indexed lightly as it opens; four files chosen with
// a click and a Shift-click are indexed in full in one action, with the
// batch's row in the task list, and a full index whose missing models are
// optional reads as completed naming them; "Clear finished" takes a failed
// row too, for good; a setting is stored as it changes; the media export
// asks once and adds the format's extension to a bare name, a frame goes to
// the file named in its save dialog, and "Show in file manager" on a
// desktop without one says so plainly.
//
//   node editor2_workspace.mjs BRELVO ARTEFACT_DIR E2E_MODELS
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver } from "./driver.mjs";

const [app, artefacts, modelWriter] = process.argv.slice(2);
if (!app || !artefacts || !modelWriter) {
  console.error("usage: editor2_workspace.mjs BRELVO ARTEFACT_DIR E2E_MODELS");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_500_000, prefix: "brelvo-editor2-" });
const { tmp, until, check, wd, click, run, invoke, switchTo, screenshot } = R;
const s = R.s;
const SHIFT = "\uE008";

// The X windows whose title matches, visible ones only.
function windowsNamed(pattern) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", pattern], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

// What a window asks of the window manager: a frame with a title bar and
// its buttons, unless its Motif hints say "no decorations" (flags bit 2 with
// decorations 0, what an undecorated GTK window sets), and no client-side
// frame of its own.
function decorations(id) {
  const prop = (name) => execFileSync("xprop", ["-id", id, name], { encoding: "utf8" }).trim();
  const motif = prop("_MOTIF_WM_HINTS");
  const frame = prop("_GTK_FRAME_EXTENTS");
  const values = /=\s*(.*)$/.exec(motif)?.[1].split(",").map((v) => Number(v.trim())) ?? null;
  const refused = values !== null && (values[0] & 2) !== 0 && values[2] === 0;
  return { decorated: !refused && /not found|no such atom/.test(frame), motif, frame };
}

// Shift held while the mouse clicks the element.
async function shiftClick(css) {
  const at = await run("const e = document.querySelector(arguments[0]); e.scrollIntoView({ block: 'nearest' }); const b = e.getBoundingClientRect(); return [Math.round(b.left + 8), Math.round(b.top + b.height / 2)];", [css]);
  await R.actions([
    { type: "key", id: "kb", actions: [{ type: "keyDown", value: SHIFT }, { type: "pause", duration: 0 }, { type: "pause", duration: 0 }, { type: "keyUp", value: SHIFT }] },
    { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x: at[0], y: at[1], duration: 0 }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause", duration: 0 }] },
  ]);
  await R.wd("DELETE", s("/actions"));
}

// The page's batch row: its kind, state, files and error.
const batchRow = () =>
  run("const r = document.querySelector('#batch-task'); return r ? { kind: r.dataset.batch, status: r.querySelector('.task-status').textContent, files: r.querySelector('.task-file').textContent, percent: r.querySelector('.task-percent').textContent, error: r.querySelector('.task-error')?.textContent ?? '' } : null;");

async function main() {
  const media = join(tmp, "media", "shoot");
  mkdirSync(join(media, "day1"), { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  const speech = join(tmp, "speech.wav");
  execFileSync("espeak-ng", ["-w", speech, "One take of the interview, then a second one."]);
  for (const [name, colour] of [["day1/clip1.mp4", "0x3060c0"], ["day1/clip2.mp4", "0xc06030"]]) {
    execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", `color=c=${colour}:s=320x180:r=25:d=3`, "-i", speech, "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", join(media, name)]);
  }
  execFileSync("ffmpeg", [...ff, "-i", speech, "-t", "3", "-ar", "16000", "-ac", "1", join(media, "voice1.wav")]);
  execFileSync("ffmpeg", [...ff, "-i", speech, "-t", "2", "-ar", "22050", "-ac", "1", join(media, "voice2.wav")]);
  const models = join(tmp, "models");
  execFileSync(modelWriter, [models]);
  // A desktop without a file manager: the opener finds nothing to open with
  // (and the session bus has no file manager service).
  const bin = join(tmp, "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  chmodSync(join(bin, "xdg-open"), 0o755);

  const env = R.env({ PATH: `${bin}:${process.env.PATH}`, SOCKET_PORT: String(await freePort()), ZEBONE_FIRERED_VAD_MODEL_PATH: join(models, "firered-vad.gguf") });
  await R.start(app, env);

  // ---- the selector's title bar ----
  await until("the selector page", () => switchTo("workspace-selector"));
  await until("the selector rendered", () => run("return !!document.querySelector('#folder');"));
  const selector = await until("the selector's X window", () => windowsNamed("^Choose Workspace$")[0] ?? null);
  const sd = decorations(selector);
  check("the workspace selector has the platform's title bar", sd.decorated, JSON.stringify(sd));

  await R.type("#folder", media);
  await click("#open-folder");
  await until("the main window", () => switchTo("main"));
  await until("the tree", () => run("return document.querySelectorAll('.tree .node-name').length >= 3 || null;"));
  await wd("POST", s("/window/rect"), { width: 1440, height: 900 });

  // ---- the main window's title bar ----
  const mains = await until("the main window's X window", () => {
    const ids = windowsNamed("Brelvo$");
    return ids.length ? ids : null;
  });
  const md = mains.map(decorations);
  check("the main window has the platform's title bar", md.length > 0 && md.every((d) => d.decorated), JSON.stringify(md));

  // ---- the light index of the new files, as the workspace opened ----
  const light = await until("the light index of the new files", async () => {
    const r = await batchRow();
    return r && r.kind === "light" && r.status !== "Running" ? r : null;
  }, 300_000);
  check("the files a workspace brings are indexed lightly as it opens", light.status === "Completed" && light.files === "4 of 4 files" && light.percent === "100%", JSON.stringify(light));
  await click("[data-path='day1']");
  const durations = await until("the durations of the four files", async () => {
    const d = await run("return Object.fromEntries([...document.querySelectorAll('.tree-row')].map((e) => [e.dataset.path, e.querySelector('.file-duration')?.textContent ?? null]));");
    return ["day1/clip1.mp4", "day1/clip2.mp4", "voice1.wav", "voice2.wav"].every((p) => d[p]) ? d : null;
  }).catch(async (e) => ({ error: e.message, rows: await run("return document.querySelector('.tree').innerText;") }));
  check("the file list shows each new file's duration without a click on it", !durations.error, JSON.stringify(durations));
  const wsid = (await invoke("list_workspaces")).ok[0].id;
  const status = async (rel) => (await invoke("get_workspace_media_index_asset", { workspaceId: wsid, relativePath: rel })).ok?.metadata?.index_status ?? null;
  check("the light index stores the light record", (await status("voice2.wav")) === "lightweight_completed", String(await status("voice2.wav")));

  // ---- four files chosen with a click and a Shift-click, indexed at once ----
  await click("[data-path='day1/clip1.mp4']");
  await until("clip1's details", () => run("return document.querySelector('#details-name')?.textContent === 'clip1.mp4';"));
  await shiftClick("[data-path='voice2.wav']");
  const chosen = await until("the four files chosen", () => run("const c = document.querySelector('#batch-count'); return c ? { count: c.textContent, rows: [...document.querySelectorAll('.tree [data-chosen=\"true\"]')].map((e) => e.dataset.path) } : null;"));
  check("Shift-click chooses the run of files", chosen.count === "4 files chosen" && JSON.stringify(chosen.rows) === JSON.stringify(["day1/clip1.mp4", "day1/clip2.mp4", "voice1.wav", "voice2.wav"]), JSON.stringify(chosen));
  await screenshot("editor2-four-chosen");
  await click("#batch-index");
  const running = await until("the batch's row under way", async () => {
    const r = await batchRow();
    return r && r.kind === "files" ? r : null;
  });
  check("the batch shows in the task list", running.files.endsWith("of 4 files"), JSON.stringify(running));
  const done = await until("the batch's end", async () => {
    const r = await batchRow();
    return r && r.kind === "files" && r.status !== "Running" ? r : null;
  }, 900_000);
  check("a batch index of four files completes, each file in full", done.status === "Completed" && done.files === "4 of 4 files" && done.error === "", JSON.stringify(done));
  const statuses = {};
  for (const rel of ["day1/clip1.mp4", "day1/clip2.mp4", "voice1.wav", "voice2.wav"]) statuses[rel] = await status(rel);
  check("every file of the batch has its full record", Object.values(statuses).every((v) => v === "completed" || v === "partially_completed"), JSON.stringify(statuses));
  await screenshot("editor2-batch-done");

  // ---- a full index without the optional models: completed, naming them ----
  await click("[data-path='day1/clip2.mp4']");
  await until("clip2's details", () => run("return document.querySelector('#details-name')?.textContent === 'clip2.mp4' && !!document.querySelector('#index-full');"));
  await click("#index-full");
  const full = await until("the full index's row", async () => {
    const list = (await invoke("list_task_executions")).ok ?? [];
    const t = list.find((x) => x.taskType === "workspace_index" && JSON.parse(x.parametersJson ?? "{}").relativePath === "day1/clip2.mp4");
    return t && !["pending", "running", "queued"].includes(t.status) ? t : null;
  }, 600_000);
  check("a full index whose only missing models are optional completes", full.status === "completed", JSON.stringify({ status: full.status, error: full.errorMessage }));
  const notes = await until("the skipped steps on the row", () => run("const r = document.querySelector(`[data-task='${arguments[0]}']`); const n = r ? [...r.querySelectorAll('.task-notice')].map((e) => e.textContent) : []; return n.length ? { status: r.querySelector('.task-status').textContent, notes: n } : null;", [full.id]));
  check("its row names each model it went without", notes.status === "Completed" && notes.notes.some((n) => /LFM2\.5-VL-3B-Q4_K_M\.gguf/.test(n)) && notes.notes.some((n) => /wav2vec2-base-superb-er\.gguf/.test(n)), JSON.stringify(notes));

  // ---- "Clear finished" takes a failed row too, and it stays gone ----
  // A file copied into the workspace is indexed lightly by itself (the
  // folder's watcher queues it); one that is not media fails.
  writeFileSync(join(media, "broken.mov"), "this is not a movie\n");
  await until("broken.mov in the tree", () => run("return !!document.querySelector(\"[data-path='broken.mov']\");"));
  const failedTask = await until("the failed task of broken.mov", async () => {
    const list = (await invoke("list_task_executions")).ok ?? [];
    const t = list.find((x) => JSON.parse(x.parametersJson ?? "{}").relativePath === "broken.mov");
    return t && t.status === "failed" && list.every((x) => !["pending", "running", "queued"].includes(x.status)) ? t : null;
  }, 300_000);
  await until("the failed row", () => run("const r = document.querySelector(`#task-list [data-task='${arguments[0]}']`); return r && r.querySelector('.task-status').textContent === 'Failed' || null;", [failedTask.id]));
  await screenshot("editor2-failed-row");
  await click("#clear-finished");
  const cleared = await until("every ended row cleared", async () => {
    const list = (await invoke("list_task_executions")).ok ?? [];
    const shown = await run("return document.querySelectorAll('.task').length;");
    return list.length === 0 && shown === 0 ? true : null;
  }).catch(async () => ({ list: (await invoke("list_task_executions")).ok, shown: await run("return document.querySelector('footer.tasks').innerText;"), status: await run("return document.querySelector('.status').textContent;"), log: R.appLog.split("\n").filter((l) => /delete_task|task_queue|Task execution/.test(l)).slice(-30) }));
  check("\"Clear finished\" clears the failed row it showed", cleared === true, JSON.stringify(cleared));
  await run("location.reload();");
  await until("the page again", () => run("return document.querySelectorAll('.tree .node-name').length >= 3 || null;"));
  await R.painted();
  const after = await run("return [...document.querySelectorAll('#task-list .task')].map((r) => r.dataset.task);");
  const stored = ((await invoke("list_task_executions")).ok ?? []).map((x) => x.id);
  check("a cleared failed row does not come back", !after.includes(failedTask.id) && !stored.includes(failedTask.id), JSON.stringify({ after, stored }));

  // ---- a setting stored as it changes, with its check ----
  await click("#settings");
  await until("the settings page", () => run("return !!document.querySelector('#switch-autoAnalyzeSoundEvents');"));
  await click("#switch-autoAnalyzeSoundEvents");
  const mark = await until("the switch's check", () => run("const m = document.querySelector(\"[data-saved-for='switch-autoAnalyzeSoundEvents']\"); return m && !m.hidden ? m.textContent : null;"));
  const storedIndexing = (await invoke("get_config_value", { key: "settings.indexing" })).ok;
  check("a switch is stored as it changes, with its own check", mark === "✓ Saved" && storedIndexing?.autoAnalyzeSoundEvents === true, JSON.stringify({ mark, storedIndexing }));
  await screenshot("editor2-setting-applied");
  // Back to the file list without a Save: the change stays.
  await click("#settings");

  // ---- the media export: one dialog, the extension added ----
  // (The reload folded the folder again.)
  if (!(await run("return !!document.querySelector(\"[data-path='day1/clip1.mp4']\");"))) await click("[data-path='day1']");
  await click("[data-path='day1/clip1.mp4']");
  await until("clip1's export panel", () => run("return document.querySelector('#details-name')?.textContent === 'clip1.mp4' && !!document.querySelector('#export-choose');"));
  // The field offers a default that ends in .mp4 too: the dialog's answer
  // is the field's change from it (the dialog's window closes before the
  // page hears its answer).
  const offered = await run("return document.querySelector('#export-output').value;");
  await click("#export-choose");
  const bare = join(media, "day1", "clip1 for review");
  await R.answerDialog("Output file", bare);
  const picked = await until("the picked output", () => run("const v = document.querySelector('#export-output').value; return v !== arguments[0] ? v : null;", [offered])).catch(() => run("return document.querySelector('#export-output').value;"));
  check("a name typed without an extension gets the format's", picked === `${bare}.mp4`, picked);
  await click("#export-media");
  // No second dialog: the export starts with the place already picked.
  const started = await until("the export under way", () => run("const w = document.querySelector('#export-written'); return w && !w.hidden && w.textContent ? w.textContent : null;"), 120_000).catch(() => null);
  check("the media export asks where only once", started !== null && windowsNamed("^Output file$").length === 0, String(started));
  const exportTask = await until("the export task", async () => ((await invoke("list_task_executions")).ok ?? []).find((x) => x.taskType === "clip_composition") ?? null);
  const exportRow = await until("the export's row", () => run("const r = document.querySelector(`[data-task='${arguments[0]}'] .task-file`); return r ? r.textContent : null;", [exportTask.id]));
  check("an export of one file is labelled with its file", exportRow === "day1/clip1.mp4", String(exportRow));
  const written = await until("the written file", () => (existsSync(`${bare}.mp4`) ? true : null), 300_000).catch(() => false);
  check("the export writes the named file with its extension", written === true);

  // ---- a frame: a file of its own, named in the save dialog ----
  await R.type("#frame-time", "1");
  await click("#export-frame");
  const still = join(media, "day1", "cover still");
  await R.answerDialog("Save frame as PNG", still);
  const frameLine = await until("the frame's line", () => run("const w = document.querySelector('#export-written'); return w && /\\.png$/.test(w.textContent) ? w.textContent : null;")).catch(async () => run("return document.querySelector('.status').textContent;"));
  check("a frame is saved to the file named, a PNG", frameLine === `Exported to ${still}.png` && existsSync(`${still}.png`), String(frameLine));

  // ---- no file manager: a plain sentence ----
  await click("#reveal");
  const said = await until("the file manager's absence", () => run("const e = document.querySelector('.status.error'); return e ? e.textContent : null;"));
  check("without a file manager the page says so plainly", said === "No file manager could be opened to show day1/clip1.mp4." && !/xdg-open/.test(said), said);
  await screenshot("editor2-no-file-manager");
}

await R.finish(main);
