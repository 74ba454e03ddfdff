// The emergency copy of the editor's session: which transcript was open and
// its undo and redo stacks. The edits themselves are stored as they are
// made, but the history that takes them back lives in the window's session
// storage and dies with a killed window; the copy lets the next start offer
// it back. The copy is one recovery file, replaced on every change.
import type { Stacks } from "./history";

export const sessionFile = "editor-session";

export interface EditorSession {
  workspaceId: number;
  relativePath: string;
  mediaFilePath: string;
  stacks: Stacks;
  savedAt: number; // Unix milliseconds
}

// What the file holds: the session, or null once nothing is left to offer
// (restored, dismissed, or a window that closed normally).
export interface SessionRecord {
  version: 1;
  session: EditorSession | null;
}

export function sessionRecord(session: EditorSession | null): SessionRecord {
  return { version: 1, session };
}

const isEntry = (e: unknown): boolean => {
  const x = e as { label?: unknown; undo?: unknown; redo?: unknown } | null;
  return !!x && typeof x.label === "string" && Array.isArray(x.undo) && Array.isArray(x.redo);
};

// The session of a stored record when it has edits to offer; anything else
// (another version, a damaged or empty record) is nothing to offer.
export function sessionToOffer(value: unknown): EditorSession | null {
  const r = value as Partial<SessionRecord> | null;
  if (!r || typeof r !== "object" || r.version !== 1 || !r.session) return null;
  const s = r.session as Partial<EditorSession>;
  const st = s.stacks as Partial<Stacks> | undefined;
  if (
    !Number.isInteger(s.workspaceId) ||
    typeof s.relativePath !== "string" ||
    !s.relativePath ||
    typeof s.mediaFilePath !== "string" ||
    !s.mediaFilePath ||
    !st ||
    !Number.isInteger(st.transcriptId) ||
    !Array.isArray(st.undo) ||
    !Array.isArray(st.redo) ||
    !st.undo.every(isEntry) ||
    !st.redo.every(isEntry)
  ) {
    return null;
  }
  if (!st.undo.length && !st.redo.length) return null;
  return s as EditorSession;
}

// Whether a load failed only because there is no copy yet.
export function isMissingFile(e: unknown): boolean {
  const v = (e as { value?: unknown } | null)?.value ?? e;
  return !!v && typeof v === "object" && (v as { type?: unknown }).type === "FileNotFound";
}
