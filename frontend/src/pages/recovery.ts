// The editor's emergency copy: saved as the history of the open transcript
// changes (one save at a time, the newest waiting), and offered at the next
// start when the last window went away with edits in its history. Old copies
// are pruned before the offer.
import { errorText } from "../client";
import { formatDate } from "../format";
import { language, t } from "../i18n/texts";
import { isMissingFile, sessionFile, sessionRecord, sessionToOffer, type EditorSession } from "../recovery";
import { ask } from "../view";
import type { Page } from "./common";

export interface EditorRecovery {
  // The session as it stands now (null: nothing to keep).
  keep(session: EditorSession | null): void;
  // Offers the copy of the last session, if it holds edits; `restore` puts it
  // back and says whether the transcript was still the one it was made for.
  offer(restore: (session: EditorSession) => Promise<boolean>): Promise<void>;
}

export function editorRecovery(page: Page): EditorRecovery {
  const c = page.client;
  let saving = false;
  let next: EditorSession | null | undefined; // undefined: nothing waiting

  async function flush(): Promise<void> {
    if (saving) return;
    saving = true;
    try {
      while (next !== undefined) {
        const session = next;
        next = undefined;
        await c.invoke("save_emergency_data", { filename: sessionFile, data: sessionRecord(session) as never }).catch((e) => {
          page.status.show(t("recovery.saveFailed", { error: errorText(e) }), "error");
        });
      }
    } finally {
      saving = false;
    }
  }

  function keep(session: EditorSession | null): void {
    next = session;
    void flush();
  }

  async function offer(restore: (session: EditorSession) => Promise<boolean>): Promise<void> {
    await c.invoke("cleanup_old_recovery_files").catch(() => 0);
    let value: unknown;
    try {
      value = await c.invoke("load_emergency_data", { filename: sessionFile });
    } catch (e) {
      if (!isMissingFile(e)) page.status.show(t("recovery.loadFailed", { error: errorText(e) }), "error");
      return;
    }
    const session = sessionToOffer(value);
    if (!session) return;
    const count = session.stacks.undo.length;
    const question = t("recovery.offer", { file: session.relativePath, count, when: formatDate(session.savedAt, language()) });
    const yes = await ask(question, { ok: t("recovery.restore"), cancel: t("recovery.discard") });
    if (yes === null) {
      keep(null);
      page.status.show(t("recovery.discarded"));
      return;
    }
    if (await restore(session)) {
      page.status.show(t("recovery.restored", { count }));
    } else {
      keep(null);
      page.status.show(t("recovery.stale", { file: session.relativePath }), "error");
    }
  }

  return { keep, offer };
}
