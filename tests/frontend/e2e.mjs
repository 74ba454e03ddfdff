// End to end in the real application: starts brelvo with --automation on the
// current (virtual) display, drives its windows through WebKitWebDriver with
// plain WebDriver calls, and keeps a screenshot of each window.
//
//   node e2e.mjs BRELVO ARTEFACT_DIR [E2E_MODELS]
//
// E2E_MODELS writes the engine's synthetic speech models; with it the run
// also transcribes and edits a transcript.
//
// Hermetic: a temporary HOME and XDG folders, loopback ports only. Run it
// on a virtual display with a private session bus (tests/testkit/with-display.sh,
// see CMakeLists.txt).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { connect } from "node:net";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, sleep } from "./driver.mjs";

const [app, artefacts, modelWriter] = process.argv.slice(2);
if (!app || !artefacts) {
  console.error("usage: e2e.mjs BRELVO ARTEFACT_DIR [E2E_MODELS]");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_500_000 });
const { tmp, until, check, wd, find, click, chooseFile, type, run, runAsync, keys, text, invoke, switchTo, screenshot } = R;
const s = R.s;
// Opens a folder of the tree. A click toggles it, and `click` repeats a
// click whose answer was an error (the row may be drawn anew under it), so a
// folder is clicked only while it is still closed.
const openFolder = (path) =>
  until(`the folder ${path} open`, async () => {
    const css = `[data-path='${path}']`;
    if ((await run(`return document.querySelector("${css}")?.getAttribute('aria-expanded') ?? null;`)) === "true") return true;
    await wd("POST", s(`/element/${await find(css)}/click`), {}).catch(() => null);
    return null;
  });

// Every element of the window that sticks out of it; content inside the
// scrolling panes counts only when it makes a pane scroll sideways.
const overflowScript = `
  const W = innerWidth, H = innerHeight, bad = [];
  for (const el of document.querySelectorAll('.app *')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (el.closest('.pane, .tasks') && !el.matches('.pane, .tasks')) continue;
    if (r.right > W + 1 || r.bottom > H + 1 || r.left < -1 || r.top < -1) bad.push(el.tagName + '.' + el.className + ' ' + Math.round(r.left) + ',' + Math.round(r.top) + '-' + Math.round(r.right) + ',' + Math.round(r.bottom));
  }
  for (const pane of document.querySelectorAll('.pane, .tasks')) if (pane.scrollWidth > pane.clientWidth + 1) bad.push('sideways scroll in ' + pane.className);
  if (document.documentElement.scrollWidth > W + 1 || document.documentElement.scrollHeight > H + 1) bad.push('page scrolls');
  return { W, H, bad };`;

// The contrast ratio of two CSS colours "rgb(r, g, b)".
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Plays the first segment of the shown transcript with its play button and
// reads where the native player stopped: at the segment's end, within one
// frame (the player ends the range itself, however busy the machine is).
async function playSegment(segment) {
  await click(`[data-key='p:${segment.id}']`);
  const main = { windowLabel: "main" };
  const st = await until("the segment played", async () => {
    const v = (await invoke("get_av_player_state", main)).ok;
    return v && !v.isPlaying && v.currentTimeSeconds > segment.startMs / 1000 ? v : null;
  });
  const end = segment.endMs / 1000;
  check("a segment plays from its start to its end", Math.abs(st.currentTimeSeconds - end) <= 1 / 25 + 1e-6, JSON.stringify({ st, segment: [segment.startMs, segment.endMs] }));
  const shown = await until("the stop shown", async () => {
    const t = await text("#player-position");
    return typeof t === "string" && t.startsWith(`${Math.floor(st.currentTimeSeconds / 60)}:`) && !t.startsWith("0:00.0 /") ? t : null;
  }).catch(() => text("#player-position"));
  check("the player shows where it stopped", typeof shown === "string" && shown.startsWith(Math.floor(st.currentTimeSeconds / 60) + ":"), shown);
}

// ---- the run ---------------------------------------------------------------

// The indexed clip's face search from its details: the task row names the
// file and the type; a light index stores no key frames, so it completes
// with no persons, and the persons list stays away.
async function findFacesStep() {
  await until("the find-faces action", () => run("return !!document.querySelector('#find-faces');"));
  await click("#find-faces", { whole: true });
  const row = await until("the face task row", () => run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-file').textContent === 'clips/take.mp4' && x.querySelector('.task-type').textContent === 'Face recognition'); return r && r.querySelector('.task-status').textContent !== 'Running' && r.querySelector('.task-status').textContent !== 'Waiting' ? r.querySelector('.task-status').textContent + ' ' + r.querySelector('.task-percent').textContent : null;"));
  check("a video's face search runs as a task of its file", row === "Completed 100%", row);
}

// Before an LLM endpoint is saved: the AI highlights say so, in words of
// the catalogue and not of a sign-in, and offer the way to the settings.
async function noEndpointStep() {
  await run("document.querySelector('#ai-highlights')?.scrollIntoView();");
  await click("#ai-highlights-start");
  const said = await until("the AI action's notice", () => run("const s = document.querySelector('.status.error'); return s ? { text: s.firstChild?.textContent ?? '', button: s.querySelector('.status-action')?.textContent ?? null } : null;"), 10_000);
  check("an AI action without an endpoint says so and offers the settings", said.text === "Set up an LLM endpoint in Settings first: the AI actions run on it." && said.button === "Settings", JSON.stringify(said));
  const queued = ((await invoke("list_task_executions")).ok ?? []).filter((t) => t.taskType === "ai_highlight_detection");
  check("nothing is queued without an endpoint", queued.length === 0, JSON.stringify(queued));
  await click(".status .status-action");
  await until("the settings page from the notice", () => run("return !!document.querySelector('#settings-page #llm-endpoint');"), 10_000);
  await click("#close-settings");
  await until("the transcript after the settings", () => run("return document.querySelectorAll('.segment').length || null;"), 20_000);
}

// The user's own LLM endpoint: a model server on this computer (a node
// HTTP server here) saved with a key in the settings; the config store holds
// only the secret's name, the page never shows the key again, and the
// check reaches the server with the key as its bearer.
async function llmEndpointStep(dataDir) {
  const seen = [];
  const server = createHttpServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ url: req.url, authorization: req.headers.authorization ?? null, token: req.headers["x-api-token"] ?? null });
      if (reviewReply(body, res)) return;
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ choices: [{ message: { content: "OK" } }], usage: { total_tokens: 3 } }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const key = "sk-e2e-only-in-the-secret-store";
  try {
    await run("document.querySelector('#llm-endpoint')?.scrollIntoView();");
    await type("#llm-url", `http://127.0.0.1:${server.address().port}/v1`);
    await type("#llm-model", "tiny");
    await type("#llm-key", key);
    await click("#llm-save");
    await until("the stored key's state", async () => (await text("#llm-key-state")) === "A key is stored. Leave the field empty to keep it.");
    const field = await run("return document.querySelector('#llm-key').value;");
    check("the page does not show the stored key", field === "" && !(await run("return document.body.innerHTML.includes(arguments[0]);", [key])), field);
    const config = readFileSync(join(dataDir, "config.store.json"), "utf8");
    check("the config store holds only a reference to the key", config.includes('"api_key_ref": "model_supplier.custom.api_key"') && !config.includes(key), config);
    await click("#llm-check");
    const answered = await until("the endpoint's answer", async () => ((await text("#llm-check-result")) || null));
    check("the check reaches the endpoint with its key", answered === "The endpoint answered: OK" && seen.length === 1 && seen[0].authorization === `Bearer ${key}` && seen[0].token === null, JSON.stringify({ answered, seen }));
    await screenshot("settings-llm");
    if (reviewFile) await aiReviewStep(reviewFile, seen, key);
  } finally {
    server.close();
  }
}

