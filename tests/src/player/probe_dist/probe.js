// Runs in the main window: drives the native player on the video named in
// the address and reports each state it reads to the process log as
// "player-probe NAME JSON"; "player-probe placed" once the picture is in
// place for a screenshot, "player-probe done" at the end.
const b = window.__BRELVO__;
const log = (m) => b.invoke("plugin:log|log", { level: 3, message: "player-probe " + m });
const video = new URLSearchParams(location.search).get("video");
const main = { windowLabel: "main" };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const state = () => b.invoke("get_av_player_state", main);

async function until(test) {
  for (let i = 0; i < 400; i++) {
    const s = await state();
    if (test(s)) return s;
    await sleep(25);
  }
  throw new Error("the player never got there: " + JSON.stringify(await state()));
}

async function run() {
  if (b.windowLabel !== "main") return;
  for (let i = 0; i < 200 && (innerWidth !== 1000 || innerHeight !== 600); i++) await sleep(25);
  await log("window " + innerWidth + "x" + innerHeight);
  await b.invoke("init_av_player", main);
  await b.invoke("init_av_player", main);
  await b.invoke("load_av_player_media", { ...main, filePath: video });
  await log("ready " + JSON.stringify(await until((s) => s.isReadyToPlay)));
  await b.invoke("seek_av_player", { ...main, seconds: 1.5 });
  await sleep(300);
  await log("seeked " + JSON.stringify(await state()));
  await b.invoke("set_av_player_rate", { ...main, rate: 2 });
  await b.invoke("set_av_player_volume", { ...main, volume: 1.5 });
  await log("paused-rate " + JSON.stringify(await state()));
  await b.invoke("set_av_player_volume", { ...main, volume: -1 });
  await log("muted " + JSON.stringify(await state()));
  await b.invoke("set_av_player_playing", { ...main, playing: true });
  await log("playing " + JSON.stringify(await state()));
  await log("ended " + JSON.stringify(await until((s) => !s.isPlaying)));
  await b.invoke("seek_av_player", { ...main, seconds: 1 });
  await b.invoke("set_av_player_margin_ratio", { ...main, ratio: { left: 0.1, right: 0.1, top: 0.2, bottom: 0 } });
  await sleep(800);
  await log("placed");
  // The runner takes its screenshots, then makes the window 1 pixel lower.
  for (let i = 0; i < 9600 && innerHeight === 600; i++) await sleep(25);
  // A second load replaces the player in place; destroy takes it all away.
  await b.invoke("load_av_player_media", { ...main, filePath: video });
  await log("reloaded " + JSON.stringify(await until((s) => s.isReadyToPlay)));
  await b.invoke("set_av_player_playing", { ...main, playing: true });
  await b.invoke("destroy_av_player", main);
  await b.invoke("destroy_av_player", main);
  const gone = await state().then((v) => ({ ok: v }), (e) => ({ error: String(e) }));
  await log("destroyed " + JSON.stringify(gone));
}

run()
  .catch((e) => log("failed " + e))
  .finally(() => sleep(1000).then(() => log("done")));
