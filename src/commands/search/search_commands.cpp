/*
 * Searches a workspace's subtitles by words and, when the model files are found, by vector
 * distance and with a reranker. The query is embedded on a blocking worker while the word matches
 * are read; the hits of both are then joined, ranked, filtered and cut to the limit. With a
 * reranker, a preliminary list is emitted as an event before the slower rescoring starts. Ranking
 * rules live in `search_ranking` and database access in `subtitle_search`; this code orders the
 * steps and narrows the values for the front end. A second command lists the values the search can
 * filter by.
 */
#include "commands/search/search_commands.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "bindings/registry.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/embed/search_models.hpp"
#include "core/embed/search_ranking.hpp"
#include "core/embed/search_subtitle.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::search {

namespace ss = brelvo::models::subtitle_search;

// The names given here are the values the front end sees for the four kinds that `kind_of` can
// choose, so a new kind has to be added in both places.
types::TypeDescription describe_subtitle_search_kind(types::NamedTypeCollection& c) {
  return types::EnumDescriber<SubtitleSearchKind>(c, types::Representation{})
      .variant("words", "The full-text word matches alone: no search model file was found.")
      .variant("words_reranked", "The word matches, rescored by the reranker.")
      .variant("words_and_meaning", "The word matches and the nearest subtitle vectors.")
      .variant("words_and_meaning_reranked", "The word matches and the nearest vectors, rescored by the reranker.")
      .done();
}

