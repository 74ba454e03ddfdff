// The file the player is given for a workspace video: the workspace answers
// the video itself when the player can decode it, else a copy it can (made
// on the first play, its progress on the status line, kept for the next).
import { t } from "../i18n/texts";
import type { Page } from "./common";
import type { PlaybackPath } from "./player";

export interface PlaybackTarget {
  workspaceId: number;
  relativePath: string;
}

export function playbackPaths(page: Page, target: (absolutePath: string) => PlaybackTarget | null): PlaybackPath {
  let making: PlaybackTarget | null = null;
  page.client
    .listen("workspace-proxy-video-progress", (p) => {
      if (!making || p.workspaceId !== making.workspaceId || p.relativePath !== making.relativePath) return;
      if (p.phase === "completed") page.status.show(t("player.proxyReady", { name: p.relativePath }));
      else page.status.show(t("player.makingProxy", { name: p.relativePath, percent: p.progressPercent }));
    })
    .catch(() => {});
  return async (absolutePath) => {
    const at = target(absolutePath);
    if (!at) return absolutePath;
    making = at;
    try {
      return await page.client.invoke("get_workspace_video_playback_path", at);
    } catch (e) {
      page.fail(e);
      return null;
    } finally {
      making = null;
    }
  };
}
