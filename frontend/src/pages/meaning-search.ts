// The transcript's search by meaning, beside the word search: the segments
// nearest to what the find field says, each a button that plays it. The
// stored vectors answer unless the session's splits and merges changed the
// texts; then the texts as they stand are embedded for this search alone.
import type { StoredTranscriptRecord } from "../generated/bindings";
import { t } from "../i18n/texts";
import { rankByMeaning, textsEdited, type MeaningHit } from "../meaning";
import type { Stacks } from "../history";
import { formatMs } from "../format";
import { h, mount } from "../view";
import type { Page } from "./common";

type Run = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export interface MeaningTarget {
  workspaceId: number;
  mediaFilePath: string;
  transcript: StoredTranscriptRecord;
  history: Stacks | null;
  query: string;
}

export const meaningLimit = 10;

export function meaningSearchBox(page: Page, run: Run, target: () => MeaningTarget | null, play: (startMs: number, endMs: number) => void) {
  const c = page.client;
  const el = h("div", { class: "meaning-search", id: "meaning-search" });
  let hits: { key: string; list: MeaningHit[] } | null = null;
  // Why the stored vectors gave no answer (made by another model), shown
  // where the hits would be.
  let refusal: { key: string; text: string } | null = null;
  let busy = false;
  const keyOf = (x: MeaningTarget) => `${x.workspaceId}\n${x.mediaFilePath}\n${x.transcript.transcriptId}\n${x.query.trim()}`;

  async function search(): Promise<void> {
    const x = target();
    if (!x || busy || !x.query.trim()) return;
    const key = keyOf(x);
    busy = true;
    render();
    refusal = null;
    try {
      const list = textsEdited(x.history) ? await fresh(x) : await stored(x, key);
      if (list) hits = { key, list };
    } finally {
      busy = false;
      render();
    }
  }

  async function stored(x: MeaningTarget, key: string): Promise<MeaningHit[] | undefined> {
    try {
      return await c.invoke("search_subtitle_segments_by_embedding", { workspaceId: x.workspaceId, mediaFilePath: x.mediaFilePath, query: x.query.trim(), limit: meaningLimit });
    } catch (e) {
      refusal = { key, text: e instanceof Error ? e.message : String(e) };
      return undefined;
    }
  }

  async function fresh(x: MeaningTarget): Promise<MeaningHit[] | undefined> {
    const segments = x.transcript.segments.filter((s) => s.text.trim());
    const r = await run(() => c.invoke("vectorize_subtitle_texts", { subtitleTexts: [x.query.trim(), ...segments.map((s) => s.text)] }));
    if (!r || r.embeddings.length !== segments.length + 1) return undefined;
    const [query, ...rest] = r.embeddings;
    return rankByMeaning(query.embedding, segments.map((s, i) => ({ id: s.id, text: s.text, embedding: rest[i].embedding })), meaningLimit);
  }

  function render(): void {
    const x = target();
    const shown = x && hits?.key === keyOf(x) ? hits.list : null;
    const refused = x && refusal?.key === keyOf(x) ? refusal.text : null;
    const byId = new Map((x?.transcript.segments ?? []).map((s) => [s.id, s]));
    mount(
      el,
      h("button", { id: "meaning-go", disabled: busy || !x?.query.trim(), title: t("main.meaning.hint"), on: { click: () => void search() } }, busy ? t("main.meaning.searching") : t("main.meaning.search")),
      shown
        ? shown.length
          ? h(
              "ol",
              { class: "meaning-hits", id: "meaning-hits" },
              shown.map((hit) => {
                const seg = byId.get(hit.segmentId);
                return seg
                  ? h("li", null, h("button", { class: "link meaning-hit", "data-segment-hit": seg.id, on: { click: () => play(seg.startMs, seg.endMs) } }, h("span", { class: "time" }, formatMs(seg.startMs)), " ", seg.text))
                  : null;
              }),
            )
          : h("p", { class: "muted", id: "meaning-none" }, t("main.meaning.none"))
        : refused
          ? h("p", { class: "error", id: "meaning-refused", role: "alert" }, refused)
          : null,
    );
  }

  render();
  return { el, render };
}