// The transcript's AI reviews against the user's own endpoint (the model
// server of llmEndpointStep answers them): the duplicate-take review is
// shown and dismissed, and a highlight detection task stores a highlight
// that is applied to the transcript.
let reviewFile = null;
function reviewReply(body, res) {
  let request;
  try {
    request = JSON.parse(body);
  } catch {
    return false;
  }
  // Each message's content is a list of parts (or a plain text).
  const textOf = (c) => (typeof c === "string" ? c : Array.isArray(c) ? c.map((p) => p.text ?? "").join("") : "");
  const said = (request.messages ?? []).map((m) => textOf(m.content)).join("\n");
  let content = null;
  const at = said.indexOf('{"custom_highlight_rules"');
  if (at >= 0) {
    const first = JSON.parse(said.slice(at)).segments[0];
    content = JSON.stringify({ highlights: [{ start_segment_id: first.id, end_segment_id: first.id, type: "quote", scores: { overall: 80, content: 70 } }] });
  } else if (said.includes("deletions")) {
    content = JSON.stringify({ deletions: [] });
  }
  if (content === null) return false;
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ choices: [{ message: { content } }], usage: { total_tokens: 5 } }));
  return true;
}
async function aiReviewStep({ wsid, file }, seen, key) {
  const stored = async () => (await invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: file })).ok;
  // Highlights are offered only from segments without deleted words.
  const ranges = (await stored()).segments.flatMap((x) => x.deletedRanges.map((r) => ({ segmentId: x.id, startOffset: r.startOffset, endOffset: r.endOffset, text: r.text })));
  if (ranges.length) await invoke("unmark_transcript_text_ranges_deleted", { workspaceId: wsid, mediaFilePath: file, ranges });
  await click("#close-settings");
  await chooseFile("interview-take-1.wav");
  await until("the transcript again", () => run("return document.querySelectorAll('.segment').length && document.querySelector('#ai-highlights') ? true : null;"), 60_000);
  const before = seen.length;
  await click("#ai-duplicates");
  const review = await until("the duplicate review", () => run("return document.querySelector('#duplicate-review p')?.textContent || document.querySelector('.status.error')?.textContent || null;"), 60_000);
  const asked = seen.slice(before);
  check("the duplicate-take review asks the user's endpoint with its key", /^(The AI found no duplicate takes\.|The AI proposes cutting \d+ passages\. Mark them as deleted\?)$/.test(review) && asked.length >= 1 && asked.every((x) => x.authorization === `Bearer ${key}` && x.token === null), JSON.stringify({ review, asked }));
  await click("#duplicate-dismiss");
  await until("the duplicate review closed", () => run("return !document.querySelector('#duplicate-review');"));
  await run("document.querySelector('#ai-highlights')?.scrollIntoView();");
  await type("#ai-highlight-rules", "quotes");
  await click("#ai-highlights-start");
  const listed = await until("the stored highlight", () => run("const r = document.querySelector('#ai-highlight-list .ai-highlight'); return r ? r.querySelector('.ai-highlight-title').textContent : null;"), 60_000);
  const first = (await stored()).segments[0];
  check("the highlight task stores a highlight of the transcript's first segment", listed === first.text.trim(), JSON.stringify({ listed, first: first.text }));
  await screenshot("ai-highlights");
  await click("#ai-highlight-list .highlight-apply");
  const marked = await until("the highlighted text", async () => ((await stored()).segments[0].highlightedRanges?.length ? (await stored()).segments[0].highlightedRanges : null)).catch(() => null);
  check("an applied highlight marks its segment's words as highlighted", marked !== null && marked[0].startOffset === 0 && marked[0].endOffset === first.text.length, JSON.stringify(marked));
  const row = await until("the finished highlight row", () => run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-type').textContent === 'Highlights'); const st = r?.querySelector('.task-status').textContent; return st && st !== 'Running' && st !== 'Waiting' ? st + ' ' + r.querySelector('.task-percent').textContent : null;"), 60_000);
  check("the highlight task reads as completed in the task list", row === "Completed 100%", row);
  await click("#settings");
  await until("the settings page again", () => run("return !!document.querySelector('#settings-page #shortcut');"));
}

// The media export of the edited transcript: the kept ranges (everything not
// deleted) rendered as a WAV beside the media through the export task; the
// file on disk lasts as long as the media less the deleted ranges, and the
// FCPXML timeline written before is on disk too.
async function exportRangeStep(media) {
  const source = join(media, "interview-take-1.wav");
  const out = join(media, "interview-take-1-cut.wav");
  await click("#export-kept");
  await until("the export panel", () => run("return document.querySelector('#export-what')?.value === 'kept';"));
  await run("const f = document.querySelector('#export-format'); f.value = 'wav'; f.dispatchEvent(new Event('change'));");
  check("the export panel offers a path beside the media", (await run("return document.querySelector('#export-output').value;")) === out);
  await screenshot("media-export");
  await click("#export-media");
  // The save dialog offers the path beside the media: taken as it is.
  await R.answerDialog("Output file");
  const written = await until("the exported range", () => run("const w = document.querySelector('#export-written'); return w && !document.querySelector('#reveal-export').hidden ? w.textContent : document.querySelector('.status.error')?.textContent || null;")).catch(async (e) => `${e.message} | ${await text(".status")} | ${await run("return document.querySelector('#media-export').innerText;")}`);
  const probe = (f) => Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", f]).toString().trim());
  const tasks = (await invoke("list_task_executions")).ok ?? [];
  const task = tasks.find((x) => x.taskType === "transcript_selection_export");
  const request = task ? JSON.parse(task.parametersJson).request : null;
  const full = probe(source);
  let cut = 0;
  let cursor = 0;
  for (const seg of request?.segments ?? []) {
    const a = Math.min(full, Number(seg.start));
    const b = Math.min(full, Number(seg.end));
    cut += Math.max(0, b - Math.max(a, cursor));
    cursor = Math.max(cursor, b);
  }
  const got = existsSync(out) ? probe(out) : -1;
  check("the exported range is written beside the media", written.includes(out) && task?.status === "completed", `${written} | ${JSON.stringify(task)}`);
  check("the exported range lasts as long as the kept ranges", request?.mode === "delete" && (request?.segments?.length ?? 0) > 0 && Math.abs(got - (full - cut)) < 0.02, `${got} vs ${full} - ${cut}`);
  check("the task list shows the export", (await run("return [...document.querySelectorAll('.task-file')].some((e) => e.textContent === 'interview-take-1.wav');")) === true);
  const xml = join(media, "interview-take-1.fcpxml");
  check("the FCPXML timeline is on disk beside the exported range", existsSync(xml) && readFileSync(xml, "utf8").includes("<fcpxml"));
}

