#include "core/embed/search_models.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/cpu_cores.hpp"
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

// The work of a reranking call, for its time per unit: the bytes of its
// pairs.
double pair_units(std::string_view query, std::span<const std::string> documents) {
  double units = 0;
  for (const std::string& d : documents) units += static_cast<double>(query.size() + d.size());
  return units;
}

template <class Handle>
struct Kept {
  // Whether the model's calls run on threads that never wait for each
  // other (cpu::PassTimes).
  explicit Kept(bool independent = false) : independent(independent) {}
  const bool independent;
  std::mutex lock;
  std::optional<Handle> handle;
  FileIdentity file;
  int loads = 0;
  int threads = 0;
  // The times of its calls by count; none when the count is fixed.
  std::optional<cpu::PassTimes> times;
  int call_threads = 0;
  int free = 1;
  // Searches waiting for `lock`: the opening's trials give way to them.
  std::atomic<int> waiting{0};

  ModelState state() {
    std::lock_guard<std::mutex> hold(lock);
    if (!handle) return {false, loads, 0, 0, 0, {}};
    return {true, loads, threads, call_threads, times ? times->fastest(free) : 0, file.path};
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
    const std::int32_t fixed = g_fixed_threads.load();
    const std::int32_t count = fixed > 0 ? fixed : run_embed::search_thread_count();
    auto loaded = Handle::load(path, count);
    if (run_embed::failed(loaded)) return err(load(run_embed::error_of(loaded).text));
    handle.emplace(std::move(std::get<Handle>(loaded)));
    file = now.value_or(FileIdentity{path});
    threads = count;
    call_threads = 0;
    times.reset();
    if (fixed <= 0) {
      times.emplace(count, independent);
      free = cpu::free_cores_now();  // the first reading waits for its window here, not in a query
    }
    ++loads;
    kSearchModelsLog.info("Subtitle search {} loaded: model={}, threads={}", kind,
                          text::from_utf8_lossy(path.native()), count);
    return &*handle;
  }
  // Runs `call` on the loaded `h` (this one's handle) with the count its
  // times choose now (the loaded count when fixed) and times it, `units`
  // its work. Called with `lock` held.
  template <class Call>
  auto run(Handle& h, double units, Call&& call) {
    if (times) free = cpu::free_cores_now();
    const int count = times ? times->next(free) : threads;
    h.set_call_threads(count);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = call(h);
    if (times) {
      times->record(count, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), units);
    }
    call_threads = count;
    return out;
  }
  // Runs `call` at each count its times have not tried yet, so that the
  // queries after the opening find the count settled; a search that comes
  // meanwhile stops them (its own calls take the counts left). Called with
  // `lock` held.
  template <class Call>
  void try_counts(double units, Call&& call) {
    for (int i = 0;
         handle && times && i < times->physical() && waiting.load() == 0 && !times->tried(cpu::free_cores_now()); ++i) {
      (void)run(*handle, units, call);  // a failed trial shows again in the query that meets it
    }
  }
};

// A search's hold of a kept model's lock, counted among its waiters
// until it has it.
template <class K>
std::unique_lock<std::mutex> search_hold(K& kept) {
  ++kept.waiting;
  std::unique_lock<std::mutex> hold(kept.lock);
  --kept.waiting;
  return hold;
}

struct Models {
  std::mutex workspace_lock;
  std::optional<std::int32_t> workspace;
  Kept<run_embed::DenseTextEmbedder> embedder;
  // The reranker scores a call's batches on lanes of their own.
  Kept<run_embed::TextReranker> reranker{true};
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

// What the opening times the embedder's counts on: a query.
constexpr std::string_view kTrialQuery = "how the river rose over the night";

// Loads the model of `path` for the workspace; with `trial`, then times it
// on that call at the counts its calls may take.
template <class Handle, class Error, class Trial>
void preload_one(Kept<Handle>& kept, std::int32_t workspace_id, const std::filesystem::path& path,
                 std::string_view kind, Error&& error, double trial_units, std::optional<Trial> trial) {
  if (!held_for(workspace_id)) return;
  {
    std::lock_guard<std::mutex> hold(kept.lock);
    auto loaded = kept.current(path, kind, error);
    if (!loaded) {
      kSearchModelsLog.warn("Subtitle search {} not loaded: {}", kind, loaded.error());
    } else if (trial && held_for(workspace_id)) {
      kept.try_counts(trial_units, *trial);
    }
  }
  // Closed (or another opened) while it loaded: it goes again.
  if (!held_for(workspace_id)) kept.release();
}

// Runs the tasks side by side, each on a thread of its own (the last on
// this one, and any whose thread cannot be had after it), and returns when
// all are done.
void side_by_side(std::vector<std::function<void()>> tasks) {
  // A task that throws is logged and goes no further: let out on a thread
  // of its own it would end the process, and on this one it would unwind
  // past the other threads before they are joined, which ends it too.
  for (auto& task : tasks) {
    task = [task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        kSearchModelsLog.warn("Subtitle search preload stopped: {}", e.what());
      } catch (...) {
        kSearchModelsLog.warn("Subtitle search preload stopped by an unknown error");
      }
    };
  }
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> here;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i + 1 == tasks.size()) {
      here.push_back(std::move(tasks[i]));
      break;
    }
    try {
      threads.emplace_back(tasks[i]);
    } catch (const std::system_error&) {
      here.push_back(std::move(tasks[i]));
    }
  }
  for (auto& task : here) task();
  for (std::thread& t : threads) t.join();
}

