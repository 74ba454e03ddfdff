// The main window's player: the native player of this window playing the
// selected media file, its picture beneath the page in a slot the page
// leaves clear, with play/pause, a seek bar, rate and volume; a transcript
// segment plays from its start to its end (the native player stops there
// itself), and a word seeks to its start once the file is in the player.
// With "Play the cut" on (the default) the player keeps to the cut's kept
// ranges (`keptRanges` of ../timeline: the media without the deleted words
// and pauses); off, it plays the source.
// A video goes into the player when it is shown (its first frame shows
// before any play), any other file on the first play. The native side
// reports the position while it plays ("av-player-position"), which moves
// the controls and the transcript's playhead, and "av-player-error"; the
// panel sends its commands one at a time, in order, and reads the rest of
// its state after each. J and L shuttle
// (back and slower, play and faster: `shuttleStep` of ../player, which
// goes back 5 s where no sound can play backwards). The picture follows
// the slot on every animation frame in which the slot moved (its margins
// sent then: a resize, a scroll, a change of the layout around it); when
// the slot is hidden or the file cannot be played there is no picture, and
// the slot shows the reason. A video the player may not decode goes in as
// the playable copy the workspace makes of it.
import type { AvPlayerState } from "../generated/bindings";
import { errorText } from "../client";
import { t } from "../i18n/texts";
import { clock, marginsFor, playbackRates, rangeOf, sameBox, shuttleStep, type Box } from "../player";
import type { MsRange } from "../timeline";
import { h } from "../view";
import type { Page } from "./common";

export interface PlayerPanel {
  readonly el: HTMLElement;
  // The file the panel is for (absolute path), whether it has a picture;
  // null: none (the player is removed).
  show(path: string | null, video: boolean): void;
  playRange(startMs: number, endMs: number): Promise<void>;
  // Plays on from a time (a sound event or an emotion on the strip).
  playFrom(ms: number): Promise<void>;
  togglePlay(): Promise<void>;
  // Seeks when this file is in the player already.
  seekMs(ms: number): Promise<void>;
  // Loads the shown file if need be and stands still at a time (a shot opened at its start).
  openAt(ms: number): Promise<void>;
  // The kept ranges of the shown file's cut (ms), played while the cut
  // switch is on; null: nothing is cut.
  setCut(ranges: MsRange[] | null): void;
  // Whether the cut switch is on.
  playsCut(): boolean;
  // J (-1) and L (+1): see `shuttleStep`.
  shuttle(direction: -1 | 1): Promise<void>;
  // The texts again (a language change).
  render(): void;
  // After the page around it changed: the picture follows the slot, or
  // goes when the slot is not shown.
  relayout(): void;
}

// The file the native player is given for a video: the video itself, or a
// copy it can decode (made when needed); null when none can be had.
export type PlaybackPath = (path: string) => Promise<string | null>;

