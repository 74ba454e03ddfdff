import { describe, expect, it } from "vitest";
import { defaultOutput, folderOf, isVideoPath, mediaExportRequest, shotsExportRequest, writtenFile, withExtension, frameOutput } from "./export";

describe("media export requests", () => {
  it("names the output beside the media", () => {
    expect(defaultOutput("/ws/clips/take 1.mp4", "kept", "mp4")).toBe("/ws/clips/take 1-cut.mp4");
    expect(defaultOutput("/ws/voice.wav", "whole", "mp3")).toBe("/ws/voice-export.mp3");
    expect(defaultOutput("/ws/a.b.mov", "shots", "mp4")).toBe("/ws/a.b-shots");
    expect(defaultOutput("/ws/.mov", "chosen", "wav")).toBe("/ws/.mov-cut.wav");
  });

  it("cuts the deleted ranges, keeps the chosen ones, or the whole file", () => {
    const deleted = [
      { startMs: 2000, endMs: 2500 },
      { startMs: 500, endMs: 1000 },
      { startMs: 900, endMs: 1200 },
    ];
    expect(mediaExportRequest("/ws/a.mp4", " /ws/a-cut.mp4 ", "kept", "mp4", deleted, 3000)).toEqual({
      mediaFilePath: "/ws/a.mp4",
      outputFilePath: "/ws/a-cut.mp4",
      mode: "delete",
      segments: [
        { start: "0.5", end: "1.2" },
        { start: "2", end: "2.5" },
      ],
      resolution: null,
      bitrate: null,
      format: "mp4",
    });
    expect(mediaExportRequest("/ws/a.mp4", "/o.wav", "chosen", "wav", [{ startMs: 100, endMs: 9000 }], 3000)?.segments).toEqual([{ start: "0.1", end: "3" }]);
    expect(mediaExportRequest("/ws/a.mp4", "/o.wav", "chosen", "wav", [], 3000)).toBeNull();
    // Nothing deleted: the whole file.
    expect(mediaExportRequest("/ws/a.mp4", "/o.mp4", "kept", "mp4", [], 3000)?.segments).toEqual([{ start: "0", end: "3" }]);
    expect(mediaExportRequest("/ws/a.mp4", "/o.mp4", "whole", "mp4", [], 0)).toBeNull();
  });

  it("sends the shots with the media's stem and reads the written file back", () => {
    const r = shotsExportRequest("/ws/Talk.mov", " /ws/Talk-shots ", true, [
      { shotIndex: 0, startMs: 0, endMs: 900 },
      { shotIndex: 1, startMs: 900, endMs: 900 },
    ]);
    expect(r).toEqual({ mediaFilePath: "/ws/Talk.mov", outputDirectory: "/ws/Talk-shots", fileName: "Talk", mergeShots: true, shots: [{ shotIndex: 0, startMs: 0, endMs: 900 }] });
    expect(writtenFile('{"format":"mp4","outputFilePath":"/ws/a-cut.mp4"}')).toBe("/ws/a-cut.mp4");
    expect(writtenFile('{"outputFilePaths":["/ws/s/T_1.mp4","/ws/s/T_2.mp4"]}')).toBe("/ws/s/T_1.mp4");
    expect(writtenFile("not json")).toBeNull();
    expect(writtenFile(null)).toBeNull();
    expect(isVideoPath("/ws/a.MOV")).toBe(true);
    expect(isVideoPath("/ws/a.wav")).toBe(false);
    expect(folderOf("/ws/clips/a.mp4")).toBe("/ws/clips");
  });

  it.each([
    ["a bare name gets the extension", "/ws/take two", "mp4", "/ws/take two.mp4"],
    ["a name with an extension keeps it", "/ws/take.mov", "mp4", "/ws/take.mov"],
    ["a dotted folder does not count", "/ws/v1.2/take", "wav", "/ws/v1.2/take.wav"],
    ["a hidden-looking name gets one", "/ws/.take", "mp3", "/ws/.take.mp3"],
  ])("%s", (_, path, ext, want) => {
    expect(withExtension(path, ext)).toBe(want);
  });

  it("names a frame's file beside the media by its time", () => {
    expect(frameOutput("/ws/clips/Take 1.mp4", 61.5)).toBe("/ws/clips/Take 1_00-01-01-500.png");
    expect(frameOutput("/ws/a.mov", 0)).toBe("/ws/a_00-00-00-000.png");
  });
});
