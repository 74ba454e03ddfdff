// The player panel's frame loop: no frame is asked for while no file is in
// the player, frames follow the picture while it shows, and the loop ends
// once the picture is gone. A shown video goes into the player at once (its
// first frame shows); the cut's kept ranges go to the player while the
// switch is on; a read of the player's state answered late never replaces
// a newer one; the player's commands reach it one at a time, in order, and
// so do its loads.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Client } from "../client";
import { FakeBridge, settle } from "../test/fake-bridge";
import { StatusLine } from "../view";
import type { Page } from "./common";
import { createPlayerPanel } from "./player";

// Animation frames held until the test runs them, counted as asked.
let pending: FrameRequestCallback[] = [];
let asked = 0;
function runFrames(n: number): void {
  for (let i = 0; i < n && pending.length; i++) {
    const due = pending;
    pending = [];
    for (const f of due) f(performance.now());
  }
}

function panel(b: FakeBridge) {
  const page: Page = { client: new Client(b), status: new StatusLine(), preferences: null, fail: () => {} };
  const p = createPlayerPanel(page, "main");
  document.body.appendChild(p.el);
  return p;
}

const player = () =>
  new FakeBridge({
    init_av_player: () => null,
    load_av_player_media: () => null,
    destroy_av_player: () => null,
    set_av_player_margin_ratio: () => null,
    set_av_player_playing: () => null,
    set_av_player_ranges: () => null,
    get_av_player_state: () => ({ isPlaying: false, isReadyToPlay: true, currentTimeSeconds: 0, durationSeconds: 10 }),
  });