// A DaVinci Resolve plug-in on the socket server: a WebSocket client that
// says hello with the install's token and keeps what it receives.
function pluginPeer(port, token) {
  return new Promise((resolve, reject) => {
    const sock = connect(port, "127.0.0.1");
    const peer = { messages: [], ready: false, close: () => sock.destroy() };
    let buf = Buffer.alloc(0);
    let upgraded = false;
    const frame = (text) => {
      const data = Buffer.from(text);
      const mask = Buffer.from([1, 2, 3, 4]);
      const head = data.length < 126 ? Buffer.from([0x81, 0x80 | data.length]) : Buffer.from([0x81, 0x80 | 126, data.length >> 8, data.length & 0xff]);
      const body = Buffer.from(data.map((b, i) => b ^ mask[i % 4]));
      sock.write(Buffer.concat([head, mask, body]));
    };
    sock.on("error", reject);
    sock.on("connect", () =>
      sock.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
    );
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        upgraded = true;
        buf = buf.subarray(end + 4);
        frame(JSON.stringify({ event: "hello", token }));
      }
      while (buf.length >= 2) {
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) [len, at] = [buf.readUInt16BE(2), 4];
        else if (len === 127) [len, at] = [Number(buf.readBigUInt64BE(2)), 10];
        if (buf.length < at + len) return;
        const text = buf.subarray(at, at + len).toString();
        buf = buf.subarray(at + len);
        if (text === '{"event":"ready"}') {
          peer.ready = true;
          resolve(peer);
        } else {
          peer.messages.push(JSON.parse(text));
        }
      }
    });
  });
}

// The plug-in link did not start (a folder stands where its token file
// belongs): the panel says why and offers to start it again, which works
// once the folder is gone. Then the transcript's kept ranges go to a
// connected DaVinci Resolve plug-in as a new timeline.
async function davinciStep(port, blockedToken) {
  const down = await until("the plug-in link's reason", () => run("const s = document.querySelector('#davinci-status')?.textContent || ''; return s.includes('not running') ? s : null;"));
  check("the DaVinci panel says why the plug-in link is off", String(down).includes("it is not a regular file"), String(down));
  check("the panel offers to start the link again", (await run("return !document.querySelector('#davinci-retry').hidden;")) === true);
  rmSync(blockedToken, { recursive: true, force: true });
  await run("document.querySelector('#davinci-panel').scrollIntoView();");
  await click("#davinci-retry");
  const up = await until("the plug-in link running", () => run("const s = document.querySelector('#davinci-status')?.textContent || ''; return s.includes('not connected') ? s : null;"));
  check("the retry starts the plug-in link", !!up && (await run("return document.querySelector('#davinci-retry').hidden;")) === true, String(up));
  const files = readdirSync(tmp, { recursive: true }).map(String);
  const tokenFile = files.find((f) => f.endsWith("davinci-plugin-token"));
  check("the install has a plug-in token", !!tokenFile);
  if (!tokenFile) return;
  const peer = await pluginPeer(port, readFileSync(join(tmp, tokenFile), "utf8").trim());
  const status = await until("the plug-in shown as connected", () => run("const s = document.querySelector('#davinci-status')?.textContent || ''; return s.includes(' is connected') ? s : null;"));
  check("the DaVinci panel sees the connected plug-in", !!status, String(status));
  await run("document.querySelector('#davinci-panel').scrollIntoView();");
  await click("#davinci-send-timeline");
  const sent = await until("the timeline at the plug-in", () => peer.messages.find((m) => m.method === "create_timeline"));
  check(
    "the kept ranges reach the plug-in as a new timeline",
    !!sent && sent.params.highlights.length > 0 && sent.params.highlights.every((h) => h.clipPath.endsWith("interview-take-1.wav") && h.outSeconds > h.inSeconds),
    JSON.stringify(sent),
  );
  const note = await until("the send noted", () => run("return document.querySelector('#davinci-note')?.textContent || null;"));
  check("the panel says what was sent", String(note).startsWith("Sent "), String(note));
  await screenshot("davinci");
  peer.close();
}

// The index tasks of a file (its path in the workspace), light or full.
async function indexTasks(path, lightweight) {
  const tasks = (await invoke("list_task_executions")).ok ?? [];
  return tasks.filter((t) => {
    if (t.taskType !== "workspace_index") return false;
    const p = JSON.parse(t.parametersJson ?? "{}");
    return p.relativePath === path && p.lightweight === lightweight;
  }).length;
}

// Clicks an index action of the details until its task is queued: a press
// while the details are drawn anew can end on a button that is no longer
// there, and that click is lost.
async function queueIndex(css, path, lightweight) {
  const before = await indexTasks(path, lightweight);
  await until(`the ${lightweight ? "light" : "full"} index of ${path} queued`, async () => {
    if ((await indexTasks(path, lightweight)) > before) return true;
    await click(css);
    return (await indexTasks(path, lightweight)) > before || null;
  });
}

// A full index of the clip runs the scene pass with the image tower from the
// model folder set in the settings; the shot list then shows each shot's
// key frame, loaded from the workspace's .brelvo folder through the image
// route.
async function shotThumbnailStep() {
  // Video understanding and speaker emotions need models this run does not
  // have.
  await invoke("set_config_value", { key: "settings.indexing", value: { autoVideoUnderstanding: false, autoRecognizeSpeakerEmotions: false } });
  await chooseFile("clips/take.mp4");
  await until("the clip's full index action", () => run("return document.querySelector('#details-name')?.textContent === 'take.mp4' && !!document.querySelector('#index-full');"));
  await queueIndex("#index-full", "clips/take.mp4", false);
  const thumb = await until("a key-frame thumbnail in the shot list", () => run("const all = [...document.querySelectorAll('#shot-list img.thumb')]; const i = all[0]; return i && i.complete && i.naturalWidth > 0 ? { count: all.length, width: i.naturalWidth, height: i.naturalHeight, src: i.getAttribute('src') } : null;"), 300_000).catch(async (e) => {
    console.log("tasks:", await text("#task-list"), "| status:", await text(".status"), "| shots:", await run("return document.querySelector('#shots-box')?.innerHTML ?? '';"));
    throw e;
  });
  check("the shot list shows a key-frame thumbnail loaded from the workspace", thumb.count >= 1 && thumb.width === 320 && thumb.height === 180 && thumb.src.startsWith("/workspace-image?path=") && decodeURIComponent(thumb.src).includes("/.brelvo/indexes/video-shots/"), JSON.stringify(thumb));
  // The same image copied outside the data folder is not served.
  const keyFrame = new URLSearchParams(thumb.src.slice(thumb.src.indexOf("?"))).get("path");
  writeFileSync(join(tmp, "outside.png"), readFileSync(keyFrame));
  const outside = await runAsync("const done = arguments[arguments.length - 1]; fetch('/workspace-image?path=' + encodeURIComponent(arguments[0])).then((r) => done(r.status), () => done(-1));", [join(tmp, "outside.png")]);
  check("the image route refuses a file outside the workspace's data folder", outside === 403, String(outside));
  await screenshot("shots");
}

