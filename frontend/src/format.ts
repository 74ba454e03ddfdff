export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// "m:ss.t" (or "h:mm:ss.t") for a time in milliseconds.
export function formatMs(ms: number): string {
  const total = Math.max(0, Math.round(ms / 100)) / 10;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = (total % 60).toFixed(1).padStart(4, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export function formatDate(ms: number | null | undefined, lang: string): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "";
  return new Date(ms).toLocaleString(lang === "zh" ? "zh-CN" : "en-GB");
}

// A progress figure (0..1 or 0..100) as a whole percentage.
export function percent(progress: number | null | undefined): number | null {
  if (progress === null || progress === undefined || !Number.isFinite(progress)) return null;
  const p = progress <= 1 ? progress * 100 : progress;
  return Math.max(0, Math.min(100, Math.round(p)));
}

// The key names an accelerator text ("CommandOrControl+Shift+.") stands for
// on this desktop: on Linux and Windows "Command" is the Super key, on macOS
// "Control" is ⌃ and "CommandOrControl" is ⌘.
export function displayAccelerator(accelerator: string, platform: string): string {
  const mac = /mac/i.test(platform);
  const names: Record<string, string> = mac
    ? { command: "⌘", cmd: "⌘", commandorcontrol: "⌘", cmdorctrl: "⌘", commandorctrl: "⌘", cmdorcontrol: "⌘", super: "⌘", meta: "⌘", control: "⌃", ctrl: "⌃", alt: "⌥", option: "⌥", shift: "⇧" }
    : { command: "Super", cmd: "Super", super: "Super", meta: "Super", commandorcontrol: "Ctrl", cmdorctrl: "Ctrl", commandorctrl: "Ctrl", cmdorcontrol: "Ctrl", control: "Ctrl", ctrl: "Ctrl", alt: "Alt", option: "Alt", altgr: "AltGr", shift: "Shift" };
  return accelerator
    .split("+")
    .map((part, i, all) => (i < all.length - 1 || part.length > 1 ? names[part.toLowerCase()] ?? part : part))
    .join(mac ? "" : "+");
}

// A media duration in milliseconds as "h:mm:ss" or "m:ss".
export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "";
  const total = Math.round(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}