void preload_models(std::int32_t workspace_id, const std::optional<std::filesystem::path>& embedder,
                    const std::optional<std::filesystem::path>& reranker, std::vector<std::function<void()>> tasks) {
  Models& m = models();
  if (embedder) {
    tasks.emplace_back([&m, workspace_id, &embedder] {
      // The name the file gives its model, which the first query's vector
      // records, read now rather than at that query.
      (void)subtitle_to_vec::subtitle_vector_model(*embedder, subtitle_to_vec::kQueryVectorLength);
      const auto trial = [](run_embed::DenseTextEmbedder& e) {
        return subtitle_to_vec::embed_subtitle_query_with(e, kTrialQuery);
      };
      preload_one(
          m.embedder, workspace_id, *embedder, "query embedder",
          [](const std::string& e) { return subtitle_to_vec::vectorization_error(e); },
          static_cast<double>(kTrialQuery.size()), std::optional(trial));
    });
  }
  if (reranker) {
    // No trial calls: one of a few pairs fills a few lanes whatever their
    // count, so it tells nothing of a search's hundred pairs, and a search
    // whose pairs come while it runs would wait for it. The searches' own
    // calls settle the count, at most one call's time again each
    // (cpu::PassTimes).
    tasks.emplace_back([&m, workspace_id, &reranker] {
      using Trial = std::function<run_embed::EmbedResult<std::vector<float>>(run_embed::TextReranker&)>;
      preload_one(
          m.reranker, workspace_id, *reranker, "reranker",
          [](const std::string& e) { return search_subtitle::search_error(e); }, 0.0, std::optional<Trial>());
    });
  }
  // The first reading of the machine's load waits for a window of its own:
  // beside the loads rather than after one of them.
  tasks.emplace_back([] { (void)cpu::free_cores_now(); });
  side_by_side(std::move(tasks));
}

}  // namespace

void preload(std::int32_t workspace_id, const std::filesystem::path& vector_database,
             const std::optional<std::filesystem::path>& embedder,
             const std::optional<std::filesystem::path>& reranker) {
  if (!held_for(workspace_id)) return;
  // The vectors and each model load side by side: a search that comes
  // meanwhile waits only for the parts it needs that are still loading,
  // each behind its own lock, never for the sum of them all.
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([workspace_id, &vector_database] {
    if (Status s = ::brelvo::models::subtitle_embeddings::load_vectors_into_memory(vector_database); !s) {
      kSearchModelsLog.warn("Subtitle vectors not read into memory: {}", s.error());
    }
    if (!held_for(workspace_id)) ::brelvo::models::subtitle_embeddings::release_vectors_in_memory();
  });
  preload_models(workspace_id, embedder, reranker, std::move(tasks));
}

void preload_found(const AppContext& app) {
  std::optional<std::int32_t> workspace_id;
  {
    Models& m = models();
    std::lock_guard<std::mutex> hold(m.workspace_lock);
    workspace_id = m.workspace;
  }
  if (!workspace_id) return;
  std::optional<std::filesystem::path> embedder;
  if (auto found = subtitle_to_vec::resolve_subtitle_embedding_model_path(&app)) embedder = *found;
  preload_models(*workspace_id, embedder, search_subtitle::find_reranker_model(&app), {});
}

Result<std::vector<float>> embed_query(const std::filesystem::path& model, std::string_view query) {
  auto& kept = models().embedder;
  const std::unique_lock<std::mutex> hold = search_hold(kept);
  BRELVO_TRY(run_embed::DenseTextEmbedder * embedder,
             kept.current(model, "query embedder",
                          [](const std::string& e) { return subtitle_to_vec::vectorization_error(e); }));
  return kept.run(*embedder, static_cast<double>(query.size()), [&](run_embed::DenseTextEmbedder& e) {
    return subtitle_to_vec::embed_subtitle_query_with(e, query);
  });
}

Result<std::vector<float>> rerank(const std::filesystem::path& model, std::string_view query,
                                  std::span<const std::string> documents) {
  if (documents.empty()) return std::vector<float>();
  auto& kept = models().reranker;
  const std::unique_lock<std::mutex> hold = search_hold(kept);
  BRELVO_TRY(run_embed::TextReranker * reranker,
             kept.current(model, "reranker", [](const std::string& e) { return search_subtitle::search_error(e); }));
  auto scores = kept.run(*reranker, pair_units(query, documents),
                         [&](run_embed::TextReranker& r) { return r.rerank(query, documents); });
  if (run_embed::failed(scores)) return err(search_subtitle::search_error(run_embed::error_of(scores).text));
  return std::move(std::get<std::vector<float>>(scores));
}

void set_thread_count(std::optional<std::int32_t> threads) { g_fixed_threads = threads.value_or(0); }

SearchModelsState state() {
  Models& m = models();
  return {m.embedder.state(), m.reranker.state()};
}

}  // namespace brelvo::search_models
