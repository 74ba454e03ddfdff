// The two models of the workspace subtitle search, kept loaded between
// searches: the E5 text embedder of the queries and the cross-encoder
// reranker. Each is loaded on its first use, with the threads of
// `run_embed::search_thread_count()` (the physical cores of the process's
// affinity mask); each call runs on the count the times of its own calls
// choose at the load of the moment (`cpu::PassTimes` over
// `cpu::free_cores_now()`, the text's bytes its work), and each model is
// kept while the workspace that used it stays open; it is
// released when that workspace closes (`release_for_workspace`, or a search
// of another workspace) and loaded again when its model file changes (path,
// size, modification time or file identity differ from the loaded one).
//
// Releasing them also closes the search's kept database connection
// (`models::subtitle_search::close_search_connection`) and drops the
// vectors held in memory (`models::subtitle_embeddings::vector_memory`).
//
// The workspace's opening loads both, and the vectors, side by side
// (`preload`), and so does the adding of a model file while it is open
// (`preload_found`), so that its first search is as fast as the next ones.
//
// Each model serves one search at a time (a lock per model); a search of
// another workspace waits for the running one before it releases the models.
// Error texts: the embedder's are the catalogue's "Subtitle vectorization
// failed: {{error}}", the reranker's "Subtitle search failed: {{error}}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::search_models {

struct ModelState {
  bool loaded = false;
  int loads = 0;         // times loaded since the process started
  int threads = 0;       // of the loaded model
  int call_threads = 0;  // of its last call (0: none yet)
  int fastest = 0;       // the count its calls measured fastest now (0: none yet, or a fixed count)
  std::filesystem::path path;
};

struct SearchModelsState {
  ModelState embedder;
  ModelState reranker;
};

// Keeps the models for `workspace_id`; a different workspace releases
// the loaded ones first.
void hold_for_workspace(std::int32_t workspace_id);
// The workspace closed: its models are released (another's stay).
void release_for_workspace(std::int32_t workspace_id);
// Releases both models.
void release_all();
// Reads the workspace's subtitle vectors into memory and loads the models
// whose files are given for `workspace_id` now, the three side by side,
// the embedder then timed on a short call at the counts its calls may take
// (the reranker's count is settled by the searches' own calls), so that
// its first search finds them ready, and a search that comes sooner waits
// only for what it needs that is still loading; nothing when another
// workspace holds the models by then.
// Blocking: callers run it on a worker. What does not load is left for the
// search to report.
void preload(std::int32_t workspace_id, const std::filesystem::path& vector_database,
             const std::optional<std::filesystem::path>& embedder,
             const std::optional<std::filesystem::path>& reranker);
// A model file was added: the models the application's model search finds
// now load as `preload` loads them, for the workspace that holds the
// models (none: nothing); those loaded already from the same file stay.
// Blocking, as `preload`.
void preload_found(const AppContext& app);

// The 384-value query vector from the kept embedder of `model`.
Result<std::vector<float>> embed_query(const std::filesystem::path& model, std::string_view query);
// One score per document from the kept reranker of `model`, all pairs in
// one batch call.
Result<std::vector<float>> rerank(const std::filesystem::path& model, std::string_view query,
                                  std::span<const std::string> documents);

SearchModelsState state();

// Fixes the thread count of the models loaded from now on and of each of
// their calls (none: the physical cores, each call on the count its times
// choose); for measurements at a given count.
void set_thread_count(std::optional<std::int32_t> threads);

}  // namespace brelvo::search_models