// `onPosition` hears where the playhead is (ms) and whether it plays: while
// it plays and after every command.
export function createPlayerPanel(
  page: Page,
  windowLabel: string,
  playbackPath: PlaybackPath = async (p) => p,
  onPosition?: (ms: number, playing: boolean) => void,
): PlayerPanel {
  const win = { windowLabel };
  let path: string | null = null;
  let video = false;
  let loaded: string | null = null;
  // What the player was given for `loaded` (`path`, or its playable copy).
  let given: string | null = null;
  // The file being loaded: the player may report that it cannot play it
  // before the load's own answer arrives.
  let loading: string | null = null;
  let failure: string | null = null; // why the loaded file cannot be played
  let state: AvPlayerState | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let seeking = false;
  let cut: MsRange[] | null = null;
  let sentCut: string | null = null; // the ranges the player has, as sent
  let pending: { path: string; done: Promise<boolean> } | null = null;
  let shownLoad: string | null = null; // the file last loaded because it was shown
  // Each read of the player's state is a call of its own, and the answers
  // can come back in another order than they were asked: one older than
  // what the panel shows already (an answer or a position report) is
  // dropped, or a pause could read as playing and the next Play pause.
  let reads = 0;
  let shownRead = 0;
  let reading = 0; // reads in flight

  const failed = h("p", { class: "player-failed", id: "player-failed", role: "alert" });
  const slot = h("div", { class: "player-video", id: "player-video", hidden: true }, failed);
  const play = h("button", { id: "player-play", class: "primary", title: "K", on: { click: () => void togglePlay() } });
  const position = h("span", { id: "player-position", class: "time" });
  const seek = h("input", { type: "range", id: "player-seek", min: "0", max: "0", step: "0.01", value: "0" });
  const rateLabel = h("span", null);
  const rate = h("select", { id: "player-rate" }, playbackRates.map((r) => h("option", { value: String(r), selected: r === 1 }, `${r}×`)));
  const volumeLabel = h("span", null);
  const volume = h("input", { type: "range", id: "player-volume", min: "0", max: "1", step: "0.05", value: "0.75" });
  const cutSwitch = h("input", { type: "checkbox", id: "player-cut", checked: true });
  const cutLabel = h("span", null);
  const cutBox = h("label", { class: "player-cut" }, cutSwitch, cutLabel);
  const el = h(
    "section",
    { class: "player", id: "player", hidden: true },
    slot,
    h("div", { class: "row player-controls" }, play, position, seek, h("label", null, rateLabel, rate), h("label", null, volumeLabel, volume), cutBox),
  );

  seek.addEventListener("input", () => (seeking = true));
  seek.addEventListener("change", () => {
    seeking = false;
    void act(() => page.client.invoke("seek_av_player", { ...win, seconds: Number(seek.value) }));
  });
  rate.addEventListener("change", () => void setRate(Number(rate.value)));
  cutSwitch.addEventListener("change", () => void syncCut());
  volume.addEventListener("input", () => void act(() => page.client.invoke("set_av_player_volume", { ...win, volume: Number(volume.value) })));
  page.client
    .listen("av-player-error", (p) => {
      if (p.windowLabel !== windowLabel || (p.filePath !== loaded && p.filePath !== loading && p.filePath !== given)) return;
      failure = p.message;
      page.status.show(t("player.cannotPlay", { message: p.message }), "error");
      render();
      follow();
    })
    .catch(() => {});
  page.client
    .listen("av-player-position", (p) => {
      if (p.windowLabel !== windowLabel || !loaded || !state) return;
      shownRead = reads;
      state = { ...state, currentTimeSeconds: p.seconds, isPlaying: p.playing };
      // While it plays the reports are drawn once per frame, the newest
      // winning: reports that arrive faster than the page draws (a busy
      // page, a long transcript) never queue work ahead of the user's input.
      if (p.playing) return void (positionFrame ||= requestAnimationFrame(showPosition));
      cancelAnimationFrame(positionFrame);
      positionFrame = 0;
      showPosition();
      // Stopped by itself (a range's end): the rest of the state again.
      void refresh();
    })
    .catch(() => {});

  let positionFrame = 0;
  function showPosition(): void {
    positionFrame = 0;
    if (!loaded || !state) return;
    render();
    onPosition?.(state.currentTimeSeconds * 1000, state.isPlaying);
  }

  // Whether the picture shows: a file with one, loaded, playable, its slot in the page.
  const pictured = () => !!loaded && video && !failure && slot.isConnected && !el.hidden;

  function render(): void {
    rateLabel.textContent = t("player.rate");
    volumeLabel.textContent = t("player.volume");
    cutLabel.textContent = t("player.cut");
    cutBox.title = t("player.cutHint");
    seek.setAttribute("aria-label", t("player.seek"));
    const playing = !!state?.isPlaying;
    play.textContent = playing ? t("player.pause") : t("player.play");
    play.setAttribute("aria-pressed", playing ? "true" : "false");
    const duration = state?.durationSeconds ?? 0;
    position.textContent = `${clock(state?.currentTimeSeconds ?? 0)} / ${clock(duration)}`;
    seek.max = String(duration);
    if (!seeking) seek.value = String(state?.currentTimeSeconds ?? 0);
    seek.disabled = !loaded || !!failure;
    rate.disabled = volume.disabled = !loaded || !!failure;
    play.disabled = !!failure;
    // The slot stands for a picture: shown for a video, with the reason
    // when it cannot be played.
    slot.hidden = !video;
    slot.classList.toggle("failed", !!failure);
    failed.textContent = failure ? t("player.cannotPlay", { message: failure }) : "";
    failed.hidden = !failure;
    // The page is clear only around a picture that shows.
    document.documentElement.classList.toggle("has-video", pictured());
  }

  // A player command failed. One meant for a player that has gone since
  // (another file shown, or the panel's player replaced) concerns nothing
  // the user sees; a player the native side no longer has is loaded again
  // on the next play. Other errors go to the status line.
  function commandFailed(e: unknown, of: string | null): void {
    if (of !== loaded) return;
    if (/^AVPlayer is not initialized for /.test(errorText(e))) {
      loaded = null;
      given = null;
      state = null;
      render();
      return;
    }
    page.fail(e);
  }

  // Runs a player command; its error goes to the status line.
  // The player's commands go one at a time, in the order they were asked:
  // the shell answers commands on several threads, so a pause sent before a
  // seek could otherwise reach the player after it. Each starts (and reads
  // the state it acts on) once the one before has ended.
  let queue: Promise<unknown> = Promise.resolve();
  function act<T>(work: () => Promise<T>): Promise<T | undefined> {
    const run = queue.then(async () => {
      const of = loaded;
      try {
        const v = await work();
        await refresh();
        return v;
      } catch (e) {
        commandFailed(e, of);
        return undefined;
      }
    });
    queue = run;
    return run;
  }

  // The picture follows the slot: every frame while a picture shows, the
  // slot's box is read and sent when it moved; one call at a time, the
  // newest box winning. Without a file in the player there is nothing to
  // follow, and no frame is asked for: the idle window sleeps.
  let sent: Box | null = null;
  let sending = false;
  let frame = 0;
  function follow(): void {
    if (frame || !loaded) return;
    const tick = () => {
      frame = 0;
      if (!loaded) return;
      const showing = pictured();
      const r = showing ? slot.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 };
      const box = { left: r.left, top: r.top, width: r.width, height: r.height };
      if (!sending && !sameBox(sent, box) && loaded) {
        sending = true;
        sent = box;
        const ratio = marginsFor(box, window.innerWidth, window.innerHeight);
        const of = loaded;
        void page.client
          .invoke("set_av_player_margin_ratio", { ...win, ratio })
          .catch((e) => commandFailed(e, of))
          .finally(() => (sending = false));
      }
      // Until the picture is gone, and once more after the last move.
      if (showing || sending || !sameBox(sent, box)) frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
  }
  window.addEventListener("resize", () => follow());
  document.addEventListener("scroll", () => follow(), true);

  // One load at a time: a call while the file loads waits for that load.
  async function ensureLoaded(): Promise<boolean> {
    if (!path) return false;
    if (pending?.path === path) return pending.done;
    if (loaded === path) return !failure;
    const done = load(path);
    pending = { path, done };
    try {
      return await done;
    } finally {
      if (pending?.done === done) pending = null;
    }
  }

  // Loads `asked`, the shown file when the load starts; another file may be
  // shown by the time its playable copy is ready. Loads run one after
  // another in the order they were asked: a file shown while another is
  // going into the player waits for that one, so the player ends up holding
  // the last file asked for, and a file is recorded as loaded only once the
  // player holds it and it is still the one shown.
  let loads: Promise<unknown> = Promise.resolve();
  function load(asked: string): Promise<boolean> {
    const turn = loads.then(() => loadNow(asked));
    loads = turn.catch(() => undefined);
    return turn;
  }

  async function loadNow(asked: string): Promise<boolean> {
    if (path !== asked) return false;
    loading = asked;
    failure = null;
    try {
      const file = video ? await playbackPath(asked) : asked;
      // Another file was chosen while its copy was made, or no copy could
      // be had (the reason is shown already).
      if (path !== asked || !file) {
        if (loading === asked) loading = null;
        return false;
      }
      given = file;
      await page.client.invoke("init_av_player", win);
      await page.client.invoke("load_av_player_media", { ...win, filePath: file });
    } catch (e) {
      if (loading === asked) loading = null;
      page.fail(e);
      return false;
    }
    if (loading === asked) loading = null;
    // Shown no longer: the file shown now goes into the player in its turn.
    if (path !== asked) return false;
    loaded = asked;
    sent = null;
    sentCut = null;
    rate.value = "1";
    volume.value = "0.75";
    render();
    follow();
    // Ready in a moment (a file that cannot be played never is: the event says so).
    const until = performance.now() + 60_000;
    while (loaded === path && !failure && performance.now() < until) {
      await refresh();
      if (state?.isReadyToPlay) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    if (loaded === path && !failure) await syncCut();
    return loaded === path && !failure && !!state?.isReadyToPlay;
  }

  // The player keeps to the cut while the switch is on, else to nothing.
  async function syncCut(): Promise<void> {
    if (!loaded || failure) return;
    const want = cutSwitch.checked && cut ? cut : [];
    const key = JSON.stringify(want);
    if (key === sentCut) return;
    sentCut = key;
    const ranges = want.map((r) => ({ startSeconds: r.startMs / 1000, endSeconds: r.endMs / 1000 }));
    await act(() => page.client.invoke("set_av_player_ranges", { ...win, ranges }));
  }

  async function setRate(r: number): Promise<void> {
    rate.value = String(r);
    await act(() => page.client.invoke("set_av_player_rate", { ...win, rate: r }));
  }

  async function shuttle(direction: -1 | 1): Promise<void> {
    if (!(await ensureLoaded())) return;
    const step = shuttleStep(direction, !!state?.isPlaying, Number(rate.value), state?.currentTimeSeconds ?? 0);
    if (step.rate !== undefined) await setRate(step.rate);
    if (step.seek !== undefined) await act(() => page.client.invoke("seek_av_player", { ...win, seconds: step.seek! }));
    if (step.play) await act(() => page.client.invoke("set_av_player_playing", { ...win, playing: true }));
  }

  async function refresh(): Promise<void> {
    if (!loaded) return;
    const read = ++reads;
    reading++;
    const s = await page.client.invoke("get_av_player_state", win).catch(() => null).finally(() => reading--);
    if (!s || !loaded || read <= shownRead) return;
    shownRead = read;
    state = s;
    render();
    schedule();
    onPosition?.(s.currentTimeSeconds * 1000, s.isPlaying);
  }

  // While something plays the position is read again for the controls (the
  // player ends a range itself); an idle player is not read.
  function schedule(): void {
    clearTimeout(timer);
    timer = undefined;
    if (!loaded || !state?.isPlaying) return;
    timer = setTimeout(() => (reading ? schedule() : void refresh()), 250);
  }

  async function togglePlay(): Promise<void> {
    if (!(await ensureLoaded())) return;
    await act(() => page.client.invoke("set_av_player_playing", { ...win, playing: !state?.isPlaying }));
  }

  async function playRange(startMs: number, endMs: number): Promise<void> {
    const r = rangeOf(startMs, endMs);
    if (!r || !(await ensureLoaded())) return;
    await act(() => page.client.invoke("play_av_player_range", { ...win, startSeconds: r.start, endSeconds: r.end }));
  }

  async function playFrom(ms: number): Promise<void> {
    if (!(await ensureLoaded())) return;
    await act(() => page.client.invoke("seek_av_player", { ...win, seconds: Math.max(0, ms) / 1000 }));
    // (Whether it plays is read when the command's turn comes.)
    await act(async () => (state?.isPlaying ? null : page.client.invoke("set_av_player_playing", { ...win, playing: true })));
  }

  async function seekMs(ms: number): Promise<void> {
    if (!loaded || loaded !== path || failure) return;
    await act(() => page.client.invoke("seek_av_player", { ...win, seconds: Math.max(0, ms) / 1000 }));
  }

  async function openAt(ms: number): Promise<void> {
    if (!(await ensureLoaded())) return;
    await act(async () => (state?.isPlaying ? page.client.invoke("set_av_player_playing", { ...win, playing: false }) : null));
    await act(() => page.client.invoke("seek_av_player", { ...win, seconds: Math.max(0, ms) / 1000 }));
  }

  function show(next: string | null, hasVideo: boolean): void {
    if (next !== path) shownLoad = null;
    if (next !== path && loaded) {
      // Another file: the player of the last one goes.
      loaded = null;
      given = null;
      failure = null;
      state = null;
      sent = null;
      clearTimeout(timer);
      void page.client.invoke("destroy_av_player", win).catch((e) => page.fail(e));
    }
    path = next;
    video = hasVideo;
    el.hidden = !next;
    render();
    follow();
    // A picture shows its first frame before it plays: loaded once when it
    // is shown (a file that failed to load is tried again by Play, not by
    // every render of the page).
    if (next && hasVideo && loaded !== next && shownLoad !== next) {
      shownLoad = next;
      void ensureLoaded();
    }
  }

  render();
  return {
    el,
    show,
    playRange,
    playFrom,
    togglePlay,
    seekMs,
    openAt,
    setCut: (ranges) => {
      cut = ranges;
      void syncCut();
    },
    playsCut: () => cutSwitch.checked,
    shuttle,
    render,
    relayout: () => {
      render();
      follow();
    },
  };
}
