// The player beside the transcript: the cut it keeps to, the word under the
// playhead, and the moves of the playhead to a word (a search hit, the
// transcript's find).
import type { StoredTranscriptRecord } from "../../generated/bindings";
import { deletedRanges, keptRanges, mediaDurationMs } from "../../timeline";
import { isDeleted, placeWords, wordHits } from "../../transcript";
import { playbackPaths } from "../playback";
import { createPlayerPanel, type PlayerPanel } from "../player";
import { editor } from "./editor";
import { isMediaNode, selectedNode } from "./file-tree";
import { playerBox, transcriptBox } from "./frame";
import { details } from "./media-details";
import { page, win, wsId } from "./window-state";

export let player: PlayerPanel | null = null;

// What the player keeps to of the shown file: the time without the deleted
// words and pauses (null: nothing deleted, the file as it is). The last kept
// piece runs on to the file's end, whatever length is known here.
const openEndMs = 1e10;
export function cutOf(tr: StoredTranscriptRecord): { startMs: number; endMs: number }[] | null {
  const removed = deletedRanges(tr, editor.deletedGaps);
  if (!removed.length) return null;
  const durationMs = mediaDurationMs(details.mediaPath === win.selected ? details.media?.durationMs : null, tr);
  const kept = keptRanges(removed, durationMs);
  const last = kept[kept.length - 1];
  if (last && last.endMs >= durationMs) last.endMs = openEndMs;
  return kept;
}

// The word under the playhead: the last one started by `ms`, until a moment
// after its end (while the cut plays, a deleted word is never under it); the
// transcript follows it while it plays.
export let playheadMs = -1;
function wordAt(tr: StoredTranscriptRecord, ms: number, skipDeleted: boolean): string | null {
  let best: { key: string; endMs: number } | null = null;
  for (const seg of tr.segments) {
    for (const p of placeWords(seg)) {
      if (!p.word.word.trim() || p.word.startMs > ms || (skipDeleted && isDeleted(seg, p.start, p.end))) continue;
      best = { key: `w:${seg.id}:${p.index}`, endMs: p.word.endMs };
    }
  }
  return best && ms < best.endMs + 250 ? best.key : null;
}
// Marks the word under the playhead (from the position reports, or a time
// the page moved it to) and, while playing, scrolls it into view.
export function markPlayhead(ms: number, playing: boolean): void {
  playheadMs = ms;
  const key = ms >= 0 && editor.transcript ? wordAt(editor.transcript, ms, !!player?.playsCut()) : null;
  const el = key ? transcriptBox.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) : null;
  for (const old of transcriptBox.querySelectorAll(".word.playing")) if (old !== el) old.classList.remove("playing");
  if (!el || el.classList.contains("playing")) return;
  el.classList.add("playing");
  if (playing) el.scrollIntoView?.({ block: "nearest" });
}

// The word `key` brought into view and the playhead (and the picture) at `ms`.
export async function showWordAt(key: string | null, ms: number): Promise<void> {
  const el = key ? transcriptBox.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) : null;
  el?.scrollIntoView?.({ block: "center" });
  markPlayhead(ms, false);
  await player?.openAt(ms);
}

// The transcript's find: the next (or the previous) hit after the last one
// gone to, in reading order, round at the end.
let findAt = -1;
export async function goToFindHit(step: 1 | -1): Promise<void> {
  const tr = editor.transcript;
  const needle = editor.find.trim();
  if (!tr || !needle) return;
  const all = wordHits(tr, needle);
  if (!all.length) return;
  findAt = (((findAt + step) % all.length) + all.length) % all.length;
  const hit = all[findAt];
  for (const old of transcriptBox.querySelectorAll(".word.find-current")) old.classList.remove("find-current");
  transcriptBox.querySelector(`[data-key="${CSS.escape(hit.key)}"]`)?.classList.add("find-current");
  await showWordAt(hit.key, hit.startMs);
}

// The player panel in its box; a video goes in as the workspace's playable
// copy when it needs one.
export function openPlayer(): void {
  const playback = playbackPaths(page, (absolutePath) => {
    const node = selectedNode();
    return win.workspace && isMediaNode(node) && node.absolutePath === absolutePath ? { workspaceId: wsId(), relativePath: node.relativePath } : null;
  });
  player = createPlayerPanel(page, page.client.windowLabel, playback, (ms, playing) => markPlayhead(ms, playing));
  playerBox.append(player.el);
}

export function resetPlayhead(): void {
  playheadMs = -1;
}
