// The transcript as a document, in the real application driven through
// WebKitWebDriver with real pointer and key input: a range of words chosen
// by dragging across segments; a word corrected by typing, undone and done
// again, and the stored transcript read back; the deleted style's contrast
// in both themes; at 1024 × 640 the edit toolbar in view with at least
// eight segments, and the search page's filters whole.
//
//   node editor2_document.mjs BRELVO ARTEFACT_DIR
//
// One application start. The transcript comes from a loopback
// transcription service (the online road), so its words are known.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, transcriptionService } from "./driver.mjs";

const [app, artefacts] = process.argv.slice(2);
if (!app || !artefacts) {
  console.error("usage: editor2_document.mjs BRELVO ARTEFACT_DIR");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 1_200_000, prefix: "brelvo-document-" });
const { tmp, until, check, wd, run, invoke, switchTo, screenshot } = R;
const s = R.s;

const SHIFT = "\uE008";
const CTRL = "\uE009";
const ENTER = "\uE007";
const DELETE = "\uE017";
const RIGHT = "\uE014";

// Sixteen spoken sentences, one segment each, as a talk's transcript reads;
// the eleventh says "check" twice, the second time wrongly.
const sentences = [
  "so today we are in the studio with the whole team",
  "first we set up the cameras and the lights",
  "the sound person is checking every microphone now",
  "we will record the interview in two takes",
  "after that we look at the cut together",
  "please keep your phones on silent for now",
  "the first question is about the new album",
  "tell us how the songs came together",
  "we wrote most of them on the road last year",
  "and recorded them here over the winter",
  "now check the levels and check the mics",
  "that sounds good to me let us start",
  "thanks everyone for coming in today",
  "we will share the edit next week",
  "if anything is unclear just ask me",
  "and that is a wrap for the morning",
];
const words = (text, start, end) => {
  const list = text.split(" ");
  const step = (end - start) / list.length;
  return list.map((w, i) => ({ word: i ? ` ${w}` : w, start: start + i * step, end: start + (i + 1) * step - 0.02 }));
};
const serviceSegments = sentences.map((text, i) => ({ start: 1 + i * 2.5, end: 3.2 + i * 2.5, text, words: words(text, 1 + i * 2.5, 3.2 + i * 2.5) }));

// The window with its page exactly `w` × `h` (a frame, when the window has
// one, is added around it).
async function pageAt(w, h) {
  let want = { width: w, height: h };
  for (let i = 0; i < 3; i++) {
    await wd("POST", s("/window/rect"), { x: 0, y: 0, ...want });
    const inner = await until(`the window at ${want.width}x${want.height}`, async () => {
      const rect = await wd("GET", s("/window/rect"));
      const [iw, ih] = await run("return [innerWidth, innerHeight];");
      return rect.width === want.width && rect.height === want.height ? [iw, ih] : null;
    }).catch(() => run("return [innerWidth, innerHeight];"));
    if (inner[0] === w && inner[1] === h) return;
    want = { width: want.width + w - inner[0], height: want.height + h - inner[1] };
  }
  const inner = await run("return [innerWidth, innerHeight];");
  if (inner[0] !== w || inner[1] !== h) throw new Error(`the page is ${inner.join("x")}, not ${w}x${h}`);
}

const stored = (wsid, file) => invoke("get_media_transcript", { workspaceId: wsid, mediaFilePath: file }).then((r) => r.ok);
const deletedTexts = (tr) => tr.segments.flatMap((x) => x.deletedRanges.map((r) => r.text));
const centre = (css) => run("const e = document.querySelector(arguments[0]); if (!e) return null; e.scrollIntoView({ block: 'nearest' }); const b = e.getBoundingClientRect(); return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];", [css]);
const chosen = () => run("return [...document.querySelectorAll('.transcript .chosen')].map((e) => e.dataset.key);");
const focused = () => run("const e = document.activeElement; return e ? (e.dataset.key ?? e.id ?? e.tagName) : null;");
const pointer = (actions) => R.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }]);
// Keys pressed as a person does, to whatever has the focus.
const press = (...keys) => R.actions([{ type: "key", id: "kb", actions: keys.flatMap((k) => (Array.isArray(k) ? [...k.map((m) => ({ type: "keyDown", value: m })), ...[...k].reverse().map((m) => ({ type: "keyUp", value: m }))] : [{ type: "keyDown", value: k }, { type: "keyUp", value: k }])) }]);
const typeText = (text) => press(...[...text]);

