// What the waveform strip shows beside the peaks: the speech the index
// found (its VAD ranges) as a band along the bottom, and the transcript's
// timeline regions (deleted, highlighted) as shaded stretches. The regions
// are stored with the transcript: read when it opens, written again
// whenever its marks give other regions than the stored ones.
import type { StoredTranscriptRecord, TranscriptTimelineRegionTime } from "../generated/bindings";
import { formatMs } from "../format";
import { t } from "../i18n/texts";
import { sameRegions, timelineRegions } from "../regions";
import type { Page } from "./common";

const svgNs = "http://www.w3.org/2000/svg";

export interface RegionTarget {
  workspaceId: number;
  mediaFilePath: string;
}

export interface WaveformMarks {
  // The stored regions of a transcript that was just opened (null: none).
  openTranscript(target: RegionTarget | null): Promise<void>;
  // After the transcript's marks may have changed.
  transcriptChanged(target: RegionTarget, tr: StoredTranscriptRecord, deletedGapKeys: Iterable<string>, durationMs: number): void;
  // The speech ranges of the shown file (null: none).
  openMedia(target: { workspaceId: number; relativePath: string } | null): Promise<void>;
  // Draws both into the strip's SVG (`width` × `height` in its own units).
  draw(svg: SVGSVGElement, width: number, height: number, durationMs: number): void;
  // The regions' names over the strip (the SVG is stretched to the strip's
  // width, so its own text would be too); null: no region.
  labels(durationMs: number): HTMLElement | null;
}

export function waveformMarks(page: Page, onChange: () => void): WaveformMarks {
  const c = page.client;
  const keyOf = (x: RegionTarget) => `${x.workspaceId}\n${x.mediaFilePath}`;
  let regionsKey: string | null = null;
  let regions: TranscriptTimelineRegionTime[] = [];
  let vadKey: string | null = null;
  let vad: [number, number][] = [];
  // One write at a time; the newest list waits.
  let writing = false;
  let waiting: { target: RegionTarget; list: TranscriptTimelineRegionTime[] } | null = null;
  let sending: { target: RegionTarget; list: TranscriptTimelineRegionTime[] } | null = null;

  // The transcript being opened: its stored list is compared with once read.
  let opening: string | null = null;
  // A list the store refused is not sent again.
  let refused: string | null = null;

  async function openTranscript(target: RegionTarget | null): Promise<void> {
    regionsKey = null;
    regions = [];
    opening = target ? keyOf(target) : null;
    if (!target) return onChange();
    const stored = await c.invoke("get_transcript_timeline_region_times", target).catch(() => null);
    if (opening !== keyOf(target)) return;
    opening = null;
    regionsKey = keyOf(target);
    regions = stored ?? [];
    onChange();
  }

  async function write(): Promise<void> {
    if (writing) return;
    writing = true;
    try {
      while (waiting) {
        const { target, list } = waiting;
        sending = waiting;
        waiting = null;
        try {
          const stored = await c.invoke("update_transcript_timeline_region_times", { ...target, regions: list });
          if (regionsKey === keyOf(target)) {
            regions = stored;
            onChange();
          }
        } catch (e) {
          refused = JSON.stringify(list);
          page.fail(e);
        } finally {
          sending = null;
        }
      }
    } finally {
      writing = false;
    }
  }

  function transcriptChanged(target: RegionTarget, tr: StoredTranscriptRecord, deletedGapKeys: Iterable<string>, durationMs: number): void {
    // Until the stored list of this transcript is read there is nothing to compare.
    if (regionsKey !== keyOf(target) || durationMs <= 0) return;
    const list = timelineRegions(tr, deletedGapKeys, durationMs);
    // Compared with what is on its way to the store, else with what it holds.
    const ahead = [waiting, sending].find((x) => x && keyOf(x.target) === keyOf(target));
    const pending = ahead ? ahead.list : regions;
    if (sameRegions(list, pending) || JSON.stringify(list) === refused) return;
    waiting = { target, list };
    void write();
  }

  async function openMedia(target: { workspaceId: number; relativePath: string } | null): Promise<void> {
    const key = target ? `${target.workspaceId}\n${target.relativePath}` : null;
    vadKey = key;
    vad = [];
    if (!target) return;
    const ranges = await c.invoke("get_workspace_media_vad_ranges", target).catch(() => []);
    if (vadKey !== key) return;
    vad = ranges;
    onChange();
  }

  function rect(x0: number, x1: number, y: number, h: number, cls: string, title: string): SVGRectElement {
    const r = document.createElementNS(svgNs, "rect");
    r.setAttribute("x", String(x0));
    r.setAttribute("y", String(y));
    r.setAttribute("width", String(Math.max(0.5, x1 - x0)));
    r.setAttribute("height", String(h));
    r.setAttribute("class", cls);
    const tip = document.createElementNS(svgNs, "title");
    tip.textContent = title;
    r.append(tip);
    return r;
  }

  function draw(svg: SVGSVGElement, width: number, height: number, durationMs: number): void {
    if (durationMs <= 0) return;
    const x = (ms: number) => Math.max(0, Math.min(width, (ms / durationMs) * width));
    const g = document.createElementNS(svgNs, "g");
    g.setAttribute("class", "waveform-marks");
    for (const r of regions) {
      g.append(rect(x(r.startMs), x(r.endMs), 0, height, `timeline-region ${r.regionType}`, t(r.regionType === "deleted" ? "main.region.deleted" : "main.region.highlighted")));
    }
    for (const [start, end] of vad) {
      g.append(rect(x(start * 1000), x(end * 1000), height - 3, 3, "vad-range", t("main.region.speech")));
    }
    // Beneath the peaks.
    svg.prepend(g);
  }

  function labels(durationMs: number): HTMLElement | null {
    if (durationMs <= 0 || !regions.length) return null;
    const share = (ms: number) => Math.max(0, Math.min(100, (ms / durationMs) * 100));
    const box = document.createElement("div");
    box.className = "region-labels";
    box.setAttribute("aria-hidden", "true");
    for (const r of regions) {
      const name = t(r.regionType === "deleted" ? "main.region.deleted" : "main.region.highlighted");
      const span = document.createElement("span");
      span.className = `region-label ${r.regionType}`;
      span.style.left = `${share(r.startMs)}%`;
      span.style.width = `${share(r.endMs) - share(r.startMs)}%`;
      span.textContent = name;
      span.title = `${name} ${formatMs(r.startMs)} – ${formatMs(r.endMs)}`;
      box.append(span);
    }
    return box;
  }

  return { openTranscript, transcriptChanged, openMedia, draw, labels };
}