// Searches a word over the whole workspace and opens the hit: the file's
// transcript opens with the hit's segment marked. The transcription before it
// ran the audio analysis with the synthetic models, so its sound event is a
// facet of the search.
async function searchWorkspaceWord(wsid, word, fileName) {
  const facets = (await invoke("get_workspace_subtitle_search_facets", { workspaceId: wsid })).ok;
  check("the transcription's audio analysis stored its sound event", !!facets && facets.audioEvents.some((e) => e.value === "/m/04rlf"), JSON.stringify(facets));
  await click("#subtitle-search");
  await until("the subtitle search", () => run("return !!document.querySelector('#subtitles-box #subtitle-query');"));
  await type("#subtitle-query", word);
  await click("#subtitle-go");
  // The answer's hits (the kind of search shows with them), not the first
  // order shown while the reranker works.
  const hits = await until("the workspace hits", () => run("const l = document.querySelectorAll('#subtitle-hits .subtitle-hit'); return l.length && document.querySelector('#subtitle-search-kind') ? [...l].map((b) => b.querySelector('.hit-file').textContent) : document.querySelector('#subtitle-error')?.textContent || null;"));
  check("a word search over the workspace finds the file", Array.isArray(hits) && hits.includes(fileName), JSON.stringify(hits));
  await screenshot("subtitle-search");
  await click("#subtitle-hits .subtitle-hit");
  const opened = await until("the hit's transcript", () => run("return document.querySelector('.segment.current') ? document.querySelector('#details-name').textContent : null;"));
  check("the hit opens its file's transcript at its segment", opened === fileName, opened);
}

