// What the details pane shows of an indexed media file, from its index
// record, and the waveform strip drawn from its stored peaks.
import type { IndexedMediaAsset } from "./generated/bindings";
import { formatDuration } from "./format";

export type MediaField = "duration" | "streams" | "videoCodec" | "audioCodec" | "resolution" | "frameRate" | "audio" | "bitrate" | "indexState";

// The rows in display order; a field the record does not hold is left out.
export function mediaRows(asset: IndexedMediaAsset): { field: MediaField; value: string }[] {
  const m = asset.metadata ?? {};
  const rows: { field: MediaField; value: string }[] = [];
  const add = (field: MediaField, value: string | null | undefined) => {
    if (value) rows.push({ field, value });
  };
  const durationMs = asset.durationMs ?? (m.duration_ms ? Number(m.duration_ms) : null);
  add("duration", formatDuration(durationMs));
  const streams = [m.video_codec || m.width ? "video" : null, m.audio_codec || m.audio_sample_rate ? "audio" : null].filter(Boolean);
  add("streams", streams.join(" + "));
  add("videoCodec", m.video_codec);
  add("audioCodec", m.audio_codec);
  add("resolution", m.width && m.height ? `${m.width} × ${m.height}` : null);
  add("frameRate", m.frame_rate ? `${Number(m.frame_rate).toFixed(2).replace(/\.?0+$/, "")} fps` : null);
  const audio = [m.audio_sample_rate ? `${m.audio_sample_rate} Hz` : null, m.audio_channels || null].filter(Boolean);
  add("audio", audio.join(", "));
  add("bitrate", m.bitrate_kbps ? `${m.bitrate_kbps} kb/s` : null);
  add("indexState", m.index_status ?? null);
  return rows;
}

// What the last full index skipped (a step whose model is not installed)
// or found not to apply (the audio steps of a file without sound), from the
// record's "index_step_notes"; the messages are the index's own, in the
// language it ran in. Why a stopped index stopped comes last.
export type IndexNote = { step: string; state: "skipped" | "not_applicable" | "stopped"; modelFile: string | null; message: string };

export function indexNotes(asset: IndexedMediaAsset): IndexNote[] {
  const m = asset.metadata ?? {};
  const out: IndexNote[] = [];
  try {
    const parsed: unknown = m.index_step_notes ? JSON.parse(m.index_step_notes) : [];
    if (Array.isArray(parsed)) {
      for (const n of parsed) {
        if (n && typeof n.step === "string" && typeof n.message === "string") {
          out.push({ step: n.step, state: n.state === "not_applicable" ? "not_applicable" : "skipped", modelFile: typeof n.modelFile === "string" ? n.modelFile : null, message: n.message });
        }
      }
    }
  } catch {
    // A note that does not read is left out.
  }
  if (m.index_error) out.push({ step: "index", state: "stopped", modelFile: null, message: m.index_error });
  return out;
}

// The strip as an SVG path: one vertical bar per column, `width` columns of
// the peaks (each column the largest peak it covers), centred on the middle
// line of a strip `height` high, scaled so that the loudest peak fills it.
export function waveformPath(peaks: number[], width: number, height: number): string {
  if (!peaks.length || width <= 0) return "";
  const mid = height / 2;
  let top = 0;
  for (const p of peaks) top = Math.max(top, Math.abs(p));
  const scale = top > 0 ? 1 / top : 0;
  const parts: string[] = [];
  for (let x = 0; x < width; x++) {
    const from = Math.floor((x * peaks.length) / width);
    const to = Math.max(from + 1, Math.floor(((x + 1) * peaks.length) / width));
    let peak = 0;
    for (let i = from; i < to && i < peaks.length; i++) peak = Math.max(peak, Math.abs(peaks[i]) * scale);
    const half = Math.max(0.5, Math.min(1, peak) * mid);
    parts.push(`M${x + 0.5} ${(mid - half).toFixed(1)}V${(mid + half).toFixed(1)}`);
  }
  return parts.join("");
}