describe("player frame loop", () => {
  beforeEach(() => {
    pending = [];
    asked = 0;
    document.body.innerHTML = "";
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => {
      asked++;
      pending.push(f);
      return asked;
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it("asks for no frame while no file is in the player", async () => {
    // A file without a picture goes into the player on its first play.
    const p = panel(player());
    p.show("/media/a.wav", false);
    p.relayout();
    window.dispatchEvent(new Event("resize"));
    document.dispatchEvent(new Event("scroll"));
    await settle();
    runFrames(5);
    expect(asked).toBe(0);
    p.show(null, false);
    window.dispatchEvent(new Event("resize"));
    expect(asked).toBe(0);
  });

  it("follows a shown picture every frame and stops once the file goes", async () => {
    const b = player();
    const p = panel(b);
    p.show("/media/a.mp4", true);
    await p.togglePlay();
    await settle();
    expect(pending.length).toBe(1);
    runFrames(3);
    await settle();
    expect(pending.length).toBe(1); // still following the picture
    expect(b.named("set_av_player_margin_ratio").length).toBeGreaterThan(0);

    p.show(null, false);
    runFrames(3);
    await settle();
    runFrames(3);
    expect(pending.length).toBe(0);
    const after = asked;
    window.dispatchEvent(new Event("resize"));
    runFrames(3);
    expect(asked).toBe(after);
  });

  it("loads a shown video at once, paused, and sends the cut while the switch is on", async () => {
    const b = player();
    const p = panel(b);
    p.setCut([{ startMs: 0, endMs: 1400 }, { startMs: 2900, endMs: 6000 }]);
    p.show("/media/a.mp4", true);
    await settle();
    await settle();
    expect(b.named("load_av_player_media").length).toBe(1);
    expect(b.named("set_av_player_playing").length).toBe(0);
    const sent = () => b.named("set_av_player_ranges").map((c) => c.args.ranges);
    expect(sent()).toEqual([[{ startSeconds: 0, endSeconds: 1.4 }, { startSeconds: 2.9, endSeconds: 6 }]]);
    // The same cut again sends nothing; the switch off sends none (the source).
    p.setCut([{ startMs: 0, endMs: 1400 }, { startMs: 2900, endMs: 6000 }]);
    const cut = document.querySelector<HTMLInputElement>("#player-cut")!;
    cut.checked = false;
    cut.dispatchEvent(new Event("change"));
    await settle();
    expect(sent()).toEqual([[{ startSeconds: 0, endSeconds: 1.4 }, { startSeconds: 2.9, endSeconds: 6 }], []]);
    // A play while the load is under way waits for it: one load.
    await p.togglePlay();
    expect(b.named("load_av_player_media").length).toBe(1);
  });

  it("sends an audio file's empty box once and then sleeps", async () => {
    const b = player();
    const p = panel(b);
    p.show("/media/a.wav", false);
    await p.togglePlay();
    for (let i = 0; i < 4; i++) {
      runFrames(1);
      await settle();
    }
    expect(pending.length).toBe(0);
    expect(b.named("set_av_player_margin_ratio").length).toBe(1);
  });
});

// The commands whose answers the state tests do not look at.
const quietCommands = {
  init_av_player: () => null,
  load_av_player_media: () => null,
  set_av_player_margin_ratio: () => null,
  set_av_player_ranges: () => null,
};

describe("player state reads and commands", () => {
  beforeEach(() => {
    document.body.innerHTML = "";
    vi.stubGlobal("requestAnimationFrame", () => 1);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("drops an answer older than the one shown, so Play after a pause plays", async () => {
    // The player's own state; a read can be held and answered late, with
    // the state as it was when it was asked.
    let playing = false;
    let holdNext = false;
    const held: (() => void)[] = [];
    const b = new FakeBridge({
      ...quietCommands,
      set_av_player_playing: (a) => {
        playing = a.playing as boolean;
        return null;
      },
      get_av_player_state: () => {
        const s = { isPlaying: playing, isReadyToPlay: true, currentTimeSeconds: 1, durationSeconds: 10 };
        if (!holdNext) return s;
        holdNext = false;
        return new Promise((r) => held.push(() => r(s)));
      },
    });
    const p = panel(b);
    p.show("/media/a.mp4", true);
    await p.togglePlay();
    expect(playing).toBe(true);
    // The read while it plays (every 250 ms) answers only after the pause's own.
    holdNext = true;
    await vi.waitFor(() => expect(held.length).toBe(1), { timeout: 5000 });
    await p.togglePlay();
    expect(playing).toBe(false);
    held[0]();
    await settle();
    expect(document.querySelector("#player-play")!.getAttribute("aria-pressed")).toBe("false");
    await p.togglePlay();
    expect(playing).toBe(true);
  });

  it("shows no internal text when the native side no longer has the player, and loads it again on the next play", async () => {
    let lost = false;
    const loads: string[] = [];
    const b = new FakeBridge({
      ...quietCommands,
      load_av_player_media: (a) => (loads.push(a.filePath as string), null),
      seek_av_player: () => {
        if (lost) throw "AVPlayer is not initialized for main";
        return null;
      },
      set_av_player_playing: () => null,
      get_av_player_state: () => ({ isPlaying: false, isReadyToPlay: true, currentTimeSeconds: 1, durationSeconds: 10 }),
    });
    const failures: unknown[] = [];
    const page: Page = { client: new Client(b), status: new StatusLine(), preferences: null, fail: (e) => failures.push(e) };
    const p = createPlayerPanel(page, "main");
    document.body.appendChild(p.el);
    p.show("/media/a.mp4", true);
    // Loaded once the cut has been sent.
    await vi.waitFor(() => expect(b.named("set_av_player_ranges")).toHaveLength(1), { timeout: 5000 });
    lost = true;
    await p.seekMs(2000);
    expect(b.named("seek_av_player")).toHaveLength(1);
    expect(failures).toEqual([]);
    lost = false;
    await p.togglePlay();
    expect(loads).toEqual(["/media/a.mp4", "/media/a.mp4"]);
    expect(failures).toEqual([]);
  });

  it("sends each command once the one before has ended, so a late pause never lands after a later seek", async () => {
    // The shell may answer a command late; the next waits for it, and the
    // play after the pause is asked with the state the pause left.
    let playing = true;
    const held: (() => void)[] = [];
    const order: string[] = [];
    const b = new FakeBridge({
      ...quietCommands,
      seek_av_player: (a) => {
        order.push(`seek ${a.seconds}`);
        return null;
      },
      set_av_player_playing: (a) => {
        order.push(a.playing ? "play" : "pause");
        if (a.playing) {
          playing = true;
          return null;
        }
        return new Promise((r) =>
          held.push(() => {
            playing = false;
            r(null);
          }),
        );
      },
      get_av_player_state: () => ({ isPlaying: playing, isReadyToPlay: true, currentTimeSeconds: 1, durationSeconds: 10 }),
    });
    const p = panel(b);
    p.show("/media/a.mp4", true);
    await settle();
    await settle();
    const pause = p.togglePlay();
    await vi.waitFor(() => expect(held.length).toBe(1), { timeout: 5000 });
    const seek = p.seekMs(8300);
    const play = p.togglePlay();
    await settle();
    expect(order).toEqual(["pause"]);
    held[0]();
    await Promise.all([pause, seek, play]);
    expect(order).toEqual(["pause", "seek 8.3", "play"]);
    expect(playing).toBe(true);
    expect(document.querySelector("#player-play")!.getAttribute("aria-pressed")).toBe("true");
  });

  it("records a file shown while another is loading as loaded only once the player holds it", async () => {
    // Each load is held until the test answers it, as a busy shell may.
    const held: { file: string; answer: () => void }[] = [];
    const b = new FakeBridge({
      ...quietCommands,
      load_av_player_media: (a) => new Promise((r) => held.push({ file: a.filePath as string, answer: () => r(null) })),
      seek_av_player: () => null,
      get_av_player_state: () => ({ isPlaying: false, isReadyToPlay: true, currentTimeSeconds: 0, durationSeconds: 10 }),
    });
    const p = panel(b);
    p.show("/media/a.mp4", true);
    await vi.waitFor(() => expect(held.map((x) => x.file)).toEqual(["/media/a.mp4"]), { timeout: 5000 });
    // b.mp4 is shown while a.mp4 is still going into the player: its load
    // waits for that one, so the player ends up holding b.mp4.
    p.show("/media/b.mp4", true);
    await settle();
    expect(held.map((x) => x.file)).toEqual(["/media/a.mp4"]);
    held[0].answer();
    await vi.waitFor(() => expect(held.map((x) => x.file)).toEqual(["/media/a.mp4", "/media/b.mp4"]), { timeout: 5000 });
    // The player holds a.mp4: b.mp4 is not loaded yet, and a word's seek
    // (sent only to the shown file once it is in the player) waits.
    await p.seekMs(2000);
    expect(b.named("seek_av_player")).toHaveLength(0);
    held[1].answer();
    await vi.waitFor(() => expect(b.named("set_av_player_ranges").length).toBeGreaterThan(0), { timeout: 5000 });
    await p.seekMs(2000);
    expect(b.named("seek_av_player")).toHaveLength(1);
  });
});
