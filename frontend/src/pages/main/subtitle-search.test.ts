// The workspace's subtitle search: the filters, the hits, the file facet,
// the first order and the reranked one, and the answers that find nothing.
import { describe, expect, it } from "vitest";
import type { StoredTranscriptRecord } from "../../generated/bindings";
import { FakeBridge, settle } from "../../test/fake-bridge";
import { button, file, key, openPage, pageHooks, prefs, ws } from "../../test/pages";

pageHooks();

describe("subtitle search", () => {
  const hit = { segmentId: 2, mediaFileId: 1, relativePath: "a.mp4", fileName: "a.mp4", startMs: 3000, endMs: 3400, text: "again and again", speakerId: 7, speakerName: "Ann", emotions: [], audioEvents: [], vectorDistance: 0.2, rerankScore: 1.5 };
  const transcript = (): StoredTranscriptRecord => ({
    transcriptId: 1, mediaFileId: 1, language: "en", status: "completed", plainText: "", speakers: [], updatedAt: 0,
    segments: [1, 2].map((id) => ({ id, segmentIndex: id, speakerId: null, speakerName: null, startMs: id * 1000, endMs: id * 1000 + 400, text: `s${id}`, deletedRanges: [], highlightedRanges: [], words: [] })),
  });

  const answer = (results: unknown[], searchKind = "words_and_meaning_reranked") => ({ searchKind, results });
  async function searchPage(lang = "en", search: (a: Record<string, unknown>) => unknown = () => answer([hit])) {
    const b = new FakeBridge({
      load_preferences: () => prefs(lang),
      list_workspaces: () => [ws],
      list_workspace_tree: () => ({ rootName: "interviews", rootPath: ws.localPath, generatedAt: 0, nodes: [file("a.mp4"), file("b.wav")] }),
      list_task_executions: () => [],
      get_app_version: () => "2.7.1",
      get_default_quick_pane_shortcut: () => "Command+Shift+.",
      get_workspace_media_index_asset: () => null,
      get_media_transcript: () => transcript(),
      get_transcript_deleted_gap_keys: () => [],
      get_workspace_subtitle_search_facets: () => ({
        speakers: [{ id: 7, label: "Ann" }],
        emotions: [{ value: "happy", label: "Happy" }],
        audioEvents: [{ value: "laughter", label: "Laughter" }],
      }),
      search_workspace_subtitles: search,
    });
    const root = await openPage("./main", b);
    root.querySelector<HTMLButtonElement>("#subtitle-search")!.click();
    await settle();
    return { b, root };
  }
  const options = (root: HTMLElement, id: string) => [...root.querySelectorAll<HTMLOptionElement>(`#${id} option`)].map((o) => [o.value, o.textContent]);

  it("fills the filters from the facets and sends the chosen filters with their types", async () => {
    const { b, root } = await searchPage();
    expect(b.named("get_workspace_subtitle_search_facets")[0].args).toEqual({ workspaceId: 4 });
    expect(options(root, "subtitle-speaker")).toEqual([["", "Any"], ["7", "Ann"]]);
    expect(options(root, "subtitle-emotion")).toEqual([["", "Any"], ["happy", "Happy"]]);
    expect(options(root, "subtitle-event")).toEqual([["", "Any"], ["laughter", "Laughter"]]);
    const query = root.querySelector<HTMLInputElement>("#subtitle-query")!;
    query.value = "  again ";
    button(root, "Search").click();
    await settle();
    expect(b.named("search_workspace_subtitles")[0].args).toEqual({
      request: { workspaceId: 4, query: "again", speakerId: null, emotion: null, audioEventId: null, onlyHighlights: false, limit: null },
    });
    root.querySelector<HTMLSelectElement>("#subtitle-speaker")!.value = "7";
    root.querySelector<HTMLSelectElement>("#subtitle-emotion")!.value = "happy";
    root.querySelector<HTMLSelectElement>("#subtitle-event")!.value = "laughter";
    root.querySelector<HTMLInputElement>("#subtitle-highlights")!.checked = true;
    key(query, "Enter");
    await settle();
    expect(b.named("search_workspace_subtitles")[1].args).toEqual({
      request: { workspaceId: 4, query: "again", speakerId: 7, emotion: "happy", audioEventId: "laughter", onlyHighlights: true, limit: null },
    });
    // A blank query sends nothing.
    query.value = "  ";
    key(query, "Enter");
    await settle();
    expect(b.named("search_workspace_subtitles")).toHaveLength(2);
  });

  it("lists the hits and opens the file's transcript at the hit", async () => {
    const { b, root } = await searchPage();
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    button(root, "Search").click();
    await settle();
    const row = root.querySelector<HTMLElement>("#subtitle-hits .subtitle-hit")!;
    expect([".hit-text", ".hit-file", ".hit-time"].map((c) => row.querySelector(c)!.textContent)).toEqual(["again and again", "a.mp4", "0:03.0 – 0:03.4"]);
    row.click();
    await settle();
    expect(b.named("get_media_transcript").at(-1)!.args).toEqual({ workspaceId: 4, mediaFilePath: "/media/interviews/a.mp4" });
    expect(root.querySelector("#details-name")!.textContent).toBe("a.mp4");
    expect([...root.querySelectorAll(".segment.current")].map((s) => (s as HTMLElement).dataset.segment)).toEqual(["2"]);
  });

  it("narrows the hits to one file with the file facet", async () => {
    const other = { ...hit, segmentId: 9, relativePath: "b.wav", fileName: "b.wav", text: "again later" };
    const { b, root } = await searchPage("en", () => answer([hit, other]));
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    button(root, "Search").click();
    await settle();
    expect(options(root, "subtitle-file")).toEqual([["", "Any"], ["a.mp4", "a.mp4"], ["b.wav", "b.wav"]]);
    const file = root.querySelector<HTMLSelectElement>("#subtitle-file")!;
    file.value = "b.wav";
    file.dispatchEvent(new Event("change"));
    await settle();
    expect([...root.querySelectorAll("#subtitle-hits .hit-text")].map((e) => e.textContent)).toEqual(["again later"]);
    expect(b.named("search_workspace_subtitles")).toHaveLength(1);
  });

  it("shows the word-and-vector order at once and the reranked order when it is ready", async () => {
    const first = { ...hit, segmentId: 5, text: "again at first", rerankScore: null };
    const reranked = { ...hit, segmentId: 6, text: "again, reranked" };
    let answerNow: (v: unknown) => void = () => {};
    let fire: () => void = () => {};
    const { b, root } = await searchPage("en", (a) => {
      const request = a.request as { workspaceId: number; query: string };
      fire = () => {
        // Another search's order, then this one's.
        b.fire("workspace-subtitle-search-preliminary", { workspaceId: request.workspaceId, query: "other", searchKind: "words_and_meaning_reranked", results: [hit] });
        b.fire("workspace-subtitle-search-preliminary", { workspaceId: request.workspaceId, query: request.query, searchKind: "words_and_meaning_reranked", results: [first] });
      };
      return new Promise((resolve) => (answerNow = resolve));
    });
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    button(root, "Search").click();
    await settle();
    expect(root.querySelector("#subtitle-hits")).toBeNull();
    fire();
    await settle();
    const texts = () => [...root.querySelectorAll("#subtitle-hits .hit-text")].map((e) => e.textContent);
    expect(texts()).toEqual(["again at first"]);
    expect(root.querySelector("#subtitle-reranking")!.textContent).toBe("Found by words and meaning; the reranker is ordering them…");
    answerNow(answer([reranked]));
    await settle();
    expect(texts()).toEqual(["again, reranked"]);
    expect(root.querySelector("#subtitle-reranking")).toBeNull();
    expect(root.querySelector("#subtitle-search-kind")!.textContent).toBe("Searched by words and meaning, ranked by the reranker.");
    // A late first order of a search that already answered changes nothing.
    fire();
    await settle();
    expect(texts()).toEqual(["again, reranked"]);
  });

  it("says when nothing matched", async () => {
    const { root } = await searchPage("en", () => answer([]));
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "nothing";
    button(root, "Search").click();
    await settle();
    expect(root.querySelector("#no-subtitle-hits")!.textContent).toBe("No subtitle matches.");
  });

  it.each([
    ["en", "words", "Searched by words only: the search models are not installed."],
    ["en", "words_reranked", "Searched by words, ranked by the reranker."],
    ["en", "words_and_meaning", "Searched by words and meaning."],
    ["en", "words_and_meaning_reranked", "Searched by words and meaning, ranked by the reranker."],
    ["zh", "words", "仅按字词搜索：未安装搜索模型。"],
    ["zh", "words_and_meaning_reranked", "按字词和语义搜索，并由重排序模型排序。"],
  ])("says which kind of search answered (%s, %s)", async (lang, kind, shown) => {
    const { root } = await searchPage(lang, () => answer([hit], kind));
    expect(root.querySelector("#subtitle-search-kind")).toBeNull();
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    root.querySelector<HTMLButtonElement>("#subtitle-go")!.click();
    await settle();
    expect(root.querySelector("#subtitles-box #subtitle-search-kind")!.textContent).toBe(shown);
  });

  it.each([
    ["en", "Subtitle vectorization failed: model missing", "Subtitle vectorization failed: model missing"],
    ["zh", "Audio file does not exist: /media/interviews/b.wav", "音频文件不存在：/media/interviews/b.wav"],
  ])("shows a failed search's error in the region (%s)", async (lang, thrown, shown) => {
    const { root } = await searchPage(lang, () => {
      throw thrown;
    });
    root.querySelector<HTMLInputElement>("#subtitle-query")!.value = "again";
    root.querySelector<HTMLButtonElement>("#subtitle-go")!.click();
    await settle();
    expect(root.querySelector("#subtitles-box #subtitle-error")!.textContent).toBe(shown);
    expect(root.querySelector("#subtitle-hits")).toBeNull();
  });
});
