// The main window's keys, in the order the help panel lists them; the key
// bar shows the first few of the place that has the focus.
import type { TextKey } from "./i18n/texts";

export interface KeyHelp {
  keys: string;
  action: TextKey;
}

export const fileKeys: KeyHelp[] = [
  { keys: "↑ ↓", action: "keys.files.move" },
  { keys: "Enter", action: "keys.files.open" },
  { keys: "F2", action: "keys.files.rename" },
  { keys: "Ctrl+M", action: "keys.files.moveTo" },
  { keys: "Delete", action: "keys.files.delete" },
  { keys: "Ctrl+F", action: "keys.files.search" },
];

export const editorKeys: KeyHelp[] = [
  { keys: "← →", action: "keys.editor.move" },
  { keys: "Shift+← →", action: "keys.editor.range" },
  { keys: "Space", action: "keys.editor.choose" },
  { keys: "Delete", action: "keys.editor.delete" },
  { keys: "R", action: "keys.editor.restore" },
  { keys: "S", action: "keys.editor.split" },
  { keys: "M", action: "keys.editor.merge" },
  { keys: "N", action: "keys.editor.speaker" },
  { keys: "Ctrl+Z", action: "keys.editor.undo" },
  { keys: "Ctrl+Shift+Z", action: "keys.editor.redo" },
  { keys: "F2", action: "keys.editor.correct" },
  { keys: "P", action: "keys.editor.playSegment" },
  { keys: "Alt+R", action: "keys.editor.smartRemoval" },
  { keys: "Esc", action: "keys.editor.back" },
];

export const windowKeys: KeyHelp[] = [
  { keys: "J", action: "keys.window.shuttleBack" },
  { keys: "K", action: "keys.window.play" },
  { keys: "L", action: "keys.window.shuttleForward" },
  { keys: "Ctrl+E", action: "keys.window.export" },
  { keys: "Ctrl+Shift+E", action: "keys.window.exportTimeline" },
  { keys: "Ctrl+Shift+X", action: "keys.window.clearTasks" },
  { keys: "Ctrl+,", action: "keys.window.settings" },
  { keys: "F1 / ?", action: "keys.window.help" },
];