namespace {

constexpr log::Target kSearchCommandsLog{"brelvo::commands::search"};

// Turns NaN and the infinities into none. NaN is the mark for "no score" in this code, and JSON
// has no number for it.
std::optional<float> finite(float f) {
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// Narrows a 64-bit database value without wrapping: 2147483647 passes, 2147483648 gives none.
std::optional<std::int32_t> fit_i32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

// Waits for the job and returns its result, errors included, unchanged. `get` rethrows what the
// job threw, and a standard exception becomes an error whose text fills the single `{}` of the
// template. The future is spent afterwards, so a job can be joined only once.
template <class T>
Result<T> join_blocking(std::future<Result<T>>& job, std::string_view failure_template) {
  try {
    return job.get();
  } catch (const std::exception& e) {
    return err(search_error(fmt::format(fmt::runtime(failure_template), e.what())));
  }
}

// Runs `f` on a blocking worker and holds the calling thread until it is done. `f` must return a
// `Result`, because `join_blocking` takes its value type from there.
template <class F>
auto run_blocking(F f, std::string_view failure_template) -> decltype(f()) {
  auto job = runtime().spawn_blocking_future(std::move(f));
  return join_blocking(job, failure_template);
}

// Chooses by which models were found, not by what they contributed: a search with an embedder but
// no close vector is still reported as words and meaning.
SubtitleSearchKind kind_of(bool meaning, bool reranked) {
  if (meaning) return reranked ? SubtitleSearchKind::kWordsAndMeaningReranked : SubtitleSearchKind::kWordsAndMeaning;
  return reranked ? SubtitleSearchKind::kWordsReranked : SubtitleSearchKind::kWords;
}

// The word matches, the neighbours (when there is a query vector) and the
// candidate rows of both, on the workspace's kept connection.
struct Found {
  // Segment ids of the full-text matches.
  std::vector<std::int64_t> words;
  // Stays empty when no query vector is computed.
  std::vector<ss::NearestSegment> neighbours;
  std::vector<ss::SubtitleSearchCandidate> candidates;
  vec_db::ModelCounts models;  // of the stored vectors, against the query's model
};

// The query's vector and the model it records.
struct QueryVector {
  // Its length goes into `model` as the dimension.
  std::vector<float> vector;
  vec_db::VectorModel model;
};

// `embedding`, when there is one, is the query's vector being computed on a
// blocking worker: the word matches are found meanwhile.
Result<Found> find_hits(const workspace::ActiveWorkspace& ws, const std::string& query,
                        std::optional<std::future<Result<QueryVector>>>& embedding,
                        const ss::SubtitleSearchFilters& filters) {
  Found f;
  auto conn = ss::lease_search_connection(ws.content_db, ws.vector_db);
  // Returning here or after the word search leaves the embedding future unread; the caller waits
  // for it.
  if (!conn) return err(search_error(conn.error()));
  auto words = ss::best_word_matches(**conn, ws.record.id, query, filters, kMaxWordMatches);
  if (!words) return err(search_error(words.error()));
  f.words = std::move(*words);
  if (embedding) {
    // The first point that waits for the embedding, placed after the word search so that the two
    // overlap. An embedding failure ends the whole search instead of falling back to the words
    // alone.
    BRELVO_TRY(QueryVector vector, join_blocking(*embedding, "query vectorization task failed: {}"));
    auto nearest = ss::nearest_segments(**conn, ws.record.id, vector.vector, vector.model, filters, kMaxNeighbours);
    if (!nearest) return err(search_error(nearest.error()));
    f.neighbours = std::move(nearest->hits);
    f.models = nearest->models;
  }
  std::vector<std::int64_t> ids;
  ids.reserve(f.neighbours.size() + f.words.size());
  for (const auto& n : f.neighbours) ids.push_back(n.segment_id);
  ids.insert(ids.end(), f.words.begin(), f.words.end());
  // A segment can be both a neighbour and a word match, so the ids are sorted and made unique
  // before the rows are loaded: neighbours 7, 3 and words 3, 9 become 3, 7, 9. The rank order is
  // lost only in this list; `neighbours` and `words` keep theirs for the later join.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The filters are passed again with the ids, as they were to both searches.
  auto candidates = ss::load_candidates_by_id(**conn, ws.record.id, ids, filters);
  if (!candidates) return err(search_error(candidates.error()));
  f.candidates = std::move(*candidates);
  return f;
}

}  // namespace

namespace {

// The results of the hits that fit the front end's 32-bit fields, with
// their scores (NaN: none), copied from the hits or moved out of them.
std::vector<WorkspaceSubtitleSearchResult> results_of(std::vector<SubtitleSearchHit>& hits,
                                                      const std::vector<float>& scores, bool copy) {
  std::vector<WorkspaceSubtitleSearchResult> results;
  results.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto& c = hits[i].candidate;
    auto segment_id = fit_i32(c.segment_id);
    auto media_file_id = fit_i32(c.media_file_id);
    auto start_ms = fit_i32(c.start_ms);
    auto end_ms = fit_i32(c.end_ms);
    // One value out of range drops the whole hit, so the results can be fewer than the hits.
    if (!segment_id || !media_file_id || !start_ms || !end_ms) continue;
    // The conditional yields a new value in both cases, copied or moved from `v`. After a run with
    // `copy` false the texts in `hits` are spent, though the number of hits is unchanged.
    auto take = [copy](auto& v) { return copy ? v : std::move(v); };
    WorkspaceSubtitleSearchResult r;
    r.segment_id = *segment_id;
    r.media_file_id = *media_file_id;
    r.relative_path = take(c.relative_path);
    r.file_name = take(c.file_name);
    r.start_ms = *start_ms;
    r.end_ms = *end_ms;
    r.text = take(c.text);
    // Unlike the ids above, a speaker id that does not fit only leaves this field empty and keeps
    // the result.
    if (c.speaker_id) r.speaker_id = fit_i32(*c.speaker_id);
    r.speaker_name = take(c.speaker_name);
    r.emotions = take(c.emotions);
    for (auto& e : c.audio_events) r.audio_events.push_back({take(e.id), take(e.label)});
    r.vector_distance = finite(hits[i].distance);
    // `scores` runs parallel to `hits` and must be at least as long.
    r.rerank_score = finite(scores[i]);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

// Trims a filter and treats a blank one as not set, so "  " does not restrict the search to rows
// with an empty value, and " joy " filters by "joy".
std::optional<std::string> normalized_filter(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed(text::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string search_error(std::string_view message) { return search_subtitle::search_error(message); }

namespace {

// Keeps the order of `results`, so the indexes and flags that the ranking functions return apply
// directly to that vector.
std::vector<search_ranking::RankedText> ranked_texts(const std::vector<WorkspaceSubtitleSearchResult>& results) {
  std::vector<search_ranking::RankedText> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back({r.text, r.rerank_score, r.vector_distance});
  return out;
}

}  // namespace

void sort_subtitle_results(std::vector<WorkspaceSubtitleSearchResult>& results, std::string_view query) {
  // The order is a list of indexes, worked out before anything is moved: 2, 0, 1 puts the third
  // result first. Each index must occur once, since its result is moved from.
  const std::vector<std::size_t> order = search_ranking::ranked_order(ranked_texts(results), query);
  std::vector<WorkspaceSubtitleSearchResult> moved;
  moved.reserve(results.size());
  for (std::size_t i : order) moved.push_back(std::move(results[i]));
  results = std::move(moved);
}

void retain_relevant_subtitle_results(std::vector<WorkspaceSubtitleSearchResult>& results, std::string_view query) {
  // One flag per result, in the same order; the kept results stay in their relative order, so a
  // sorted list remains sorted.
  const std::vector<bool> keep = search_ranking::relevant_results(ranked_texts(results), query);
  std::vector<WorkspaceSubtitleSearchResult> kept;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(results[i]));
  }
  results = std::move(kept);
}

Result<WorkspaceSubtitleSearchResponse> search_workspace_subtitles(const workspace::ViewContext& ctx,
                                                                   const WorkspaceSubtitleSearchRequest& request) {
  // Passes the model folder on to the worker's model resolution ahead of the two model lookups
  // below, so that they follow any change of folder.
  brelvo::workspace::synchronize_local_model_directory(
      ctx.app, [](const std::optional<std::filesystem::path>& dir) { worker::set_runtime_model_directory(dir); });
  // What joins the word search: the models whose files the model search
  // finds.
  std::optional<std::filesystem::path> embedder;
  if (auto found = subtitle_to_vec::resolve_subtitle_embedding_model_path(&ctx.app)) embedder = *found;
  const std::optional<std::filesystem::path> reranker = search_subtitle::find_reranker_model(&ctx.app);
  WorkspaceSubtitleSearchResponse response;
  // Set before the first return, so even the answer to an empty query names the kind of search
  // available.
  response.search_kind = kind_of(embedder.has_value(), reranker.has_value());

  const std::string query(text::trim(request.query));
  // A blank query is an empty answer, not an error, and it returns before the limit is checked or
  // the workspace is loaded.
  if (query.empty()) return response;
  const std::uint32_t limit = request.limit.value_or(kDefaultLimit);
  // A missing limit takes the default, but an explicit 0 is refused, as is a value above the
  // maximum.
  if (limit < 1 || limit > kMaxLimit) return err(search_error("invalid result limit"));
  BRELVO_TRY(workspace::ActiveWorkspace ws, workspace::load_active_workspace(ctx, request.workspace_id));
  // Reached only once the workspace has loaded, so an unknown id does not get this far.
  search_models::hold_for_workspace(request.workspace_id);

  ss::SubtitleSearchFilters filters;
  if (request.speaker_id) filters.speaker_id = *request.speaker_id;
  filters.emotion = normalized_filter(request.emotion);
  filters.audio_event_id = normalized_filter(request.audio_event_id);
  filters.only_highlights = request.only_highlights;

  std::optional<std::future<Result<QueryVector>>> embedding;
  if (embedder) {
    // The model path and the query are captured by value, so the job does not depend on this
    // function's locals.
    embedding.emplace(runtime().spawn_blocking_future([model = *embedder, query]() -> Result<QueryVector> {
      BRELVO_TRY(std::vector<float> vector, search_models::embed_query(model, query));
      // Read before the move below: the braces evaluate from left to right, so the size taken
      // after the move would be that of a moved-from vector.
      const std::size_t dimension = vector.size();
      return QueryVector{std::move(vector), subtitle_to_vec::subtitle_vector_model(model, dimension)};
    }));
  }
  Result<Found> searched = find_hits(ws, query, embedding, filters);
  // A search that failed before it needed the vector leaves no embedding of
  // its own running behind it.
  if (embedding && embedding->valid()) embedding->wait();
  BRELVO_TRY(Found found, std::move(searched));
  // These names refer into `found`; `candidates` is moved away below, while the other lists are
  // still read for the log line.
  auto& [words, neighbours, candidates, stored_models] = found;
  // The notice is set when stored vectors of other models were counted, and it names the query's
  // model. It stays in the response even if there are no hits.
  if (stored_models.others > 0 && embedder) {
    response.other_model = locales::message_with_args(
        "subtitle_search.notice.other_model",
        {{"model", subtitle_to_vec::subtitle_vector_model(*embedder, subtitle_to_vec::kQueryVectorLength).name}});
  }

  // Must run before the join, which takes `candidates` over.
  const auto nearest = search_ranking::ordered_neighbours(candidates, neighbours);
  std::vector<SubtitleSearchHit> hits = join_subtitle_hits(std::move(candidates), nearest, words);
  if (hits.empty()) return response;

  // NaN means not rescored; without a reranker these values stay and every `rerank_score` is none.
  std::vector<float> scores(hits.size(), std::numeric_limits<float>::quiet_NaN());
  if (reranker) {
    // The order of the words and vectors goes to the page before the
    // reranker runs; the answer is the reranked order.
    WorkspaceSubtitleSearchPreliminaryEvent preliminary{request.workspace_id, query, response.search_kind,
                                                        results_of(hits, scores, true)};
    sort_subtitle_results(preliminary.results, query);
    // The preliminary list is sorted and cut but does not pass the relevance filter, so it can
    // hold results that the final answer leaves out.
    if (preliminary.results.size() > limit) preliminary.results.resize(limit);
    ctx.app.emit_record(kSubtitleSearchPreliminaryEvent, preliminary);
    std::vector<std::string> documents;
    documents.reserve(hits.size());
    // One document per hit in the same order, so that score i belongs to hit i.
    for (const auto& h : hits) documents.push_back(h.candidate.text);
    BRELVO_TRY(scores, run_blocking(
                           [model = *reranker, query, documents]() {
                             return search_models::rerank(model, query, documents);
                           },
                           "reranking task failed: {}"));
    // `results_of` reads `scores[i]` for each hit, so a shorter list would be read past its end.
    if (scores.size() != hits.size()) {
      return err(search_error("the reranker returned a score count that does not match"));
    }
  }

  auto& results = response.results;
  // The last use of the hit texts, so they are moved instead of copied.
  results = results_of(hits, scores, false);
  sort_subtitle_results(results, query);
  retain_relevant_subtitle_results(results, query);
  // The cut comes after the filter, so dropped results take no places: with a limit of 20, 30
  // results of which 25 are kept give 20, not fewer.
  if (results.size() > limit) results.resize(limit);
  kSearchCommandsLog.debug("Subtitle search: workspace_id={}, hits={}, word_matches={}, neighbours={}, results={}",
                           request.workspace_id, hits.size(), words.size(), neighbours.size(), results.size());
  return response;
}

Result<WorkspaceSubtitleSearchFacets> get_workspace_subtitle_search_facets(const workspace::ViewContext& ctx,
                                                                           std::int32_t workspace_id) {
  BRELVO_TRY(workspace::ActiveWorkspace ws, workspace::load_active_workspace(ctx, workspace_id));
  auto loaded = ss::load_subtitle_search_facets(ws.content_db, ws.record.id);
  if (!loaded) return err(search_error(loaded.error()));
  WorkspaceSubtitleSearchFacets facets;
  for (auto& [id, name] : loaded->speakers) {
    // A speaker whose id does not fit 32 bits is left out, since the search request could not name
    // it.
    if (auto narrow = fit_i32(id)) facets.speakers.push_back({*narrow, std::move(name)});
  }
  // The emotion code serves as both value and label.
  for (const auto& code : loaded->emotions) facets.emotions.push_back({code, code});
  for (auto& [id, label] : loaded->audio_events) facets.audio_events.push_back({std::move(id), std::move(label)});
  return facets;
}

void register_search_commands(bindings::Registry& registry) {
  using Cx = const bindings::CommandContext&;
  // Builds a fresh view context for each call; both handlers capture this small lambda by value,
  // so they stay valid after registration returns.
  auto view_context = [](Cx cx) {
    return workspace::ViewContext{cx.app(), db::workspace_database_path(), nullptr};
  };
  // Searches the subtitles of a workspace by their words, and by meaning and with the reranker when those model
  // files are present, filtered by speaker, emotion, sound event and selected highlights; subtitles containing the
  // query come first. The answer names the kind of search that ran.
  registry.add(
      "search_workspace_subtitles",
      [view_context](Cx cx, WorkspaceSubtitleSearchRequest request) {
        return search_workspace_subtitles(view_context(cx), request);
      });
  // Lists the speakers, emotions and sound events the workspace subtitle search can filter by.
  registry.add(
      "get_workspace_subtitle_search_facets",
      [view_context](Cx cx, std::int32_t workspace_id) {
        return get_workspace_subtitle_search_facets(view_context(cx), workspace_id);
      });
}

}  // namespace brelvo::commands::search