// Remote transcription of the indexed clip from its details, against a
// loopback service that plays the maker's (task start, upload slot, storage
// upload, transcription), with the account's token stored as the maker's
// supplier key (nothing is uploaded without one): the task completes, the
// clip's transcript holds the service's lines, the service's requests carry
// the token and the storage upload does not.
async function remoteTranscriptionStep(port, media) {
  const seen = [];
  const reply = (res, body) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const server = createHttpServer((req, res) => {
    let bytes = 0;
    req.on("data", (d) => (bytes += d.length));
    req.on("end", () => {
      seen.push({ url: req.url, authorization: req.headers.authorization ?? null, bytes });
      if (req.url === "/api/task/start_v2") return reply(res, { success: true, result: { id: "e2e-task" } });
      if (req.url === "/api/upload_url/v1") return reply(res, { success: true, result: { key: "k", token: "t", url: `http://127.0.0.1:${port}/storage` } });
      if (req.url === "/storage") return reply(res, { key: "k" });
      reply(res, { success: true, result: { segments: [{ start: 0, end: 1.2, text: "remote lines arrive" }] } });
    });
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  try {
    const accountToken = "e2e-account-token";
    await invoke("set_config_value", { key: "model_supplier", value: [{ supplier_id: "quornit", enabled: true, api_key: accountToken }] });
    await until("the remote transcription form", () => run("return !!document.querySelector('#remote-transcription');"));
    await run("const d = document.querySelector('#remote-transcription'); d.open = true; d.scrollIntoView(); const l = document.querySelector('#remote-language'); l.value = 'en'; l.dispatchEvent(new Event('change'));");
    await click("#remote-transcribe");
    const row = await until("the finished remote transcription row", () => run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-file').textContent === 'clips/take.mp4' && x.querySelector('.task-type').textContent === 'Online transcription'); const st = r?.querySelector('.task-status').textContent; return st && st !== 'Running' && st !== 'Waiting' ? st + ' ' + (r.querySelector('.task-error')?.textContent ?? '') : null;"));
    check("a remote transcription from the details completes", row.startsWith("Completed"), row);
    const wsid = (await invoke("list_workspaces")).ok?.[0]?.id ?? 1;
    const tr = (await invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: join(media, "clips", "take.mp4") })).ok;
    check("the service's lines are the clip's transcript", tr?.segments?.[0]?.text === "remote lines arrive", JSON.stringify(tr?.segments ?? tr));
    const storage = seen.find((x) => x.url === "/storage");
    check("the upload goes to the storage without the account token", !!storage && storage.bytes > 0 && storage.authorization === null && seen.length === 4, JSON.stringify(seen));
    check("the service's own requests carry the account token", seen.filter((x) => x.url !== "/storage").every((x) => x.authorization === `Bearer ${accountToken}`), JSON.stringify(seen));
    await screenshot("remote-transcription");
  } finally {
    server.close();
  }
}

async function main() {
  // A generated workspace: espeak-ng speech in a WAV and in an MP4, a text
  // file (the tree lists media only), and a clip that is not a clip.
  const media = join(tmp, "media", "shoot");
  mkdirSync(join(media, "clips"), { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  // Two utterances with three seconds of silence between them.
  const speech = join(tmp, "speech.wav");
  execFileSync("espeak-ng", ["-w", join(tmp, "a.wav"), "Hello from the studio."]);
  execFileSync("espeak-ng", ["-w", join(tmp, "b.wav"), "We cut this take short."]);
  execFileSync("ffmpeg", [...ff, "-i", join(tmp, "a.wav"), "-f", "lavfi", "-t", "3", "-i", "anullsrc=r=22050:cl=mono", "-i", join(tmp, "b.wav"), "-filter_complex", "[0][1][2]concat=n=3:v=0:a=1", speech]);
  execFileSync("ffmpeg", [...ff, "-i", speech, "-ar", "16000", "-ac", "1", join(media, "interview.wav")]);
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-i", speech, "-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", join(media, "clips", "take.mp4")]);
  writeFileSync(join(media, "notes.txt"), "shot list\n");
  writeFileSync(join(media, "broken.mov"), "this is not a movie\n");

  const remoteServicePort = await freePort();
  const env = R.env({ SOCKET_PORT: String(await freePort()), PUBLIC_API_BASE_URL: `http://127.0.0.1:${remoteServicePort}` });
  // The synthetic models: the speech model is found through the model folder
  // the user sets in the settings; the VAD has no setting of its own.
  const models = join(tmp, "models");
  const transcribing = !!modelWriter;
  if (transcribing) {
    execFileSync(modelWriter, [models]);
    env.ZEBONE_FIRERED_VAD_MODEL_PATH = join(models, "firered-vad.gguf");
  }
  // A folder where the plug-in's token file belongs: the application starts
  // without the plug-in link (the DaVinci step below starts it again).
  const blockedToken = join(env.XDG_DATA_HOME, "com.quornit.brelvo", "davinci-plugin-token");
  mkdirSync(join(blockedToken, "inside"), { recursive: true });
  await R.start(app, env);

  // The selector: open the generated folder by typing its path.
  check("the selector window is driven", (await until("the selector page", () => switchTo("workspace-selector"))) !== null);
  await until("the selector rendered", () => run("return !!document.querySelector('#folder');"));
  await type("#folder", media);
  await screenshot("workspace-selector");
  await click("#open-folder");

  // The main window with the tree.
  await until("the main window", () => switchTo("main"));
  const names = await until("the tree", async () => {
    const n = await run("return [...document.querySelectorAll('.tree .node-name')].map((e) => e.textContent);");
    return n.length >= 3 ? n : null;
  });
  check("the tree lists the workspace", JSON.stringify(names) === JSON.stringify(["clips", "broken.mov", "interview.wav"]), JSON.stringify(names));
  check("the main window names the workspace", (await run("return document.querySelector('#workspace-name').textContent;")) === "shoot");

  // Rename a file from the details pane.
  await chooseFile("interview.wav");
  await until("the details", () => run("return document.querySelector('#details-name')?.textContent === 'interview.wav';"));
  await click("#rename");
  await type(".overlay input", "interview-take-1.wav");
  await click(".overlay button.primary");
  await until("the renamed entry", () => run("return !!document.querySelector(\"[data-path='interview-take-1.wav']\");"));
  check("the file is renamed on disk", existsSync(join(media, "interview-take-1.wav")) && !existsSync(join(media, "interview.wav")));
  // Renamed as the workspace opened, while its files were indexed lightly:
  // under its new name it is indexed too, and shows its duration.
  const renamedDuration = await until("the renamed file's duration", () => run("return document.querySelector(\"[data-path='interview-take-1.wav'] .file-duration\")?.textContent ?? null;")).catch(() => null);
  check("a file renamed while the workspace opens is indexed under its new name", typeof renamedDuration === "string" && /^0:0[5-7]$/.test(renamedDuration), String(renamedDuration));

  // A file made outside the application shows up through the watcher.
  execFileSync("cp", [join(media, "clips", "take.mp4"), join(media, "second.mp4")]);
  const live = await until("the live tree update", () => run("return !!document.querySelector(\"[data-path='second.mp4']\");")).catch(() => false);
  check("the tree follows a change on disk", live === true);

  // The window fits the screen's work area and sits in its middle.
  if (process.env.E2E_DEBUG) console.log(R.appLog.split("\n").filter((l) => /[Mm]ain window|monitor/.test(l)).join("\n"));
  const rect = await wd("GET", s("/window/rect"));
  const screen = await run("return { w: screen.availWidth, h: screen.availHeight, x: screen.availLeft || 0, y: screen.availTop || 0 };");
  check("the main window fits the work area", rect.x >= screen.x && rect.y >= screen.y && rect.x + rect.width <= screen.x + screen.w && rect.y + rect.height <= screen.y + screen.h, JSON.stringify({ rect, screen }));
  check("the main window is centred", Math.abs(rect.x - screen.x - (screen.w - rect.width) / 2) <= 2 && Math.abs(rect.y - screen.y - (screen.h - rect.height) / 2) <= 2, JSON.stringify({ rect, screen }));

  // File search: typing goes on after the first result, Escape clears it,
  // and the whole tree (folders too) comes back.
  await click("#tree-search");
  await keys("#tree-search", "ta");
  await until("the first search result", () => run("return !!document.querySelector('.tree .match');"));
  await keys("#tree-search", "ke.m");
  await until("the narrowed search", () => run("return document.querySelector('#tree-matches').textContent.startsWith('1 ');"));
  const searchState = await run("return { value: document.querySelector('#tree-search').value, focused: document.activeElement === document.querySelector('#tree-search'), rows: [...document.querySelectorAll('.tree .node-name')].map((e) => e.textContent) };");
  check("file search keeps the typed letters and the focus", searchState.value === "take.m" && searchState.focused, JSON.stringify(searchState));
  check("file search shows the match inside its folder", JSON.stringify(searchState.rows) === JSON.stringify(["clips", "take.mp4"]), JSON.stringify(searchState.rows));
  await keys("#tree-search", "\uE00C");
  const cleared = await until("the whole tree again", async () => {
    const n = await run("return [...document.querySelectorAll('.tree .node-name')].map((e) => e.textContent);");
    return n.includes("clips") && n.includes("broken.mov") && !n.includes("take.mp4") ? n : null;
  }).catch(() => null);
  check("clearing the search restores the whole tree", cleared !== null, JSON.stringify(cleared));

  // The context menu of the web view is not offered outside text fields.
  const menu = await run("const ev = (el) => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); el.dispatchEvent(e); return e.defaultPrevented; }; return { row: ev(document.querySelector('.tree-row')), field: ev(document.querySelector('#tree-search')) };");
  check("no browser context menu on the page, text fields keep theirs", menu.row === true && menu.field === false, JSON.stringify(menu));
  // A folder's row offers the folder's own actions in their place: closed again.
  if (await run("return !!document.querySelector('.overlay');")) await click(".overlay button:not(.primary)");
  await until("the folder's actions closed", () => run("return !document.querySelector('.overlay');"));

  // "Move to folder" offers the workspace's folders to choose from, never a
  // typed path (which could name a folder the tree hides).
  await chooseFile("second.mp4");
  await until("the copy's details", () => run("return document.querySelector('#details-name')?.textContent === 'second.mp4';"));
  await click("#move");
  const offered = await until("the folder list", () => run("const o = document.querySelector('.overlay'); return o ? { input: !!o.querySelector('input'), options: [...o.querySelectorAll('select option')].map((x) => x.value) } : null;"));
  check("Move to folder offers the workspace's folders to choose from", !offered.input && JSON.stringify(offered.options) === JSON.stringify(["clips"]), JSON.stringify(offered));
  await click(".overlay button.primary");
  await until("the moved entry", () => run("return !!document.querySelector(\"[data-path='clips/second.mp4']\");"));
  check("the file is moved on disk", existsSync(join(media, "clips", "second.mp4")) && !existsSync(join(media, "second.mp4")));

  // Index the clip lightly: the task row names the file and a readable
  // type, and the details show duration, streams and codecs afterwards.
  await openFolder("clips");
  await chooseFile("clips/take.mp4");
  await until("the clip's details", () => run("return document.querySelector('#details-name')?.textContent === 'take.mp4' && !!document.querySelector('#index-light');"));
  // The workspace's files were indexed lightly as it opened: the clip's
  // details are there before any index of the user's.
  const unindexed = await until("the clip's media section", () => run("return document.querySelector('#media-details') ? 'indexed' : null;")).catch(async () => run("return document.querySelector('#media-not-indexed') ? 'not indexed' : 'nothing';"));
  check("a clip new to the workspace is indexed lightly as it opens", unindexed === "indexed", unindexed);
  await queueIndex("#index-light", "clips/take.mp4", true);
  const indexRow = await until("the index task row", () => run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-file').textContent === 'clips/take.mp4'); return r ? { type: r.querySelector('.task-type').textContent } : null;"));
  check("the task row shows a translated type and the file", indexRow.type === "Index", JSON.stringify(indexRow));
  const mediaInfo = await until("the media details", async () => {
    const m = await run("const d = document.querySelector('#media-details'); return d ? Object.fromEntries([...d.querySelectorAll('dd')].map((e) => [e.dataset.field, e.textContent])) : null;");
    return m && m.duration && m.audioCodec ? m : null;
  });
  check("file details show duration, streams and codecs after indexing", mediaInfo.duration === "0:03" && /h264/i.test(mediaInfo.videoCodec ?? "") && /aac/i.test(mediaInfo.audioCodec ?? "") && mediaInfo.resolution === "160 × 120", JSON.stringify(mediaInfo));
  // The clip's details were there before this index (the light index of the
  // opening), so the row may not have started yet: waited for until it ends.
  const doneRow = await until("the finished index row", () => run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-file').textContent === 'clips/take.mp4'); const s = r?.querySelector('.task-status').textContent; return r && s !== 'Running' && s !== 'Waiting' ? s + ' ' + r.querySelector('.task-percent').textContent : null;"));
  check("a clean index reads as completed", doneRow === "Completed 100%", doneRow);
  await screenshot("details");
  await findFacesStep();
  await remoteTranscriptionStep(remoteServicePort, media);

  // A file that is not media: its task reads "failed" and says why, in
  // English.
  await chooseFile("broken.mov");
  await until("the details of broken.mov", () => run("return document.querySelector('#details-name')?.textContent === 'broken.mov';"));
  await queueIndex("#index-light", "broken.mov", true);
  const failedRow = await until("the failed task row", () => run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-file').textContent === 'broken.mov'); const st = r?.querySelector('.task-status').textContent; return st && st !== 'Running' && st !== 'Waiting' ? { status: st, error: r.querySelector('.task-error')?.textContent ?? '' } : null;"));
  // (A completion shows as 100 % of its old state until the stored result says
  // whether any file failed, so the first end state seen is the final one.)
  check("a task with a failure reads as failed, with its error", failedRow.status === "Failed" && failedRow.error !== "" && !/[\u4e00-\u9fff]/.test(failedRow.error), JSON.stringify(failedRow));

  // "Show in file manager": whatever the opener says, a later action starts
  // with a clean status line.
  await click("#reveal");
  // Here no opener can show a folder (no file manager, no browser): wait
  // for its answer.
  const revealed = await until("the opener's answer", () => run("return document.querySelector('.status').classList.contains('error');")).catch(() => false);
  if (process.env.E2E_DEBUG) console.log("reveal:", revealed, await text(".status"));
  await chooseFile("interview-take-1.wav");
  await until("the wav's details", () => run("return document.querySelector('#details-name')?.textContent === 'interview-take-1.wav';"));
  check("an old error does not stay on screen", (await run("return document.querySelector('.status').classList.contains('error');")) === false, await text(".status"));

  // Delete asks first with the focus on Cancel: Delete then Enter keeps the
  // file.
  await chooseFile("broken.mov");
  await keys("[data-path='broken.mov']", "\uE017");
  const focusOnCancel = await until("the delete question", () => run("const o = document.querySelector('.overlay'); return o ? document.activeElement === o.querySelector('.dialog-cancel') : null;").then((v) => (v === null ? null : { v })));
  check("the delete question focuses the safe choice", focusOnCancel.v === true);
  await wd("POST", s(`/element/${await find(".dialog-cancel")}/value`), { text: "\uE007" });
  await until("the question closed", () => run("return !document.querySelector('.overlay');"));
  check("Delete then Enter keeps the file", existsSync(join(media, "broken.mov")));

  // Transcribe the interview with the model from the model folder chosen in
  // the settings, then edit its transcript from the keyboard.
  if (transcribing) {
    await click("#settings");
    await type("#model-folder", models);
    // Speaker recognition needs a voice model this machine does not have:
    // its switch, beside that model's row, turns it off.
    const speakerRow = await run("const g = document.querySelector('#settings-speakers'); return g ? { on: g.querySelector('#switch-recognizeSpeakers')?.checked, state: g.querySelector('.model-state')?.textContent, add: !!g.querySelector('.model-add') } : null;");
    check("speaker recognition's switch sits beside its missing model", speakerRow && speakerRow.on === true && speakerRow.state === "Missing" && speakerRow.add, JSON.stringify(speakerRow));
    await click("#switch-recognizeSpeakers");
    await click("#save-settings");
    await until("the saved settings", () => run("return document.querySelector('.status').textContent === 'Settings saved.' || document.querySelector('.status.error')?.textContent;").then((v) => v || null));
    check("the model folder is saved", (await text(".status")) === "Settings saved.", await text(".status"));
    const savedTx = (await invoke("get_config_value", { key: "settings.local_transcription" })).ok;
    check("the switch is saved", savedTx?.recognizeSpeakers === false && savedTx?.model === "qwen3-asr-0.6b-q8_0", JSON.stringify(savedTx));
    // The list is read again on save: the recogniser in the new folder is found.
    const foundModel = await until("the transcription model found", () => run("return document.querySelector('#settings-transcription .model.found .model-file')?.textContent || null;"), 10_000).catch(() => null);
    check("the models list is current after the save", foundModel === "qwen3-asr-0.6b-q8_0.gguf", String(foundModel));
    const choices = await run("return [...document.querySelectorAll('#speech-model option')].map((o) => o.textContent);");
    check("the speech model is chosen among the installed recognisers", choices.includes("qwen3-asr-0.6b-q8_0") && !choices.some((c) => /not installed/.test(c)), JSON.stringify(choices));
    await click("#close-settings");
    await shotThumbnailStep();
    await chooseFile("interview-take-1.wav");
    await until("the wav's actions", () => run("return document.querySelector('#details-name')?.textContent === 'interview-take-1.wav' && !!document.querySelector('#transcribe');"));
    // A file is indexed before it is transcribed (the transcription reuses
    // the index's speech spans).
    await queueIndex("#index-light", "interview-take-1.wav", true);
    await until("the wav's media details", () => run("return !!document.querySelector('#media-details');")).catch(async (e) => {
      // What the store holds beside what the page shows, for a wait that ends without the details.
      const wsid = (await invoke("list_workspaces")).ok?.[0]?.id;
      const asset = await invoke("get_workspace_media_index_asset", { workspaceId: wsid, relativePath: "interview-take-1.wav" });
      const tasks = await invoke("list_task_executions");
      console.log("stored index:", JSON.stringify(asset), "| tasks:", JSON.stringify(tasks));
      throw e;
    });
    await click("#transcribe");
    const trRow = await until("the transcription row", () => run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-type').textContent === 'Transcription'); return r ? r.querySelector('.task-file').textContent : null;"));
    check("the transcription row names the file", trRow === "interview-take-1.wav", trRow);
    // The transcription runs its subtitle vectors and audio analysis before
    // the transcript shows; a loaded machine makes that slow.
    const segs = await until("the transcript", () => run("return document.querySelectorAll('.segment').length || null;"), 300_000).catch(async (e) => {
      console.log("tasks:", await text("#task-list"), "| status:", await text(".status"), "| details:", await text("#transcript-box"));
      throw e;
    });
    check("the transcript shows segments with words", segs >= 1 && (await run("return document.querySelectorAll('.segment .word').length;")) >= 2, String(segs));
    await screenshot("transcript");
    await noEndpointStep();
    const wsid = (await invoke("list_workspaces")).ok[0].id;
    const file = join(media, "interview-take-1.wav");
    const stored = async () => (await invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: file })).ok;
    const gapsOf = async () => (await invoke("get_transcript_deleted_gap_keys", { workspaceId: wsid, mediaFilePath: file })).ok;

    // Delete a word: select it (Space), then the Delete key.
    await keys(".segment .word", " ");
    await until("the chosen word", () => run("return !!document.querySelector('.word.chosen');"));
    await keys(".word.chosen", "\uE017");
    await until("the deleted word", () => run("return !!document.querySelector('.word.deleted');"));
    check("a word deleted from the keyboard is stored", (await stored()).segments.some((x) => x.deletedRanges.length > 0));

    // Delete a pause: the Delete key on it.
    const hasGap = await run("return !!document.querySelector('.gap');");
    if (hasGap) {
      await keys(".gap", "\uE017");
      await until("the deleted pause", () => run("return !!document.querySelector('.gap.deleted');"));
      check("a pause deleted from the keyboard is stored", (await gapsOf()).length > 0);
    } else {
      check("the transcript offers a pause to delete", false, await run("return document.querySelector('.transcript').innerText;"));
    }

    // Split the first segment after its first word, then merge the two
    // halves again.
    const before = await run("return document.querySelectorAll('.segment').length;");
    const first = await run("return document.querySelector('.segment').querySelectorAll('.word')[0].dataset.key;");
    await keys(`[data-key='${first}']`, "s");
    await until("the split", () => run("return document.querySelectorAll('.segment').length;").then((n) => (n === before + 1 ? n : null)));
    check("split adds a segment", (await stored()).segments.length === before + 1);
    await click(`[data-key='m:${await run("return document.querySelector('.segment').dataset.segment;")}']`);
    await until("the merge", () => run("return document.querySelectorAll('.segment').length;").then((n) => (n === before ? n : null)));
    check("merge joins them again", (await stored()).segments.length === before);

    // Find a word in the transcript.
    await type("#transcript-find", "world");
    const found = await until("the hits", () => run("return document.querySelectorAll('.word.hit').length || null;"));
    check("the word search marks its hits", found >= 1 && (await run("return document.activeElement.id;")) === "transcript-find", String(found));
    await screenshot("transcript-edited");

    // Smart removal lists what it marked and can put it back.
    await click("#smart-removal");
    await click("#removal-run");
    const removal = await until("the smart removal", () => run("return document.querySelector('#removal-preview')?.innerText || document.querySelector('.status.error')?.textContent || null;"));
    if (process.env.E2E_DEBUG) console.log("removal:", removal);
    check("smart removal shows what it took", (await run("return !!document.querySelector('#removal-preview');")) === true, removal);
    await screenshot("smart-removal");
    await click("#removal-undo");
    await until("the panel closed", () => run("return !document.querySelector('#removal-preview');"));

    // Export an FCPXML timeline of what is not deleted: it is written next to
    // the media file and references it.
    await run("document.querySelector('#timeline-format').value = 'fcpxml'; document.querySelector('#timeline-mode').value = 'delete';");
    await click("#export-timeline");
    await R.answerDialog("Export timeline");
    const written = await until("the written timeline", () => run("const w = document.querySelector('#timeline-written'); return w && !w.hidden ? w.textContent : document.querySelector('.status.error')?.textContent || null;"));
    const timeline = join(media, "interview-take-1.fcpxml");
    const xml = existsSync(timeline) ? readFileSync(timeline, "utf8") : "";
    check("the timeline export writes an FCPXML file beside the media", written.includes(timeline) && xml.includes("<fcpxml") && xml.includes("interview-take-1.wav") && xml.includes("<asset-clip"), `${written} | ${xml.slice(0, 300)}`);
    check("the written timeline can be shown in the file manager", (await run("return !document.querySelector('#reveal-timeline').hidden;")) === true);
    await playSegment((await stored()).segments[0]);
    await davinciStep(Number(env.SOCKET_PORT), blockedToken);
    await exportRangeStep(media);
    await searchWorkspaceWord(wsid, "world", "interview-take-1.wav");
    reviewFile = { wsid, file };
  }

  // The speakers page.
  await click("#speakers");
  await until("the speakers page", () => run("return !!document.querySelector('#speakers-box #add-speaker');"));
  await click("#add-speaker");
  await type(".overlay input", "Ann");
  await click(".overlay button.primary");
  const speakerNames = await until("the new speaker", () => run("return [...document.querySelectorAll('#speaker-list .speaker-name')].map((e) => e.textContent);").then((n) => (n.includes("Ann") ? n : null)));
  check("a speaker added on the speakers page is listed", speakerNames.includes("Ann"), JSON.stringify(speakerNames));
  await screenshot("speakers");
  await click("#speakers");

  // Settings: typed text and choices survive task events and tree changes
  // (the page is never rebuilt under the user's hands), and the idle window
  // neither polls nor redraws.
  await click("#settings");
  await until("the settings page", () => run("return !!document.querySelector('#settings-page #shortcut');"));
  const modelRows = await run("return [...document.querySelectorAll('.required-models li')].map((li) => li.className);");
  check("the settings page lists the models the features need", modelRows.length > 0 && (!transcribing || modelRows.some((c) => c.includes("found"))), JSON.stringify(modelRows));
  await run("document.querySelector('.setting-group')?.scrollIntoView();");
  await screenshot("settings-models");
  await llmEndpointStep(join(env.XDG_DATA_HOME, "com.quornit.brelvo"));
  const shown = await text("#shortcut-default");
  check("the default shortcut uses this desktop's key names", shown === "Default: Super+Shift+.", shown);
  await type("#shortcut", "Ctrl+Alt+K");
  await run("const l = document.querySelector('#language'); l.value = 'zh'; document.querySelector('#theme').value = 'dark'; l.__mark = document.querySelector('#shortcut').__mark = 1;");
  // Idle means after the work: every task has ended and its last events
  // have been drawn (a quiet second), before the window is watched.
  await until("every task ended", async () => (((await invoke("list_task_executions")).ok ?? []).every((t) => !["pending", "running"].includes(t.status)) ? true : null), 60_000);
  await run("window.__quiet = Date.now(); new MutationObserver(() => (window.__quiet = Date.now())).observe(document.getElementById('root'), { subtree: true, childList: true, attributes: true, characterData: true });");
  await until("a quiet window", () => run("return Date.now() - window.__quiet > 1000 ? true : null;"));
  await run("window.__calls = []; const b = window.__BRELVO__; const inv = b.invoke.bind(b); b.invoke = (c, a) => { window.__calls.push(c); return inv(c, a); }; window.__mutations = 0; new MutationObserver((m) => (window.__mutations += m.length)).observe(document.getElementById('root'), { subtree: true, childList: true, attributes: true, characterData: true });");
  await sleep(5500);
  const idle = await run("return { calls: window.__calls, mutations: window.__mutations };");
  check("the idle window neither polls nor redraws", idle.calls.length === 0 && idle.mutations === 0, JSON.stringify(idle));
  execFileSync("cp", [join(media, "interview-take-1.wav"), join(media, "interview-copy.wav")]);
  await until("the tree change", () => run("return !!document.querySelector(\"[data-path='interview-copy.wav']\");"));
  await invoke("enqueue_workspace_index_task", { workspaceId: (await invoke("list_workspaces")).ok[0].id, relativePath: "interview-take-1.wav", lightweight: true });
  await until("the task row", () => run("return [...document.querySelectorAll('.task-file')].some((e) => e.textContent === 'interview-take-1.wav');"));
  await sleep(500);
  const kept = await run("const l = document.querySelector('#language'), k = document.querySelector('#shortcut'); return { lang: l.value, theme: document.querySelector('#theme').value, shortcut: k.value, same: l.__mark === 1 && k.__mark === 1 };");
  check("the settings page keeps what the user typed and chose", kept.lang === "zh" && kept.theme === "dark" && kept.shortcut === "Ctrl+Alt+K" && kept.same, JSON.stringify(kept));
  await wd("POST", s(`/element/${await find("#shortcut")}/clear`), {});
  // A step's switch, turned on in the window and saved with the rest.
  const soundEventsBefore = (await invoke("get_config_value", { key: "settings.indexing" })).ok;
  await run("document.querySelector('#settings-soundEvents')?.scrollIntoView();");
  await click("#switch-autoAnalyzeSoundEvents");
  await click("#save-settings");
  const zh = await until("the Chinese interface", () => run("return document.documentElement.lang === 'zh-CN' && document.querySelector('#save-settings')?.textContent === '保存' ? document.querySelector('#settings').textContent : null;"));
  check("the saved language is the one chosen", zh === "设置", zh);
  const zhSwitches = await run("return [...document.querySelectorAll('.setting-switch span')].map((e) => e.textContent);");
  check("the switches follow the language", zhSwitches[0] === "转写后识别说话人" && zhSwitches.length === 6, JSON.stringify(zhSwitches));
  const indexing = (await invoke("get_config_value", { key: "settings.indexing" })).ok;
  check("a switch turned on in the window is saved, the others kept", soundEventsBefore?.autoAnalyzeSoundEvents !== true && indexing?.autoAnalyzeSoundEvents === true && indexing?.autoVideoUnderstanding === (soundEventsBefore?.autoVideoUnderstanding ?? true), JSON.stringify({ before: soundEventsBefore, after: indexing }));
  check("the settings page is updated in place", (await run("return document.querySelector('#language').__mark === 1 && document.querySelector('#language').value === 'zh';")) === true);
  const colours = await run("const s = document.querySelector('#language'), o = s.querySelector('option'); const cs = getComputedStyle(s), co = getComputedStyle(o); return { theme: document.documentElement.dataset.theme, select: [cs.color, cs.backgroundColor], option: [co.color, co.backgroundColor] };");
  const selectContrast = contrast(...colours.select);
  const optionContrast = contrast(...colours.option);
  check("dropdowns are readable in the dark theme", colours.theme === "dark" && selectContrast >= 7 && optionContrast >= 7, JSON.stringify({ ...colours, selectContrast, optionContrast }));
  await screenshot("settings-zh");

  // Chinese text has a font: the set-up installs one and the pages name it.
  let cjk = "";
  try {
    cjk = execFileSync("fc-list", [":lang=zh", "family"], { encoding: "utf8" });
  } catch {}
  check("a CJK font is installed", /Noto Sans CJK/.test(cjk), cjk.slice(0, 200));
  const family = await run("return getComputedStyle(document.body).fontFamily;");
  check("the pages name the CJK font", /Noto Sans CJK SC/.test(family), family);
  const zhRow = await run("const r = [...document.querySelectorAll('.task')].find((x) => x.querySelector('.task-file').textContent === 'broken.mov'); return r ? { type: r.querySelector('.task-type').textContent, status: r.querySelector('.task-status').textContent } : null;");
  check("task rows follow the language", zhRow && zhRow.type === "建立索引" && zhRow.status === "失败", JSON.stringify(zhRow));
  await click("#settings");
  await chooseFile("clips/take.mp4");
  await until("the clip's details in Chinese", () => run("return !!document.querySelector('#media-details');"));
  await screenshot("main-zh");

  // Layout at 1024 × 640 and 1920 × 1080: nothing sticks out of the window.
  for (const [w, hgt] of [[1024, 640], [1920, 1080]]) {
    await wd("POST", s("/window/rect"), { width: w, height: hgt });
    const got = await until(`the window at ${w}x${hgt}`, async () => {
      const r = await run("return [innerWidth, innerHeight];");
      return r[0] === w && r[1] === hgt ? r : null;
    }).catch(() => null);
    check(`the window can be ${w}x${hgt}`, got !== null, JSON.stringify(await run("return [innerWidth, innerHeight];")));
    const layout = await run(overflowScript);
    check(`no element overflows at ${w}x${hgt}`, layout.bad.length === 0, JSON.stringify(layout));
    await screenshot(`main-${w}x${hgt}`);
  }


  // The quick pane: shown by its command, searched by typing.
  await runAsync("const done = arguments[arguments.length - 1]; window.__BRELVO__.invoke('show_quick_pane').then(() => done(true), (e) => done(String(e)));");
  check("the quick pane is driven", (await until("the quick pane", () => switchTo("quick-pane"))) !== null);
  await type("#quick-search", "take");
  const hit = await until("a quick-pane result", () => run("return document.querySelector('.quick-result .node-name')?.textContent || null;"));
  check("the quick pane finds the clip", hit === "clips/take.mp4", hit);
  await screenshot("quick-pane");

}

await R.finish(main);
