// The idle main window in the real application: a workspace open, no file
// in the player, nothing playing. The page asks for no animation frame
// over a few seconds (each one would wake the UI and web processes), also
// after the window was resized and a file without a picture was selected.
//
//   node idle.mjs BRELVO ARTEFACT_DIR
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRun, freePort, skipWithoutDriver, sleep } from "./driver.mjs";

const [app, artefacts] = process.argv.slice(2);
if (!app || !artefacts) {
  console.error("usage: idle.mjs BRELVO ARTEFACT_DIR");
  process.exit(2);
}
skipWithoutDriver();
const R = createRun({ artefacts, budgetMs: 600_000, prefix: "brelvo-idle-" });
const { tmp, until, check, wd, type, click, run, switchTo, screenshot } = R;
const s = R.s;

// Counts the animation-frame callbacks the page asks for from now on; a
// loop that is running asks again within its next frame.
const countFrames = () =>
  run(`if (!window.__frames) {
      window.__frames = { n: 0 };
      const ask = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (f) => ask((t) => { window.__frames.n++; f(t); });
    }
    window.__frames.n = 0;
    return true;`);
const framesOver = async (ms) => {
  await countFrames();
  await sleep(ms);
  return run("return window.__frames.n;");
};

await R.finish(async () => {
  const media = join(tmp, "media");
  mkdirSync(media, { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "sine=f=440:d=2", "-ar", "16000", "-ac", "1", join(media, "tone.wav")]);

  await R.start(app, R.env({ SOCKET_PORT: String(await freePort()) }));
  await until("the selector page", () => switchTo("workspace-selector"));
  await until("the selector rendered", () => run("return !!document.querySelector('#folder');"));
  await type("#folder", media);
  await click("#open-folder");
  await until("the main window", () => switchTo("main"));
  await until("the tree", () => run("return document.querySelectorAll('.tree .node-name').length >= 1 || null;"));
  // Let the page's start-up settle (the first lists, the first paint).
  await sleep(1500);

  const idle = await framesOver(3000);
  check("the idle window asks for no animation frame", idle === 0, `${idle} frames in 3 s`);

  await wd("POST", s("/window/rect"), { width: 1100, height: 700 });
  await sleep(500);
  const resized = await framesOver(3000);
  check("after a resize the idle window asks for no animation frame", resized === 0, `${resized} frames in 3 s`);

  await click('.tree-row[data-path="tone.wav"]');
  await until("the player shown for the file", () => run("const p = document.querySelector('#player'); return p && !p.hidden;"));
  const selected = await framesOver(3000);
  check("with a file selected but not played, no animation frame is asked for", selected === 0, `${selected} frames in 3 s`);
  await screenshot("idle-window");
});
