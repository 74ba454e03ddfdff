import { describe, expect, it } from "vitest";
import { displayAccelerator, formatDuration } from "./format";

describe("formats", () => {
  it.each([
    ["Command+Shift+.", "Linux x86_64", "Super+Shift+."],
    ["CommandOrControl+Shift+K", "Linux x86_64", "Ctrl+Shift+K"],
    ["Alt+Space", "Win32", "Alt+Space"],
    ["Command+Shift+.", "MacIntel", "⌘⇧."],
    ["CommandOrControl+Option+K", "MacIntel", "⌘⌥K"],
    ["Ctrl+Plus", "Linux", "Ctrl+Plus"],
  ])("the shortcut %s on %s reads %s", (accelerator, platform, want) => {
    expect(displayAccelerator(accelerator, platform)).toBe(want);
  });

  it.each([
    [3000, "0:03"],
    [59_600, "1:00"],
    [3_723_000, "1:02:03"],
    [null, ""],
  ])("the duration of %s ms reads %s", (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });
});
