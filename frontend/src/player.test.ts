import { describe, expect, it } from "vitest";
import { clock, hasPicture, marginsFor, rangeOf, sameBox, shuttleStep } from "./player";

describe("player view logic", () => {
  it("turns the slot's box into margins of the window", () => {
    const cases: [Parameters<typeof marginsFor>, ReturnType<typeof marginsFor>][] = [
      [[{ left: 100, top: 120, width: 800, height: 480 }, 1000, 600], { left: 0.1, right: 0.1, top: 0.2, bottom: 0 }],
      [[{ left: 0, top: 0, width: 1000, height: 600 }, 1000, 600], { left: 0, right: 0, top: 0, bottom: 0 }],
      // Scrolled partly out of the window: cut at its edges.
      [[{ left: -50, top: -100, width: 400, height: 300 }, 1000, 600], { left: 0, right: 0.65, top: 0, bottom: 1 - 200 / 600 }],
      [[{ left: 10, top: 10, width: 10, height: 10 }, 0, 0], { left: 0, right: 1, top: 0, bottom: 1 }],
      // No box (hidden, or an error shown in it): no picture at all.
      [[{ left: 300, top: 200, width: 0, height: 0 }, 1000, 600], { left: 0, right: 1, top: 0, bottom: 1 }],
    ];
    for (const [args, want] of cases) {
      const got = marginsFor(...args);
      for (const k of ["left", "right", "top", "bottom"] as const) expect(got[k]).toBeCloseTo(want[k]!, 9);
    }
  });

  it.each([
    ["L while paused plays", 1, false, 1, 10, { play: true }],
    ["L while playing goes faster", 1, true, 1, 10, { rate: 1.25 }],
    ["L at the fastest speed stays", 1, true, 2, 10, {}],
    ["J while playing fast goes slower", -1, true, 2, 10, { rate: 1.5 }],
    ["J while playing at normal speed goes back", -1, true, 1, 10, { seek: 5 }],
    ["J while paused goes back, not below the start", -1, false, 1, 3, { seek: 0 }],
    ["J while playing slowly goes back", -1, true, 0.5, 8, { seek: 3 }],
  ])("shuttle: %s", (_name, direction, playing, rate, at, want) => {
    expect(shuttleStep(direction as -1 | 1, playing as boolean, rate as number, at as number)).toEqual(want);
  });

  it("plays a range from its start to its end", () => {
    expect(rangeOf(1500, 2750)).toEqual({ start: 1.5, end: 2.75 });
    expect(rangeOf(2000, 2000)).toBeNull();
    expect(rangeOf(-10, 500)).toEqual({ start: 0, end: 0.5 });
  });

  it("moves the picture only when its box moved by a pixel", () => {
    const b = { left: 10, top: 20, width: 300, height: 200 };
    expect(sameBox(null, b)).toBe(false);
    expect(sameBox({ ...b, top: 20.3 }, b)).toBe(true);
    expect(sameBox({ ...b, top: 21 }, b)).toBe(false);
    expect(sameBox({ ...b, width: 299 }, b)).toBe(false);
  });

  it("knows the files with a picture", () => {
    expect(["a.mp4", "B.MOV", "c.mkv"].map(hasPicture)).toEqual([true, true, true]);
    expect(["a.wav", "b.mp3", "mp4", "notes.txt"].map(hasPicture)).toEqual([false, false, false, false]);
  });

  it("shows times as minutes and seconds", () => {
    expect(clock(0)).toBe("0:00.0");
    expect(clock(NaN)).toBe("0:00.0");
    expect(clock(61.25)).toBe("1:01.2");
    expect(clock(3725.5)).toBe("1:02:05.5");
  });
});
