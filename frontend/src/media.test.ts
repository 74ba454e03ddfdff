import { describe, expect, it } from "vitest";
import { indexNotes, mediaRows, waveformPath } from "./media";

const base = { mediaFileId: 1, relativePath: "a", derivedAudioPath: null, peaksJsonPath: null };

describe("media details", () => {
  it("lists what the index found of a video, in order", () => {
    const rows = mediaRows({
      ...base,
      mediaType: "video",
      durationMs: 3000,
      metadata: { video_codec: "h264", audio_codec: "aac", width: "160", height: "120", frame_rate: "25.000", audio_sample_rate: "48000", audio_channels: "Stereo", bitrate_kbps: "97", index_status: "lightweight_completed" },
    });
    expect(rows).toEqual([
      { field: "duration", value: "0:03" },
      { field: "streams", value: "video + audio" },
      { field: "videoCodec", value: "h264" },
      { field: "audioCodec", value: "aac" },
      { field: "resolution", value: "160 × 120" },
      { field: "frameRate", value: "25 fps" },
      { field: "audio", value: "48000 Hz, Stereo" },
      { field: "bitrate", value: "97 kb/s" },
      { field: "indexState", value: "lightweight_completed" },
    ]);
  });

  it("leaves out what a sound file does not have and reads the duration from the metadata", () => {
    const rows = mediaRows({ ...base, mediaType: "audio", durationMs: null, metadata: { duration_ms: "61000", audio_codec: "pcm_s16le" } });
    expect(rows.map((r) => r.field)).toEqual(["duration", "streams", "audioCodec"]);
    expect(rows[0].value).toBe("1:01");
    expect(rows[1].value).toBe("audio");
  });

  it("reads what a full index skipped, what did not apply and why it stopped", () => {
    const notes = JSON.stringify([
      { step: "video_understanding", state: "skipped", modelFile: "LFM2.5-VL-3B-Q4_K_M.gguf", message: "Video understanding needs the model LFM2.5-VL-3B-Q4_K_M.gguf; it was skipped" },
      { step: "audio", state: "not_applicable", modelFile: null, message: "The file has no audio track: the audio steps do not apply" },
    ]);
    const asset = { ...base, mediaType: "video", durationMs: 1000, metadata: { index_status: "partially_completed", index_step_notes: notes, index_error: "Failed to vectorize video /a.mp4: broken" } };
    expect(indexNotes(asset)).toEqual([
      { step: "video_understanding", state: "skipped", modelFile: "LFM2.5-VL-3B-Q4_K_M.gguf", message: "Video understanding needs the model LFM2.5-VL-3B-Q4_K_M.gguf; it was skipped" },
      { step: "audio", state: "not_applicable", modelFile: null, message: "The file has no audio track: the audio steps do not apply" },
      { step: "index", state: "stopped", modelFile: null, message: "Failed to vectorize video /a.mp4: broken" },
    ]);
    expect(indexNotes({ ...asset, metadata: { index_step_notes: "not json" } })).toEqual([]);
    expect(indexNotes({ ...base, mediaType: "audio", durationMs: null, metadata: {} })).toEqual([]);
  });

  it("draws one bar per column, the loudest peak filling the strip", () => {
    const d = waveformPath([0, 0.25, 0.5, 0.25], 2, 10);
    expect(d).toBe("M0.5 2.5V7.5M1.5 0.0V10.0");
    expect(waveformPath([], 10, 10)).toBe("");
    // Silence still shows a hairline.
    expect(waveformPath([0, 0], 1, 10)).toBe("M0.5 4.5V5.5");
  });
});
