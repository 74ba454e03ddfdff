// The native player's view logic: where the picture goes (margins of the
// window from the slot the page keeps for it), the range a segment plays,
// the times the controls show and the J/L shuttle.
import type { VideoMarginRatio } from "./generated/bindings";

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

// The slot's place as fractions of the window: left and right of its width,
// top and bottom of its height. The part outside the window is cut off.
export function marginsFor(slot: Box, viewWidth: number, viewHeight: number): VideoMarginRatio {
  if (!(slot.width > 0) || !(slot.height > 0)) return { left: 0, right: 1, top: 0, bottom: 1 };
  if (!(viewWidth > 0) || !(viewHeight > 0)) return { left: 0, right: 1, top: 0, bottom: 1 };
  return {
    left: clamp01(slot.left / viewWidth),
    right: clamp01((viewWidth - slot.left - slot.width) / viewWidth),
    top: clamp01(slot.top / viewHeight),
    bottom: clamp01((viewHeight - slot.top - slot.height) / viewHeight),
  };
}

// A range of the media to play: from `start` to `end`, in seconds.
export interface PlayRange {
  start: number;
  end: number;
}

// From milliseconds, as the transcript keeps them; none for a range with
// nothing in it.
export function rangeOf(startMs: number, endMs: number): PlayRange | null {
  if (!Number.isFinite(startMs) || !Number.isFinite(endMs) || endMs <= startMs) return null;
  return { start: Math.max(0, startMs) / 1000, end: endMs / 1000 };
}

// "m:ss.s" (or "h:mm:ss.s") for the position and the duration.
export function clock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const tenths = Math.floor(s * 10 + 1e-6);
  const h = Math.floor(tenths / 36000);
  const m = Math.floor((tenths % 36000) / 600);
  const rest = ((tenths % 600) / 10).toFixed(1).padStart(4, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${rest}` : `${m}:${rest}`;
}

export const playbackRates = [0.5, 0.75, 1, 1.25, 1.5, 2];

// What J (-1) and L (+1) do. L plays at the chosen speed, and while it
// plays takes the next speed up; J, while playing faster than normal, takes
// the next speed down towards normal, else goes back `shuttleBackSeconds`
// (the native player plays no sound backwards), playing or not as before.
export interface ShuttleStep {
  rate?: number;
  seek?: number;
  play?: boolean;
}
export const shuttleBackSeconds = 5;
export function shuttleStep(direction: -1 | 1, playing: boolean, rate: number, seconds: number): ShuttleStep {
  if (direction > 0) {
    if (!playing) return { play: true };
    const faster = playbackRates.find((r) => r > rate + 1e-9);
    return faster === undefined ? {} : { rate: faster };
  }
  if (playing && rate > 1 + 1e-9) {
    const slower = [...playbackRates].reverse().find((r) => r < rate - 1e-9 && r >= 1);
    return { rate: slower ?? 1 };
  }
  return { seek: Math.max(0, (Number.isFinite(seconds) ? seconds : 0) - shuttleBackSeconds) };
}

const pictureSuffixes = new Set(["mp4", "mov", "mkv", "avi", "webm", "m4v", "mxf", "mts", "wmv", "flv"]);

// Whether two boxes are the same to the pixel (the picture needs no move).
export function sameBox(a: Box | null, b: Box): boolean {
  return !!a && Math.abs(a.left - b.left) < 0.5 && Math.abs(a.top - b.top) < 0.5 && Math.abs(a.width - b.width) < 0.5 && Math.abs(a.height - b.height) < 0.5;
}

// Whether a media file's name says it has a picture.
export function hasPicture(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot > 0 && pictureSuffixes.has(name.slice(dot + 1).toLowerCase());
}
