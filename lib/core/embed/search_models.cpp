#include "core/embed/search_models.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/embed/run_embed.hpp"
#include "core/embed/search_subtitle.hpp"
#include "core/embed/subtitle_to_vec.hpp"
#include "models/subtitle_embeddings/vector_memory.hpp"
#include "models/subtitle_search/subtitle_search.hpp"

namespace brelvo::search_models {

namespace {

constexpr log::Target kSearchModelsLog{"brelvo::embed::search_models"};

// What tells one model file from another, or from itself rewritten.
struct FileIdentity {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{path, st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::atomic<std::int32_t> g_fixed_threads{0};

std::int32_t load_threads() {
  const std::int32_t fixed = g_fixed_threads.load();
  return fixed > 0 ? fixed : run_embed::search_thread_count();
}

template <class Handle>
struct Kept {
  std::mutex lock;
  std::optional<Handle> handle;
  FileIdentity file;
  int loads = 0;
  int threads = 0;

  ModelState state() {
    std::lock_guard<std::mutex> hold(lock);
    return {handle.has_value(), loads, handle ? threads : 0, handle ? file.path : std::filesystem::path()};
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    handle.reset();
  }
  // The handle for `path`, loaded again when the file is not the loaded one.
  // Called with `lock` held.
  template <class Load>
  Result<Handle*> current(const std::filesystem::path& path, std::string_view kind, Load&& load) {
    std::optional<FileIdentity> now = identity_of(path);
    if (handle && now && *now == file) return &*handle;
    handle.reset();
    const std::int32_t count = load_threads();
    auto loaded = Handle::load(path, count);
    if (run_embed::failed(loaded)) return err(load(run_embed::error_of(loaded).text));
    handle.emplace(std::move(std::get<Handle>(loaded)));
    file = now.value_or(FileIdentity{path});
    threads = count;
    ++loads;
    kSearchModelsLog.info("Subtitle search {} loaded: model={}, threads={}", kind,
                          text::from_utf8_lossy(path.native()), count);
    return &*handle;
  }
};

struct Models {
  std::mutex workspace_lock;
  std::optional<std::int32_t> workspace;
  Kept<run_embed::DenseTextEmbedder> embedder;
  Kept<run_embed::TextReranker> reranker;
};

Models& models() {
  static Models m;
  return m;
}

void release_kept(Models& m) {
  m.embedder.release();
  m.reranker.release();
  ::brelvo::models::subtitle_search::close_search_connection();
  ::brelvo::models::subtitle_embeddings::release_vectors_in_memory();
}

}  // namespace

void hold_for_workspace(std::int32_t workspace_id) {
  Models& m = models();
  std::lock_guard<std::mutex> hold(m.workspace_lock);
  if (m.workspace && *m.workspace != workspace_id) release_kept(m);
  m.workspace = workspace_id;
}

void release_for_workspace(std::int32_t workspace_id) {
  Models& m = models();
  std::lock_guard<std::mutex> hold(m.workspace_lock);
  if (m.workspace != workspace_id) return;
  release_kept(m);
  m.workspace.reset();
}

void release_all() {
  Models& m = models();
  std::lock_guard<std::mutex> hold(m.workspace_lock);
  release_kept(m);
  m.workspace.reset();
}

namespace {

bool held_for(std::int32_t workspace_id) {
  Models& m = models();
  std::lock_guard<std::mutex> hold(m.workspace_lock);
  return m.workspace == workspace_id;
}

template <class Handle, class Error>
void preload_one(Kept<Handle>& kept, std::int32_t workspace_id, const std::filesystem::path& path,
                 std::string_view kind, Error&& error) {
  if (!held_for(workspace_id)) return;
  {
    std::lock_guard<std::mutex> hold(kept.lock);
    auto loaded = kept.current(path, kind, error);
    if (!loaded) kSearchModelsLog.warn("Subtitle search {} not loaded: {}", kind, loaded.error());
  }
  // Closed (or another opened) while it loaded: it goes again.
  if (!held_for(workspace_id)) kept.release();
}

}  // namespace

void preload(std::int32_t workspace_id, const std::filesystem::path& vector_database,
             const std::optional<std::filesystem::path>& embedder,
             const std::optional<std::filesystem::path>& reranker) {
  Models& m = models();
  if (!held_for(workspace_id)) return;
  if (Status s = ::brelvo::models::subtitle_embeddings::load_vectors_into_memory(vector_database); !s) {
    kSearchModelsLog.warn("Subtitle vectors not read into memory: {}", s.error());
  }
  if (!held_for(workspace_id)) {
    ::brelvo::models::subtitle_embeddings::release_vectors_in_memory();
    return;
  }
  if (embedder) {
    preload_one(m.embedder, workspace_id, *embedder, "query embedder",
                [](const std::string& e) { return subtitle_to_vec::vectorization_error(e); });
  }
  if (reranker) {
    preload_one(m.reranker, workspace_id, *reranker, "reranker",
                [](const std::string& e) { return search_subtitle::search_error(e); });
  }
}

Result<std::vector<float>> embed_query(const std::filesystem::path& model, std::string_view query) {
  auto& kept = models().embedder;
  std::lock_guard<std::mutex> hold(kept.lock);
  BRELVO_TRY(run_embed::DenseTextEmbedder * embedder,
             kept.current(model, "query embedder",
                          [](const std::string& e) { return subtitle_to_vec::vectorization_error(e); }));
  return subtitle_to_vec::embed_subtitle_query_with(*embedder, query);
}

Result<std::vector<float>> rerank(const std::filesystem::path& model, std::string_view query,
                                  std::span<const std::string> documents) {
  if (documents.empty()) return std::vector<float>();
  auto& kept = models().reranker;
  std::lock_guard<std::mutex> hold(kept.lock);
  BRELVO_TRY(run_embed::TextReranker * reranker,
             kept.current(model, "reranker", [](const std::string& e) { return search_subtitle::search_error(e); }));
  auto scores = reranker->rerank(query, documents);
  if (run_embed::failed(scores)) return err(search_subtitle::search_error(run_embed::error_of(scores).text));
  return std::move(std::get<std::vector<float>>(scores));
}

void set_thread_count(std::optional<std::int32_t> threads) { g_fixed_threads = threads.value_or(0); }

SearchModelsState state() {
  Models& m = models();
  return {m.embedder.state(), m.reranker.state()};
}

}  // namespace brelvo::search_models