async function main() {
  const media = join(tmp, "media", "shoot");
  mkdirSync(media, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  const speech = join(tmp, "speech.wav");
  execFileSync("espeak-ng", ["-w", join(tmp, "a.wav"), "So today we are in the studio."]);
  execFileSync("ffmpeg", [...ff, "-i", join(tmp, "a.wav"), "-f", "lavfi", "-t", "42", "-i", "anullsrc=r=22050:cl=mono", "-filter_complex", "[0][1]concat=n=2:v=0:a=1", speech]);
  const clip = join(media, "studio-session-with-the-whole-team-take-01.mp4");
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "color=c=0x3060a0:s=320x180:r=25:d=44", "-i", speech, "-t", "44", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", clip]);
  const name = "studio-session-with-the-whole-team-take-01.mp4";

  const servicePort = await freePort();
  const service = await transcriptionService(servicePort, serviceSegments);
  try {
    const env = R.env({ SOCKET_PORT: String(await freePort()), PUBLIC_API_BASE_URL: `http://127.0.0.1:${servicePort}` });
    await R.start(app, env);
    await until("the selector page", () => switchTo("workspace-selector"));
    await until("the selector rendered", () => run("return !!document.querySelector('#folder');"));
    await R.type("#folder", media);
    await R.click("#open-folder");
    await until("the main window", () => switchTo("main"));
    await until("the tree", () => run("return document.querySelectorAll('.tree .node-name').length >= 1 || null;"));
    await pageAt(1440, 900);
    const wsid = (await invoke("list_workspaces")).ok[0].id;

    // The file indexed (lightly) and transcribed by the loopback service.
    await invoke("enqueue_workspace_index_task", { workspaceId: wsid, relativePath: name, lightweight: true });
    await until("the light index", async () => (((await invoke("list_task_executions")).ok ?? []).some((t) => t.status === "completed") ? true : null), 300_000);
    await invoke("set_config_value", { key: "model_supplier", value: [{ supplier_id: "quornit", enabled: true, api_key: "document-account-token" }] });
    const options = { language: "en", maxLineLength: 100, hotwordsEnabled: false, recognizeSpeakers: false, startTime: null, endTime: null };
    const queued = await invoke("enqueue_remote_transcription_task", { workspaceId: wsid, mediaFilePath: clip, options, authToken: "" });
    if (!queued.ok) throw new Error(`transcription not queued: ${queued.error}`);
    await until("the transcript stored", async () => ((await stored(wsid, clip))?.segments.length === sentences.length ? true : null), 300_000);
    await R.click(`[data-path='${name}']`);
    await until("the transcript shown", () => run("return document.querySelectorAll('.segment').length === arguments[0] || null;", [sentences.length]), 120_000);
    let tr = await stored(wsid, clip);
    const ids = tr.segments.map((x) => x.id);
    check("the transcript has one segment per sentence", JSON.stringify(tr.segments.map((x) => x.text)) === JSON.stringify(sentences), JSON.stringify(tr.segments.map((x) => x.text)));

    // ---- a drag from a word of the first segment to one of the third ----
    const from = `[data-key='w:${ids[0]}:8']`; // "the" (whole team)
    const to = `[data-key='w:${ids[2]}:2']`; // "person"
    const a = await centre(from);
    const mid = await centre(`[data-key='w:${ids[1]}:4']`);
    const b = await centre(to);
    await pointer([
      { type: "pointerMove", origin: "viewport", x: a[0], y: a[1], duration: 0 },
      { type: "pointerDown", button: 0 },
      { type: "pointerMove", origin: "viewport", x: a[0] + 12, y: a[1], duration: 100 },
      { type: "pointerMove", origin: "viewport", x: mid[0], y: mid[1], duration: 250 },
      { type: "pointerMove", origin: "viewport", x: b[0], y: b[1], duration: 250 },
      { type: "pointerUp", button: 0 },
    ]);
    const want = [
      ...[8, 9, 10].map((i) => `w:${ids[0]}:${i}`),
      ...sentences[1].split(" ").map((_, i) => `w:${ids[1]}:${i}`),
      ...[0, 1, 2].map((i) => `w:${ids[2]}:${i}`),
    ];
    const dragged = await until("the dragged range", async () => ((await chosen()).length >= want.length ? chosen() : null)).catch(() => chosen());
    check("a drag chooses the run of words between its ends, across segments", JSON.stringify(dragged) === JSON.stringify(want), JSON.stringify({ dragged, want }));
    check("the drag leaves the focus on the word where it ended", (await focused()) === `w:${ids[2]}:2`, String(await focused()));
    await screenshot("editor2-drag-range");
    await press(DELETE);
    await until("the dragged range deleted", async () => (deletedTexts(await stored(wsid, clip)).length === 3 ? true : null)).catch(() => null);
    tr = await stored(wsid, clip);
    check("the dragged range is deleted in each of its segments", JSON.stringify(deletedTexts(tr)) === JSON.stringify(["the whole team", sentences[1], "the sound person"]), JSON.stringify(deletedTexts(tr)));

    // ---- the deleted style reads at a glance in both themes ----
    // Each deleted word's colour against what lies under it (its tint over
    // the page), compared with a word that stays.
    const contrast = `
      const lin = (c) => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
      const lum = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      const ratio = (x, y) => { const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p); return (hi + 0.05) / (lo + 0.05); };
      const rgba = (v) => { const m = v.match(/[\\d.]+/g).map(Number); return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1]; };
      const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3]));
      const page = rgba(getComputedStyle(document.body).getPropertyValue('--bg').trim().replace(/^#(..)(..)(..)$/, (_, r, g, b) => 'rgb(' + [r, g, b].map((x) => parseInt(x, 16)).join(',') + ')'));
      // What lies under an element: the backgrounds from the page up to it.
      const ground = (e) => { const chain = []; for (let n = e; n && n !== document.documentElement; n = n.parentElement) chain.unshift(rgba(getComputedStyle(n).backgroundColor)); return chain.reduce((acc, c) => over(c, acc), page.slice(0, 3)); };
      const seen = (e) => { const c = getComputedStyle(e); let o = 1; for (let n = e; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity); const col = rgba(c.color); return over([col[0], col[1], col[2], col[3] * o], ground(e)); };
      const gone = [...document.querySelectorAll('.word.deleted')];
      const kept = document.querySelector('.word:not(.deleted):not(.chosen)');
      return { theme: document.documentElement.dataset.theme, dark: matchMedia('(prefers-color-scheme: dark)').matches,
        words: gone.map((e) => { const c = getComputedStyle(e); return { text: e.textContent, struck: c.textDecorationLine.includes('line-through'), ratio: ratio(seen(e), ground(e)), line: ratio(over(rgba(c.textDecorationColor), ground(e)), ground(e)) }; }),
        kept: ratio(seen(kept), ground(kept)) };`;
    const themeBefore = await run("return document.documentElement.dataset.theme;");
    for (const theme of ["light", "dark"]) {
      await run("document.documentElement.dataset.theme = arguments[0];", [theme]);
      const m = await run(contrast);
      const low = m.words.filter((w) => !w.struck || w.ratio < 4.5 || w.line < 3);
      check(`in the ${theme} theme deleted words are struck through, dimmer than the rest and readable (at least 4.5:1, the line 3:1)`, m.words.length >= 10 && !low.length && m.words.every((w) => w.ratio < m.kept), JSON.stringify({ low, kept: m.kept, first: m.words[0] }));
      await screenshot(`editor2-deleted-${theme}`);
    }
    await run("document.documentElement.dataset.theme = arguments[0];", [themeBefore]);
    await press([CTRL, "z"]);
    await until("the deletion undone", async () => (deletedTexts(await stored(wsid, clip)).length === 0 ? true : null));

    // ---- a word corrected by typing: the second "check" of the eleventh ----
    const c = ids[10];
    await R.click(`[data-key='w:${c}:7']`); // "mics"
    await press(DELETE);
    await until("\"mics\" deleted", async () => (JSON.stringify(deletedTexts(await stored(wsid, clip))) === JSON.stringify(["mics"]) ? true : null));
    const wrong = `[data-key='w:${c}:5']`;
    const at = await centre(wrong);
    // A double-click on the word puts it in a field, all of it chosen.
    await pointer([
      { type: "pointerMove", origin: "viewport", x: at[0], y: at[1], duration: 0 },
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ]);
    const field = await until("the word's field", () => run("const f = document.querySelector('.word-edit'); return f && document.activeElement === f ? { value: f.value, chosen: f.value.slice(f.selectionStart, f.selectionEnd), key: f.dataset.key } : null;"));
    check("a double-click puts the word in a field with its text chosen", field.value === "check" && field.chosen === "check" && field.key === `e:w:${c}:5`, JSON.stringify(field));
    await typeText("test");
    await screenshot("editor2-typing");
    await press(ENTER);
    const texts = async () => {
      const t = await stored(wsid, clip);
      const seg = t.segments.find((x) => x.id === c);
      return JSON.stringify({ text: seg.text, words: seg.words.map((w) => w.word.trim()), deleted: seg.deletedRanges.map((r) => [r.startOffset, r.endOffset, r.text]), plain: t.plainText.includes(seg.text) });
    };
    const original = JSON.stringify({ text: sentences[10], words: sentences[10].split(" "), deleted: [[35, 39, "mics"]], plain: true });
    const corrected = JSON.stringify({ text: "now check the levels and test the mics", words: "now check the levels and test the mics".split(" "), deleted: [[34, 38, "mics"]], plain: true });
    const waitTexts = (what, want) => until(what, async () => ((await texts()) === want ? want : null)).catch(() => texts());
    const afterTyping = await waitTexts("the correction stored", corrected);
    check("the typed word is stored: the segment's text, its words and the plain text, the deleted word after it moved along", afterTyping === corrected, afterTyping);
    const shown = await until("the corrected word shown", () => run("const w = document.querySelector(arguments[0]); return w && w.textContent.trim() === 'test' ? { text: w.textContent, focused: document.activeElement === w } : null;", [wrong])).catch(() => null);
    check("the corrected word shows in place and keeps the focus", !!shown && shown.focused, JSON.stringify(shown));
    await screenshot("editor2-corrected");
    const reviews = (await invoke("list_pending_ai_corrections")).ok ?? [];
    check("a typed correction leaves no review waiting among the AI's", reviews.length === 0, JSON.stringify(reviews));

    // Undone, done again and undone from the keyboard, each read back.
    await press([CTRL, "z"]);
    const undone = await waitTexts("the correction undone", original);
    // The page takes the next history key once it shows the undone word.
    await until("the undone word shown", () => run("const w = document.querySelector(arguments[0]); return w && w.textContent.trim() === 'check' || null;", [wrong])).catch(() => null);
    await press([CTRL, SHIFT, "z"]);
    const redone = await waitTexts("the correction redone", corrected);
    check("undo and redo of a typed correction", undone === original && redone === corrected, JSON.stringify({ undone, redone }));
    // F2 on a word starts a correction too; Escape leaves the word as it was.
    await R.click(`[data-key='w:${c}:0']`);
    await press("\uE032"); // F2
    await until("the field from F2", () => run("return document.activeElement?.classList.contains('word-edit') || null;"));
    await typeText("how");
    await press("\uE00C"); // Escape
    await until("the field gone", () => run("return !document.querySelector('.word-edit') || null;"));
    check("Escape leaves the word as it was", (await texts()) === corrected && (await focused()) === `w:${c}:0`, `${await texts()} ${await focused()}`);

    // The stored transcript read back after a new start of the page.
    await run("window.__beforeReload = true; setTimeout(() => location.reload(), 0);");
    await until("the page again", () => run("return !window.__beforeReload && document.querySelectorAll('.tree-row').length >= 1 || null;"));
    await R.click(`[data-path='${name}']`);
    const again = await until("the transcript again", () => run("const w = document.querySelector(arguments[0]); return w ? w.textContent.trim() : null;", [wrong]));
    check("after a reload the transcript reads the corrected word", again === "test", again);

    // ---- 1024 × 640: the edit toolbar in view, at least eight segments ----
    await pageAt(1024, 640);
    await until("the narrow arrangement", () => run("return !document.querySelector('.details-pane.wide') || null;"));
    // From the first word to the eleventh segment by the keys: the text
    // scrolls with the focus.
    await R.click(`[data-key='w:${ids[0]}:0']`);
    for (let i = 0; i < 8 * 10; i++) {
      await press(RIGHT);
      if (String(await focused()).startsWith(`w:${ids[10]}:`)) break;
    }
    const layout = await run(`const box = (e) => { const b = e.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; };
      const bar = document.querySelector('#edit-toolbar');
      let scroller = bar.parentElement;
      while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight)) scroller = scroller.parentElement;
      const view = box(scroller);
      const tb = box(bar);
      const buttons = [...bar.querySelectorAll('button')].map((x) => { const r = box(x); const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2); return { id: x.id, shown: r.top >= view.top - 1 && r.bottom <= view.bottom + 1 && r.right <= innerWidth && (hit === x || x.contains(hit)) }; });
      const segs = [...document.querySelectorAll('.transcript .segment')].map((e) => box(e)).filter((r) => r.top >= Math.max(tb.bottom, view.top) - 1 && r.bottom <= Math.min(view.bottom, innerHeight) + 1);
      return { W: innerWidth, H: innerHeight, scrolled: scroller.scrollTop, view, bar: tb, buttons, visible: segs.length, focus: document.activeElement?.dataset.key ?? null };`);
    check("at 1024x640 the edit toolbar stays in view while the transcript scrolls", layout.scrolled > 0 && layout.buttons.every((x) => x.shown) && layout.bar.top >= layout.view.top - 1, JSON.stringify(layout));
    check("at 1024x640 at least eight segments are in view below the toolbar", layout.visible >= 8, JSON.stringify(layout));
    await screenshot("editor2-1024x640-transcript");

    // ---- the search page's filters, whole ----
    await R.click("#subtitle-search");
    await until("the search page", () => run("return !!document.querySelector('#subtitle-query') || null;"));
    await R.type("#subtitle-query", "studio");
    await press(ENTER);
    await until("the hits", () => run("return document.querySelectorAll('#subtitle-hits .subtitle-hit').length || null;"), 120_000).catch(() => null);
    // The file filter names the hit's file, a long name.
    const filters = await run(`const pane = document.querySelector('#subtitles-box').closest('.pane') ?? document.querySelector('#subtitles-box');
      const p = pane.getBoundingClientRect();
      const parts = [...document.querySelectorAll('.filters label, .filters select, .filters input')].map((e) => { const b = e.getBoundingClientRect(); return { what: e.tagName + (e.id ? '#' + e.id : ''), left: b.left, right: b.right, top: b.top, bottom: b.bottom }; });
      return { W: innerWidth, H: innerHeight, pane: { left: p.left, right: p.left + pane.clientWidth, top: p.top, bottom: p.top + pane.clientHeight }, overflow: pane.scrollWidth - pane.clientWidth, options: [...document.querySelectorAll('#subtitle-file option')].map((o) => o.textContent), parts };`);
    const outside = filters.parts.filter((x) => x.left < filters.pane.left - 0.5 || x.right > Math.min(filters.pane.right, filters.W) + 0.5 || x.top < 0 || x.bottom > filters.H);
    check("at 1024x640 the search filters lie whole inside the page", filters.parts.length >= 9 && !outside.length && filters.overflow <= 0 && filters.options.some((o) => o.includes("studio-session")), JSON.stringify({ outside, filters }));
    await screenshot("editor2-1024x640-search");
  } finally {
    service.close();
  }
}

await R.finish(main);
