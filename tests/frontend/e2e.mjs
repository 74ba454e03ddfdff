// End to end in the real application: starts brelvo with --automation on the
// current (virtual) display, drives its windows through WebKitWebDriver with
// plain WebDriver calls, and keeps a screenshot of each window.
//
//   node e2e.mjs BRELVO ARTEFACT_DIR
//
// Hermetic: a temporary HOME and XDG folders, loopback ports only. Run it
// on a virtual display with a private session bus (tests/testkit/with-display.sh,
// see CMakeLists.txt).
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [app, artefacts] = process.argv.slice(2);
if (!app || !artefacts) {
  console.error("usage: e2e.mjs BRELVO ARTEFACT_DIR");
  process.exit(2);
}
mkdirSync(artefacts, { recursive: true });
try {
  execFileSync("sh", ["-c", "command -v WebKitWebDriver"], { stdio: "ignore" });
} catch {
  console.log("skipped: WebKitWebDriver is not installed (Debian package webkit2gtk-driver)");
  process.exit(77);
}
const deadline = Date.now() + 50_000;
const children = [];
const tmp = mkdtempSync(join(tmpdir(), "brelvo-e2e-"));
let failures = 0;
let appLogText = () => "";
let passes = 0;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 15_000) {
  const end = Math.min(Date.now() + ms, deadline);
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(150);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

function check(name, ok, detail = "") {
  if (ok) {
    passes++;
    console.log(`ok: ${name}`);
  } else {
    failures++;
    console.log(`FAILED: ${name} ${detail}`);
  }
}

// ---- WebDriver over HTTP ---------------------------------------------------

let base = "";
async function wd(method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: body ? { "content-type": "application/json" } : undefined,
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(Math.max(1000, deadline - Date.now())),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
  return j.value;
}

let session = "";
const s = (p) => `/session/${session}${p}`;
const find = async (css) => Object.values(await wd("POST", s("/element"), { using: "css selector", value: css }))[0];
// The tree re-renders when the watcher or the index reports, so an element
// found a moment ago can be gone ("stale element reference"): find it again
// and retry until the action goes through.
const click = (css) =>
  until(`a click on ${css}`, async () => {
    await wd("POST", s(`/element/${await find(css)}/click`), {});
    return true;
  }, 5000);
const type = (css, text) =>
  until(`typing into ${css}`, async () => {
    const id = await find(css);
    await wd("POST", s(`/element/${id}/clear`), {});
    await wd("POST", s(`/element/${id}/value`), { text });
    return true;
  }, 5000);
const run = (script, args = []) => wd("POST", s("/execute/sync"), { script, args });
const runAsync = (script, args = []) => wd("POST", s("/execute/async"), { script, args });

async function switchTo(label) {
  const handles = await wd("GET", s("/window/handles"));
  for (const h of handles) {
    await wd("POST", s("/window"), { handle: h });
    const l = await run("return window.__BRELVO__ ? window.__BRELVO__.windowLabel : '';").catch((e) => String(e));
    if (process.env.E2E_DEBUG) console.log("handle", h, l, await wd("GET", s("/url")).catch((e) => String(e)));
    if (l === label) return h;
  }
  return null;
}

async function screenshot(name) {
  // Two frames, so that what the page rendered has been painted.
  await runAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  await sleep(400);
  const png = await wd("GET", s("/screenshot"));
  const file = join(artefacts, `${name}.png`);
  writeFileSync(file, Buffer.from(png, "base64"));
  console.log(`screenshot: ${file}`);
}

// ---- the run ---------------------------------------------------------------

async function main() {
  // A generated workspace: a folder with a clip and a sound.
  const media = join(tmp, "media", "shoot");
  mkdirSync(join(media, "clips"), { recursive: true });
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "sine=frequency=440:duration=1", join(media, "interview.wav")]);
  execFileSync("ffmpeg", [...ff, "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-pix_fmt", "yuv420p", join(media, "clips", "take.mp4")]);

  const inspectorPort = await freePort();
  const driverPort = await freePort();
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? "",
    XAUTHORITY: process.env.XAUTHORITY ?? "",
    HOME: tmp,
    XDG_DATA_HOME: join(tmp, "share"),
    XDG_CONFIG_HOME: join(tmp, "config"),
    XDG_CACHE_HOME: join(tmp, "cache"),
    XDG_RUNTIME_DIR: tmp,
    SOCKET_PORT: String(await freePort()),
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
    BRELVO_LOG: "debug",
    NO_COLOR: "1",
    LANG: "C.UTF-8",
  };
  if (process.getuid && process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = "1";
  const log = join(tmp, "app.log");
  writeFileSync(log, "");
  const appProc = spawn(app, ["--automation"], { env, stdio: ["ignore", "pipe", "pipe"] });
  children.push(appProc);
  let appLog = "";
  appLogText = () => appLog;
  appProc.stdout.on("data", (d) => (appLog += d));
  appProc.stderr.on("data", (d) => (appLog += d));
  await until("the workspace selector", () => appLog.includes("Window workspace-selector created"));

  const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1", `--target=127.0.0.1:${inspectorPort}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  children.push(driver);
  let driverLog = "";
  driver.stdout.on("data", (d) => (driverLog += d));
  driver.stderr.on("data", (d) => (driverLog += d));
  base = `http://127.0.0.1:${driverPort}`;
  await until("WebKitWebDriver", async () => (await wd("GET", "/status")).ready);

  try {
    const created = await wd("POST", "/session", {
      capabilities: { alwaysMatch: {} },
    });
    session = created.sessionId;
  } catch (e) {
    console.log(driverLog);
    throw e;
  }
  await wd("POST", s("/timeouts"), { script: 10_000, implicit: 3000 });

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
    return n.length >= 2 ? n : null;
  });
  check("the tree lists the workspace", JSON.stringify(names) === JSON.stringify(["clips", "interview.wav"]), JSON.stringify(names));
  check("the main window names the workspace", (await run("return document.querySelector('#workspace-name').textContent;")) === "shoot");

  // Rename a file from the details pane.
  await click("[data-path='interview.wav']");
  await until("the details", () => run("return document.querySelector('#details-name')?.textContent === 'interview.wav';"));
  await click("#rename");
  await type(".overlay input", "interview-take-1.wav");
  await click(".overlay button.primary");
  await until("the renamed entry", () => run("return !!document.querySelector(\"[data-path='interview-take-1.wav']\");"));
  check("the file is renamed on disk", existsSync(join(media, "interview-take-1.wav")) && !existsSync(join(media, "interview.wav")));

  // A file made outside the application shows up through the watcher.
  execFileSync("cp", [join(media, "clips", "take.mp4"), join(media, "second.mp4")]);
  const live = await until("the live tree update", () => run("return !!document.querySelector(\"[data-path='second.mp4']\");"), 8000).catch(() => false);
  check("the tree follows a change on disk", live === true);

  // Open the folder to show the clip, then the main window's picture.
  await click("[data-path='clips']");
  await until("the opened folder", () => run("return !!document.querySelector(\"[data-path='clips/take.mp4']\");"));
  await click("[data-path='clips/take.mp4']");
  await sleep(300);
  await screenshot("main");

  // The quick pane: shown by its command, searched by typing.
  await runAsync("const done = arguments[arguments.length - 1]; window.__BRELVO__.invoke('show_quick_pane').then(() => done(true), (e) => done(String(e)));");
  check("the quick pane is driven", (await until("the quick pane", () => switchTo("quick-pane"))) !== null);
  await type("#quick-search", "take");
  const hit = await until("a quick-pane result", () => run("return document.querySelector('.quick-result .node-name')?.textContent || null;"));
  check("the quick pane finds the clip", hit === "clips/take.mp4", hit);
  await screenshot("quick-pane");

  await wd("DELETE", s("")).catch(() => {});
}

let code = 0;
try {
  await main();
} catch (e) {
  failures++;
  console.log(`FAILED: ${e.message ?? e}`);
  if (process.env.E2E_DEBUG) console.log(appLogText());
} finally {
  const exited = (c) => c.exitCode !== null || c.signalCode !== null;
  for (const c of children.reverse()) {
    if (!exited(c)) c.kill("SIGTERM");
  }
  await sleep(500);
  for (const c of children) if (!exited(c)) c.kill("SIGKILL");
  // Wait until every child is gone: one still running can write into the
  // temporary folder (the shader cache) while it is being removed.
  await Promise.all(children.map((c) => (exited(c) ? null : new Promise((r) => c.once("exit", r)))));
  try {
    rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  } catch (e) {
    console.log(`note: ${tmp} not removed: ${e.message ?? e}`);
  }
}
console.log(`${passes} passed, ${failures} failed`);
code = failures ? 1 : 0;
process.exit(code);
