// The player beside the transcript: a segment played, the cut kept to, the
// playhead's word, the playable copy, the player's errors, the find.
import { describe, expect, it, vi } from "vitest";
import { settle } from "../../test/fake-bridge";
import { key, pageHooks } from "../../test/pages";
import { editor, record } from "../../test/editor-page";

pageHooks();

describe("transcript editor", () => {
  it("plays a segment from its start to its end, then seeks to a clicked word", async () => {
    const { b, root } = await editor();
    // A stand-in player: each read while playing moves on by 0.25 s, and a
    // range stops at its end by itself, as the native player does.
    const player = { time: 0, playing: false, stop: Infinity };
    b.on("init_av_player", () => null)
      .on("load_av_player_media", () => null)
      .on("set_av_player_margin_ratio", () => null)
      .on("seek_av_player", (a) => ((player.time = Number(a.seconds)), (player.stop = Infinity), null))
      .on("play_av_player_range", (a) => ((player.time = Number(a.startSeconds)), (player.stop = Number(a.endSeconds)), (player.playing = true), null))
      .on("set_av_player_playing", (a) => ((player.playing = !!a.playing), null))
      .on("get_av_player_state", () => {
        if (player.playing) player.time += 0.25;
        if (player.time >= player.stop) (player.time = player.stop), (player.playing = false);
        return { isReadyToPlay: true, durationSeconds: 3.4, currentTimeSeconds: player.time, isPlaying: player.playing, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 };
      });
    // Before the file is in the player a word click only chooses the word.
    root.querySelector<HTMLElement>("[data-word='12']")!.click();
    await settle();
    expect(b.named("seek_av_player")).toHaveLength(0);
    root.querySelector<HTMLElement>("[data-key='p:1']")!.click();
    // The page asks for the range; the player itself stops at its end.
    await vi.waitFor(() => expect(root.querySelector("#player-position")!.textContent).toMatch(/^0:02\.0 \/ 0:03\.4$/), { timeout: 60_000 });
    expect(b.named("init_av_player")[0].args).toEqual({ windowLabel: "main" });
    expect(b.named("load_av_player_media")[0].args).toEqual({ windowLabel: "main", filePath: "/media/interviews/a.mp4" });
    expect(b.named("play_av_player_range").map((c) => c.args)).toEqual([{ windowLabel: "main", startSeconds: 0, endSeconds: 2 }]);
    expect(b.named("set_av_player_playing")).toHaveLength(0);
    expect(player.time).toBe(2);
    root.querySelector<HTMLElement>("[data-word='20']")!.click();
    await settle();
    expect(b.named("seek_av_player").at(-1)!.args).toEqual({ windowLabel: "main", seconds: 3 });
    // A file the player cannot play: the reason in the user's language.
    b.fire("av-player-error", { windowLabel: "main", filePath: "/media/interviews/a.mp4", message: "Resource not found." });
    expect(root.querySelector(".status.error")!.textContent).toBe("This file cannot be played: Resource not found.");
  });

  it("keeps the player to the cut, marks the word under the playhead, shuttles with J and merges with M", async () => {
    const { b, root, args } = await editor();
    const cut = record();
    cut.segments[0].deletedRanges = [{ id: 1, segmentId: 1, startOffset: 6, endOffset: 9, text: "big" }];
    const player = { time: 0, playing: false };
    b.on("mark_transcript_text_ranges_deleted", () => cut)
      .on("init_av_player", () => null)
      .on("load_av_player_media", () => null)
      .on("set_av_player_margin_ratio", () => null)
      .on("set_av_player_ranges", () => null)
      .on("seek_av_player", (a) => ((player.time = Number(a.seconds)), null))
      .on("set_av_player_playing", (a) => ((player.playing = !!a.playing), null))
      .on("get_av_player_state", () => ({ isReadyToPlay: true, durationSeconds: 3.4, currentTimeSeconds: player.time, isPlaying: player.playing, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 }));
    const big = root.querySelector<HTMLElement>("[data-word='11']")!;
    big.focus();
    key(big, "Delete");
    await settle();
    root.querySelector<HTMLElement>("#player-play")!.click();
    await vi.waitFor(() => expect(b.named("set_av_player_playing")).toHaveLength(1), { timeout: 60_000 });
    // The whole file but the deleted word, on to the file's end.
    expect(b.named("set_av_player_ranges").at(-1)!.args).toEqual({ windowLabel: "main", ranges: [{ startSeconds: 0, endSeconds: 1.4 }, { startSeconds: 1.6, endSeconds: 1e7 }] });
    // The transcript follows the playing word.
    const followed: string[] = [];
    const scroll = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
      followed.push(this.textContent ?? "");
    };
    // While it plays the reports are drawn on the next frame, the newest winning.
    b.fire("av-player-position", { windowLabel: "main", seconds: 0.6, playing: true, rate: 1 });
    b.fire("av-player-position", { windowLabel: "main", seconds: 1.7, playing: true, rate: 1 });
    await vi.waitFor(() => expect([...root.querySelectorAll(".word.playing")].map((w) => w.textContent)).toEqual(["world"]));
    HTMLElement.prototype.scrollIntoView = scroll;
    expect(followed).toEqual(["world"]);
    b.fire("av-player-position", { windowLabel: "main", seconds: 0.1, playing: true, rate: 1 });
    await vi.waitFor(() => expect([...root.querySelectorAll(".word.playing")].map((w) => w.textContent)).toEqual(["hello"]));
    // J on a word goes back (no merge); M merges its segment with the next.
    player.playing = false;
    player.time = 3.2;
    const world = root.querySelector<HTMLElement>("[data-word='12']")!;
    key(world, "j");
    await vi.waitFor(() => expect(b.named("seek_av_player").at(-1)?.args).toEqual({ windowLabel: "main", seconds: 0 }));
    expect(b.named("merge_transcript_segments")).toHaveLength(0);
    key(root.querySelector<HTMLElement>("[data-word='12']")!, "m");
    await settle();
    expect(b.named("merge_transcript_segments")[0].args).toEqual({ ...args, leftSegmentId: 1, rightSegmentId: 2 });
  });

  it("shows why a file cannot be played when the player says so before the load has answered", async () => {
    const { b, root } = await editor();
    b.on("init_av_player", () => null)
      .on("load_av_player_media", (a) => {
        b.fire("av-player-error", { windowLabel: "main", filePath: a.filePath, message: "Resource not found." });
        return null;
      })
      .on("set_av_player_margin_ratio", () => null)
      .on("set_av_player_playing", () => null)
      .on("get_av_player_state", () => ({ isReadyToPlay: false, durationSeconds: 0, currentTimeSeconds: 0, isPlaying: false, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 }));
    root.querySelector<HTMLElement>("#player-play")!.click();
    await vi.waitFor(() => expect(root.querySelector<HTMLElement>("#player-failed")!.hidden).toBe(false), { timeout: 60_000 });
    expect(root.querySelector("#player-failed")!.textContent).toBe("This file cannot be played: Resource not found.");
  });

  it("gives the player the workspace's playable copy of a video, and hears the player's errors about it", async () => {
    const { b, root } = await editor();
    const proxy = "/media/interviews/.brelvo/proxy/v2/a.mp4.mp4";
    let give: (path: string) => void = () => {};
    b.on("get_workspace_video_playback_path", (a) => {
      b.fire("workspace-proxy-video-progress", { workspaceId: 4, relativePath: a.relativePath, progressPercent: 40, phase: "progress" });
      return new Promise<string>((r) => (give = r));
    })
      .on("init_av_player", () => null)
      .on("load_av_player_media", (a) => {
        b.fire("av-player-error", { windowLabel: "main", filePath: a.filePath, message: "Resource not found." });
        return null;
      })
      .on("set_av_player_margin_ratio", () => null)
      .on("get_av_player_state", () => ({ isReadyToPlay: false, durationSeconds: 0, currentTimeSeconds: 0, isPlaying: false, volume: 0.75, playbackRate: 1, naturalWidth: 0, naturalHeight: 0 }));
    // The video was shown, and tried once, before these answers were set.
    const asked = b.named("get_workspace_video_playback_path").length;
    const loads = b.named("load_av_player_media").length;
    root.querySelector<HTMLElement>("#player-play")!.click();
    await settle();
    expect(root.querySelector(".status")!.textContent).toBe("Making a playable copy of a.mp4… 40 %");
    // Play pressed again while the copy is made asks for no second one.
    root.querySelector<HTMLElement>("#player-play")!.click();
    await settle();
    give(proxy);
    await vi.waitFor(() => expect(root.querySelector<HTMLElement>("#player-failed")!.hidden).toBe(false), { timeout: 60_000 });
    expect(asked).toBeLessThanOrEqual(1);
    expect(b.named("get_workspace_video_playback_path").slice(asked).map((c) => c.args)).toEqual([{ workspaceId: 4, relativePath: "a.mp4" }]);
    expect(b.named("load_av_player_media").slice(loads).map((c) => c.args)).toEqual([{ windowLabel: "main", filePath: proxy }]);
  });

  it("finds a word in the transcript", async () => {
    const { root } = await editor();
    const find = root.querySelector<HTMLInputElement>("#transcript-find")!;
    find.focus();
    find.value = "WOR";
    find.dispatchEvent(new Event("input"));
    expect([...root.querySelectorAll(".word.hit")].map((w) => w.textContent)).toEqual(["world"]);
    expect(root.querySelector("#find-count")!.textContent).toBe("Hits: 1");
    expect(document.activeElement).toBe(root.querySelector("#transcript-find"));
  });
});
