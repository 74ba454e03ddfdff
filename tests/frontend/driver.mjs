// What the end-to-end suites share: the real application started with
// --automation on the current (virtual) display in temporary HOME and XDG
// folders, WebKitWebDriver connected to it, plain WebDriver calls over HTTP,
// waits on conditions, checks, screenshots of the page and of the screen
// (the native picture lies beneath the page, so only the screen shows it),
// and the clean-up of every child.
//
// Every wait is on a condition, with a generous deadline: a loaded machine
// makes each step slower, never wrong.
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A loopback transcription service playing the maker's online road (task
// start, upload slot, storage, result) that answers every task with
// `segments`, so a transcript's words and pauses are known.
export function transcriptionService(port, segments) {
  const reply = (res, body) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const server = createHttpServer((req, res) => {
    req.on("data", () => {});
    req.on("end", () => {
      if (req.url === "/api/task/start_v2") return reply(res, { success: true, result: { id: "loopback-task" } });
      if (req.url === "/api/upload_url/v1") return reply(res, { success: true, result: { key: "k", token: "t", url: `http://127.0.0.1:${port}/storage` } });
      if (req.url === "/storage") return reply(res, { key: "k" });
      reply(res, { success: true, result: { segments } });
    });
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}

export function skipWithoutDriver() {
  try {
    execFileSync("sh", ["-c", "command -v WebKitWebDriver"], { stdio: "ignore" });
  } catch {
    console.log("skipped: WebKitWebDriver is not installed (Debian package webkit2gtk-driver)");
    process.exit(77);
  }
}

// One run: `budgetMs` bounds the whole run (every wait ends by then).
export function createRun({ artefacts, budgetMs, prefix = "brelvo-e2e-" }) {
  mkdirSync(artefacts, { recursive: true });
  const deadline = Date.now() + budgetMs;
  const children = [];
  const tmp = mkdtempSync(join(tmpdir(), prefix));
  const r = { tmp, passes: 0, failures: 0, appLog: "", session: "", base: "" };
  // What each start of the application wrote, kept with the artefacts
  // whatever the outcome ("<script>-app.log"), and how each one ended: a
  // window lost in the middle of a run is then told apart from a crash.
  const appLogs = [];
  const logFile = join(artefacts, `${basename(process.argv[1] ?? "run", ".mjs")}-app.log`);

  r.until = async (what, fn, ms = 120_000) => {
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
  };

  r.check = (name, ok, detail = "") => {
    if (ok) {
      r.passes++;
      console.log(`ok: ${name}`);
    } else {
      r.failures++;
      console.log(`FAILED: ${name} ${detail}`);
    }
  };

  // One WebDriver call, answered within `ms` (and the run's budget): a
  // WebKitWebDriver that lost the application's inspector leaves a request
  // unanswered, and the run then fails in minutes, not at its budget's end.
  r.wd = async (method, path, body, ms = 180_000) => {
    const res = await fetch(r.base + path, {
      method,
      headers: body ? { "content-type": "application/json" } : undefined,
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(Math.max(1000, Math.min(ms, deadline - Date.now()))),
    });
    const j = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value)}`);
    return j.value;
  };
  const s = (p) => `/session/${r.session}${p}`;
  r.s = s;
  r.find = async (css) => Object.values(await r.wd("POST", s("/element"), { using: "css selector", value: css }))[0];
  // The page redraws regions when events arrive, so an element found a
  // moment ago can be gone ("stale element reference"): find it again and
  // retry until the action goes through.
  // A redraw can also move what stands under an element between the moment
  // its place is read and the click, and the click then lands on a
  // neighbour: click only once the element has kept its place over two
  // frames and is what the point at its centre hits.
  const settled = `const e = document.querySelector(arguments[0]); const done = arguments[arguments.length - 1];
    if (!e || !e.isConnected) return done(false);
    e.scrollIntoView({ block: "nearest", inline: "nearest" });
    const a = e.getBoundingClientRect();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const b = e.getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      done(e.isConnected && b.width > 0 && b.height > 0 && a.left === b.left && a.top === b.top &&
        a.width === b.width && a.height === b.height && !!hit && (hit === e || e.contains(hit)));
    }));`;
  // Even so, a redraw between that check and the click (a reply that adds
  // a line above the element) can still move it from under the point, so
  // the element listens for the press first (the pointer's or the mouse's
  // press, or the click: a handler may redraw the element on the press): a
  // click whose press did not reach it is made again. Where the page can no
  // longer be asked (the click closed its window), the click is taken as
  // made.
  // With `whole`, only the click itself counts: a button whose handler
  // runs on the click and that a redraw can replace between the press and
  // the click (the details pane drawn anew as an index ends) lost it then.
  const armed = `const e = document.querySelector(arguments[0]);
    window.__brelvoClicked = false;
    const seen = () => { window.__brelvoClicked = true; };
    const types = arguments[1] ? ["click"] : ["pointerdown", "mousedown", "click"];
    if (e) for (const type of types) e.addEventListener(type, seen, { capture: true, once: true });
    return !!e;`;
  r.click = (css, { whole = false } = {}) =>
    r.until(`a click on ${css}`, async () => {
      if (!(await r.runAsync(settled, [css]))) return false;
      const id = await r.find(css);
      if (!(await r.run(armed, [css, whole]))) return false;
      await r.wd("POST", s(`/element/${id}/click`), {});
      return r.run("return window.__brelvoClicked === true;").catch(() => true);
    });
  // Makes the file at `path` of the tree the one shown: its row selected and
  // its details named after it. A click on a file's row draws both before
  // the click returns, so a row that is not the current one after its click
  // lost that click (the list was drawn anew under it) and is clicked again;
  // a row that is already the current one is not clicked.
  const currentFile = `const row = document.querySelector(arguments[0]);
    return !!row && row.getAttribute("aria-selected") === "true" && document.querySelector("#details-name")?.textContent === arguments[1];`;
  r.chooseFile = (path) => {
    const css = `[data-path=${JSON.stringify(path)}]`;
    const name = path.slice(path.lastIndexOf("/") + 1);
    return r.until(`the file ${path} shown`, async () => {
      if (await r.run(currentFile, [css, name])) return true;
      await r.click(css);
      return r.run(currentFile, [css, name]);
    });
  };
  r.type = (css, text) =>
    r.until(`typing into ${css}`, async () => {
      const id = await r.find(css);
      await r.wd("POST", s(`/element/${id}/clear`), {});
      await r.wd("POST", s(`/element/${id}/value`), { text });
      return true;
    });
  r.run = (script, args = []) => r.wd("POST", s("/execute/sync"), { script, args });
  r.runAsync = (script, args = []) => r.wd("POST", s("/execute/async"), { script, args });
  // Keys into an element without clearing it first (WebDriver key codes:
  // "\uE00C" Escape, "\uE007" Enter, "\uE017" Delete, "\uE008" Shift,
  // "\uE009" Control, "\uE014" Right, "\uE012" Left).
  r.keys = (css, text) =>
    r.until(`keys into ${css}`, async () => {
      await r.wd("POST", s(`/element/${await r.find(css)}/value`), { text });
      return true;
    });
  // Keys and clicks with modifiers held, through the actions of WebDriver.
  r.actions = (actions) => r.wd("POST", s("/actions"), { actions });
  r.text = (css) => r.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", [css]);
  // Calls a command from the page, as the page itself would.
  r.invoke = (cmd, args = {}) =>
    r.runAsync("const done = arguments[arguments.length - 1]; window.__BRELVO__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));", [cmd, args]);

  r.switchTo = async (label) => {
    const handles = await r.wd("GET", s("/window/handles"));
    for (const h of handles) {
      await r.wd("POST", s("/window"), { handle: h });
      const l = await r.run("return window.__BRELVO__ ? window.__BRELVO__.windowLabel : '';").catch((e) => String(e));
      if (l === label) return h;
    }
    return null;
  };

  // The page's own picture, once what it rendered has been painted.
  r.painted = () => r.runAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  r.screenshot = async (name) => {
    await r.painted();
    const png = await r.wd("GET", s("/screenshot"));
    const file = join(artefacts, `${name}.png`);
    writeFileSync(file, Buffer.from(png, "base64"));
    console.log(`screenshot: ${file}`);
    return file;
  };
  // The screen itself (the native picture included), as a PNG kept with the
  // artefacts and as raw RGB pixels.
  r.screen = async (name, width, height) => {
    await r.painted();
    const grab = ["-hide_banner", "-loglevel", "error", "-f", "x11grab", "-video_size", `${width}x${height}`, "-i", `${process.env.DISPLAY}+0,0`, "-frames:v", "1"];
    execFileSync("ffmpeg", [...grab, "-y", join(artefacts, `${name}.png`)]);
    console.log(`screenshot: ${join(artefacts, `${name}.png`)}`);
    const rgb = execFileSync("ffmpeg", [...grab, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], { maxBuffer: width * height * 3 + 1024 });
    return { width, height, at: (x, y) => [rgb[(y * width + x) * 3], rgb[(y * width + x) * 3 + 1], rgb[(y * width + x) * 3 + 2]] };
  };

  // Answers the page's own dialog with its OK (or Cancel) button, a text
  // typed into it first when it asks for one.
  r.answer = async (ok, value = null) => {
    await r.until("the dialog", () => r.run("return !!document.querySelector('.overlay .dialog');"));
    if (value !== null) await r.type(".overlay .dialog-input", value);
    await r.click(ok ? ".overlay .dialog-buttons button:last-child" : ".overlay .dialog-cancel");
    await r.until("the dialog closed", () => r.run("return !document.querySelector('.overlay');"));
  };

  // Answers the system's file dialog titled `title` (GTK's, a window of its
  // own): the keys go to it as a person's would, Return taking what it
  // offers (or `path` typed into its name field first).
  r.answerDialog = async (title, path = null) => {
    const id = await r.until(`the dialog "${title}"`, () => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" }).trim().split("\n")[0] || null;
      } catch {
        return null;
      }
    });
    execFileSync("xdotool", ["windowfocus", "--sync", id]);
    if (path !== null) {
      execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+a"]);
      execFileSync("xdotool", ["type", "--delay", "5", path]);
    }
    execFileSync("xdotool", ["key", "--clearmodifiers", "Return"]);
    await r.until(`the dialog "${title}" closed`, () => {
      try {
        execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { stdio: "ignore" });
        return null;
      } catch {
        return true;
      }
    });
  };

  // Opens `folder` as a workspace from the selector and waits for the main
  // window's tree to show at least `files` entries.
  r.openFolder = async (folder, files = 1) => {
    await r.until("the selector page", () => r.switchTo("workspace-selector"));
    await r.until("the selector rendered", () => r.run("return !!document.querySelector('#folder');"));
    await r.type("#folder", folder);
    await r.click("#open-folder");
    await r.until("the main window", () => r.switchTo("main"));
    await r.until("the tree", () => r.run("return document.querySelectorAll('.tree .node-name').length >= arguments[0] || null;", [files]));
  };

  // The environment of a run against the loopback transcription service on
  // `servicePort`, with the voice-activity model of `models`.
  r.serviceEnv = async (servicePort, models) =>
    r.env({ SOCKET_PORT: String(await freePort()), PUBLIC_API_BASE_URL: `http://127.0.0.1:${servicePort}`, ZEBONE_FIRERED_VAD_MODEL_PATH: join(models, "firered-vad.gguf") });

  // Transcribes the shown file through its "Transcribe online" form in
  // English, the account's token stored as the maker's supplier key (nothing
  // is uploaded without one).
  r.transcribeOnline = async () => {
    await r.invoke("set_config_value", { key: "model_supplier", value: [{ supplier_id: "quornit", enabled: true, api_key: "editor-account-token" }] });
    await r.until("the remote transcription form", () => r.run("return !!document.querySelector('#remote-transcription');"));
    await r.run("const d = document.querySelector('#remote-transcription'); d.open = true; d.scrollIntoView(); const l = document.querySelector('#remote-language'); l.value = 'en'; l.dispatchEvent(new Event('change'));");
    await r.click("#remote-transcribe");
  };

  r.env = (extra = {}) => {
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
      BRELVO_LOG: "debug",
      NO_COLOR: "1",
      LANG: "C.UTF-8",
      ...extra,
    };
    if (process.getuid && process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = "1";
    return env;
  };

  // Starts the application and WebKitWebDriver, and opens a session; gives
  // both processes (a suite that kills the application starts it again).
  // The session reaches the application through its inspector's port,
  // which another suite's process can take in the moment after it was
  // found free; the session's request then fails or goes unanswered. A
  // session not open within 90 s starts both again on other ports, up to
  // three times.
  r.start = async (app, env, round = 1) => {
    r.appLog = "";
    const inspectorPort = await freePort();
    const driverPort = await freePort();
    env.WEBKIT_INSPECTOR_SERVER = `127.0.0.1:${inspectorPort}`;
    const appProc = spawn(app, ["--automation"], { env, stdio: ["ignore", "pipe", "pipe"] });
    children.push(appProc);
    const kept = { pid: appProc.pid, log: "", end: null };
    appLogs.push(kept);
    const heard = (d) => {
      r.appLog += d;
      kept.log += d;
    };
    appProc.stdout.on("data", heard);
    appProc.stderr.on("data", heard);
    appProc.once("exit", (code, signal) => {
      kept.end = signal ? `signal ${signal}` : `exit code ${code}`;
      if (!r.finishing) console.log(`note: the application (pid ${appProc.pid}) ended during the run: ${kept.end}`);
    });
    await r.until("the application's first window", () => /Window \S+ created/.test(r.appLog));
    // The port a free one a moment ago: another suite's process can take it
    // first, and then WebKitWebDriver ends while that process answers the
    // requests in its place. A driver that ends before it is ready starts
    // again on another port.
    let driver;
    let driverLog = "";
    for (let attempt = 1; ; attempt++) {
      const port = attempt === 1 ? driverPort : await freePort();
      driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1", `--target=127.0.0.1:${inspectorPort}`], { env, stdio: ["ignore", "pipe", "pipe"] });
      children.push(driver);
      let ended = null;
      driver.once("exit", (code, signal) => (ended = signal ? `signal ${signal}` : `exit code ${code}`));
      driverLog = "";
      driver.stdout.on("data", (d) => (driverLog += d));
      driver.stderr.on("data", (d) => (driverLog += d));
      r.base = `http://127.0.0.1:${port}`;
      let ready;
      try {
        ready = await r.until("WebKitWebDriver", async () => ended ?? (await r.wd("GET", "/status")).ready);
      } catch (e) {
        console.log(driverLog);
        throw e;
      }
      if (ready === true) break;
      console.log(`note: WebKitWebDriver on port ${port} ended before it was ready (${ready}): ${driverLog.trim()}`);
      if (attempt === 3) throw new Error(`WebKitWebDriver ended ${attempt} times before it was ready`);
    }
    try {
      r.session = (await r.wd("POST", "/session", { capabilities: { alwaysMatch: {} } }, 90_000)).sessionId;
    } catch (e) {
      console.log(driverLog);
      if (round >= 3) throw e;
      console.log(`note: no session in round ${round} (${e.message ?? e}); the application and WebKitWebDriver start again`);
      for (const c of [driver, appProc]) {
        if (c.exitCode === null && c.signalCode === null) {
          const ended = new Promise((res) => c.once("exit", res));
          c.kill("SIGKILL");
          await ended;
        }
      }
      return r.start(app, env, round + 1);
    }
    await r.wd("POST", s("/timeouts"), { script: 60_000, implicit: 3000 });
    return { app: appProc, driver };
  };

  // The threads' stacks of every start of the application still running,
  // kept with the artefacts ("<script>-stacks.txt") when a run fails: a wait
  // that timed out then shows where the application stood. Nothing where
  // gdb is missing or may not attach.
  const keepStacks = () => {
    const stacks = [];
    for (const l of appLogs) {
      if (l.end !== null) continue;
      try {
        const out = execFileSync("gdb", ["-p", String(l.pid), "-batch", "-nx", "-ex", "thread apply all bt"], { timeout: 120_000, stdio: ["ignore", "pipe", "ignore"], maxBuffer: 64 << 20 });
        stacks.push(`==== pid ${l.pid}\n${out}`);
      } catch (e) {
        stacks.push(`==== pid ${l.pid}: no stacks (${e.message ?? e})`);
      }
    }
    if (!stacks.length) return;
    const file = join(artefacts, `${basename(process.argv[1] ?? "run", ".mjs")}-stacks.txt`);
    try {
      writeFileSync(file, stacks.join("\n"));
      console.log(`stacks: ${file}`);
    } catch (e) {
      console.log(`note: ${file} not written: ${e.message ?? e}`);
    }
  };

  // Runs `main`, keeps a picture of the window when it fails, ends every
  // child, removes the temporary folder and exits with the outcome.
  r.finish = async (main) => {
    try {
      await main();
    } catch (e) {
      r.failures++;
      console.log(`FAILED: ${e.message ?? e}`);
      // A web process that ended under a window takes the WebDriver session
      // with it ("invalid session id"): the shell's word of why.
      for (const line of r.appLog.split("\n")) if (line.includes("The web process of window")) console.log(`shell: ${line}`);
      if (r.session) {
        await r.screenshot("failure").catch(() => {});
        console.log("page:", await r.run("return document.body.innerText.slice(0, 1500);").catch((x) => String(x)));
      }
      if (process.env.E2E_DEBUG) console.log(r.appLog);
      keepStacks();
    } finally {
      r.finishing = true;
      if (r.session) await r.wd("DELETE", s("")).catch(() => {});
      const exited = (c) => c.exitCode !== null || c.signalCode !== null;
      for (const c of [...children].reverse()) if (!exited(c)) c.kill("SIGTERM");
      // Each child ends on its own; one that does not is killed, and every
      // one is waited for (one still running can write into the temporary
      // folder, the shader cache, while it is being removed).
      await Promise.all(children.map((c) => (exited(c) ? null : Promise.race([new Promise((res) => c.once("exit", res)), sleep(10_000).then(() => c.kill("SIGKILL"))]))));
      await Promise.all(children.map((c) => (exited(c) ? null : new Promise((res) => c.once("exit", res)))));
      try {
        writeFileSync(logFile, appLogs.map((l) => `==== pid ${l.pid}, ended: ${l.end ?? "still running"}\n${l.log}`).join("\n"));
      } catch (e) {
        console.log(`note: ${logFile} not written: ${e.message ?? e}`);
      }
      try {
        rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (e) {
        console.log(`note: ${tmp} not removed: ${e.message ?? e}`);
      }
    }
    console.log(`${r.passes} passed, ${r.failures} failed`);
    process.exit(r.failures ? 1 : 0);
  };
  return r;
}
