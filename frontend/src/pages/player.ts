// The main window's player: the native player of this window playing the
// selected media file, its picture beneath the page in a slot the page
// leaves clear, with play/pause, a seek bar, rate and volume; a transcript
// segment plays from its start to its end, and a word seeks to its start
// once the file is in the player. The file goes into the player on the
// first play; the native side sends no events but "av-player-error", so the
// panel reads the player's state while something plays.
import type { AvPlayerState } from "../generated/bindings";
import { t } from "../i18n/texts";
import { clock, marginsFor, playbackRates, rangeOf, rangeOver, type PlayRange } from "../player";
import { h } from "../view";
import type { Page } from "./common";

export interface PlayerPanel {
  readonly el: HTMLElement;
  // The file the panel is for (absolute path), whether it has a picture;
  // null: none (the player is removed).
  show(path: string | null, video: boolean): void;
  playRange(startMs: number, endMs: number): Promise<void>;
  // Seeks when this file is in the player already.
  seekMs(ms: number): Promise<void>;
  // The texts again (a language change).
  render(): void;
  // After the page around it changed: the picture follows the slot, or
  // goes when the slot is not shown.
  relayout(): void;
}

export function createPlayerPanel(page: Page, windowLabel: string): PlayerPanel {
  const win = { windowLabel };
  let path: string | null = null;
  let video = false;
  let loaded: string | null = null;
  let state: AvPlayerState | null = null;
  let range: PlayRange | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let seeking = false;
  let lead = 0; // seconds of playback one state read takes

  const slot = h("div", { class: "player-video", id: "player-video", hidden: true });
  const play = h("button", { id: "player-play", class: "primary", on: { click: () => void togglePlay() } });
  const position = h("span", { id: "player-position", class: "time" });
  const seek = h("input", { type: "range", id: "player-seek", min: "0", max: "0", step: "0.01", value: "0" });
  const rateLabel = h("span", null);
  const rate = h("select", { id: "player-rate" }, playbackRates.map((r) => h("option", { value: String(r), selected: r === 1 }, `${r}×`)));
  const volumeLabel = h("span", null);
  const volume = h("input", { type: "range", id: "player-volume", min: "0", max: "1", step: "0.05", value: "0.75" });
  const title = h("h2", null);
  const el = h(
    "section",
    { class: "player", id: "player", hidden: true },
    title,
    slot,
    h("div", { class: "row player-controls" }, play, position, seek),
    h("div", { class: "row player-controls" }, h("label", null, rateLabel, rate), h("label", null, volumeLabel, volume)),
  );

  seek.addEventListener("input", () => (seeking = true));
  seek.addEventListener("change", () => {
    seeking = false;
    void act(() => page.client.invoke("seek_av_player", { ...win, seconds: Number(seek.value) }));
  });
  rate.addEventListener("change", () => void act(() => page.client.invoke("set_av_player_rate", { ...win, rate: Number(rate.value) })));
  volume.addEventListener("input", () => void act(() => page.client.invoke("set_av_player_volume", { ...win, volume: Number(volume.value) })));
  window.addEventListener("resize", () => void place());
  document.addEventListener("scroll", () => void place(), true);
  page.client
    .listen("av-player-error", (p) => {
      if (p.windowLabel === windowLabel && p.filePath === loaded) page.status.show(t("player.cannotPlay", { message: p.message }), "error");
    })
    .catch(() => {});

  function render(): void {
    title.textContent = t("player.title");
    rateLabel.textContent = t("player.rate");
    volumeLabel.textContent = t("player.volume");
    seek.setAttribute("aria-label", t("player.seek"));
    const playing = !!state?.isPlaying;
    play.textContent = playing ? t("player.pause") : t("player.play");
    play.setAttribute("aria-pressed", playing ? "true" : "false");
    const duration = state?.durationSeconds ?? 0;
    position.textContent = `${clock(state?.currentTimeSeconds ?? 0)} / ${clock(duration)}`;
    seek.max = String(duration);
    if (!seeking) seek.value = String(state?.currentTimeSeconds ?? 0);
    seek.disabled = !loaded;
    rate.disabled = volume.disabled = !loaded;
    slot.hidden = !(video && loaded);
    // The page is clear only around a slot that is shown.
    document.documentElement.classList.toggle("has-video", !slot.hidden && slot.isConnected);
  }

  // Runs a player command; its error goes to the status line.
  async function act<T>(work: () => Promise<T>): Promise<T | undefined> {
    try {
      const v = await work();
      await refresh();
      return v;
    } catch (e) {
      page.fail(e);
      return undefined;
    }
  }

  // The picture follows the slot (nothing shows where there is no slot).
  async function place(): Promise<void> {
    if (!loaded || !video) return;
    const r = slot.isConnected && !slot.hidden ? slot.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 };
    const ratio = marginsFor(r, window.innerWidth, window.innerHeight);
    await page.client.invoke("set_av_player_margin_ratio", { ...win, ratio }).catch((e) => page.fail(e));
  }

  async function ensureLoaded(): Promise<boolean> {
    if (!path) return false;
    if (loaded === path) return true;
    try {
      await page.client.invoke("init_av_player", win);
      await page.client.invoke("load_av_player_media", { ...win, filePath: path });
    } catch (e) {
      page.fail(e);
      return false;
    }
    loaded = path;
    rate.value = "1";
    volume.value = "0.75";
    render();
    await place();
    // Ready in a moment (a file that cannot be played never is: the event says so).
    for (let i = 0; i < 200 && loaded === path; i++) {
      await refresh();
      if (state?.isReadyToPlay) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    return loaded === path && !!state?.isReadyToPlay;
  }

  async function refresh(): Promise<void> {
    if (!loaded) return;
    const asked = performance.now();
    const s = await page.client.invoke("get_av_player_state", win).catch(() => null);
    if (!s || !loaded) return;
    // A round trip takes a moment (more on a busy machine): the pause is sent
    // that much before the end, so that it lands on it.
    lead = Math.min(0.5, ((performance.now() - asked) / 1000) * (s.playbackRate || 1));
    state = s;
    if (range && rangeOver(range, s.currentTimeSeconds + lead, s.isPlaying)) {
      range = null;
      if (s.isPlaying) {
        await page.client.invoke("set_av_player_playing", { ...win, playing: false }).catch((e) => page.fail(e));
        state = (await page.client.invoke("get_av_player_state", win).catch(() => null)) ?? state;
      }
    }
    render();
    schedule();
  }

  // While something plays the position is read again; an idle player is not.
  function schedule(): void {
    clearTimeout(timer);
    timer = undefined;
    if (!loaded || !(state?.isPlaying || range)) return;
    // Within a range the next read comes when its end is near.
    const left = range && state ? ((range.end - state.currentTimeSeconds - lead) / (state.playbackRate || 1)) * 1000 : 250;
    timer = setTimeout(() => void refresh(), range ? Math.max(10, Math.min(250, left - 30)) : 250);
  }

  async function togglePlay(): Promise<void> {
    if (!(await ensureLoaded())) return;
    range = null;
    await act(() => page.client.invoke("set_av_player_playing", { ...win, playing: !state?.isPlaying }));
  }

  async function playRange(startMs: number, endMs: number): Promise<void> {
    const r = rangeOf(startMs, endMs);
    if (!r || !(await ensureLoaded())) return;
    range = null;
    await act(() => page.client.invoke("seek_av_player", { ...win, seconds: r.start }));
    range = r;
    await act(() => page.client.invoke("set_av_player_playing", { ...win, playing: true }));
  }

  async function seekMs(ms: number): Promise<void> {
    if (!loaded || loaded !== path) return;
    range = null;
    await act(() => page.client.invoke("seek_av_player", { ...win, seconds: Math.max(0, ms) / 1000 }));
  }

  function show(next: string | null, hasVideo: boolean): void {
    if (next !== path && loaded) {
      // Another file: the player of the last one goes.
      loaded = null;
      state = null;
      range = null;
      clearTimeout(timer);
      void page.client.invoke("destroy_av_player", win).catch((e) => page.fail(e));
    }
    path = next;
    video = hasVideo;
    el.hidden = !next;
    render();
  }

  render();
  return {
    el,
    show,
    playRange,
    seekMs,
    render,
    relayout: () => {
      render();
      void place();
    },
  };
}
