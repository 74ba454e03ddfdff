/*
 * Locates model files and decides which engine backend or alignment model goes with them. The
 * general search tries a request's environment values, then its own roots, the runtime folder and
 * the install folders; the recognition and alignment searches walk a sorted root list and ignore
 * the runtime folder. File names are reduced to a lower-case stem before a backend is read from
 * them. Two things live for the whole process: the runtime folder, guarded by a shared mutex and
 * read afresh by each general search, and the set of diagnostics already written.
 */
#include "core/worker/model_resolution.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/text/language.hpp"
#include "locales/locales.hpp"
#include "orvikasr.h"

namespace brelvo::worker {
namespace fs = std::filesystem;
namespace {

// The model lookups' diagnostics: each distinct text is written once per
// process, so the lookups every search repeats leave no lines per query,
// while a lookup with another outcome (a model that appeared or went, other
// roots) is written when it first happens.
void diag(const std::string& text) {
  static std::mutex lock;
  static std::set<std::string> written;
  {
    // The lock covers the set alone; the write to standard error comes after it is released, so
    // slow output does not keep other threads from checking the set. The set keeps its texts until
    // the process ends.
    std::lock_guard<std::mutex> hold(lock);
    if (!written.insert(text).second) return;
  }
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
}

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p.string();
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

std::optional<fs::path> exe_dir_plain() {
  std::error_code ec;
  // Reads the link the Linux kernel keeps for the running program. Where it cannot be read the
  // result is empty, and the roots beside the executable simply drop out.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_regular(const fs::path& p) {
  // Like the two checks below, asks through an error_code, so an unreadable or missing path is a
  // plain no and not an exception.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Guards g_runtime_dir: the setter takes it exclusively, while readers share it and leave with a
// copy, so no reference outlives the lock.
std::shared_mutex g_runtime_dir_mutex;
std::optional<fs::path> g_runtime_dir;

}  // namespace

// Compares spelling, not the place on disk: "/app/bin/../models" and "/app/models" both stay.
// Callers lose their insertion order, so a folder added first gains no priority.
void sort_and_dedup_paths(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  paths.erase(std::unique(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a == b; }),
              paths.end());
}

std::vector<fs::path> get_model_search_roots() {
  std::vector<fs::path> roots;
  for (const char* name : {"BRELVO_MODEL_DIR", "ZEBONE_MODEL_DIR"}) {
    if (auto v = env_text(name)) roots.emplace_back(*v);
  }
  // For an executable in /app/bin, the sort below puts /app/bin/../Resources/resources first of
  // these, then ../models, ../resources, models and resources, since dots and capitals sort before
  // lower-case letters.
  if (auto e = exe_dir_plain()) {
    roots.push_back(*e / "resources");
    roots.push_back(*e / ".." / "resources");
    roots.push_back(*e / ".." / "Resources" / "resources");
    roots.push_back(*e / "models");
    roots.push_back(*e / ".." / "models");
  }
  // Never the working folder: a file planted there must not stand in for a
  // model.
  sort_and_dedup_paths(roots);
  return roots;
}

void set_runtime_model_directory(std::optional<fs::path> dir) {
  std::unique_lock lock(g_runtime_dir_mutex);
  g_runtime_dir = std::move(dir);
}

std::optional<fs::path> runtime_model_directory() {
  std::shared_lock lock(g_runtime_dir_mutex);
  return g_runtime_dir;
}

fs::path join_model_candidate_path(const fs::path& root, std::string_view subdirectory, std::string_view file_name,
                                   bool want_directory) {
  // Empty parts are skipped because appending an empty path would add a trailing slash. With root
  // /m, subdirectory "a" and file "b.bin" the result is /m/a/b.bin, or /m/a when a directory is
  // wanted.
  fs::path p = root;
  if (!subdirectory.empty()) p /= subdirectory;
  if (!want_directory && !file_name.empty()) p /= file_name;
  return p;
}

namespace {

std::vector<fs::path> model_root_candidates(const ModelPathRequest& r) {
  // The order here is the search priority: the request's roots, the runtime folder, then the
  // install folders. The list may hold repeats, which cost another probe but cannot change the
  // first hit.
  std::vector<fs::path> roots(r.extra_roots.begin(), r.extra_roots.end());
  if (auto dir = runtime_model_directory()) roots.push_back(*dir);
  for (const auto& root : get_model_search_roots()) roots.push_back(root);
  if (auto e = exe_dir_plain()) {
    roots.push_back(*e / ".." / "Resources" / "resources");
    roots.push_back(*e / "resources");
    roots.push_back(*e / ".." / "resources");
  }
  return roots;
}

}  // namespace

std::vector<fs::path> model_path_candidates(const ModelPathRequest& r) {
  std::vector<fs::path> candidates;
  for (const auto& name : r.env_vars) {
    // An environment value is taken as the complete path of the model; neither the subdirectory
    // nor the file name is joined to it.
    if (auto v = env_text(name.c_str())) candidates.emplace_back(*v);
  }
  for (const auto& root : model_root_candidates(r)) {
    candidates.push_back(join_model_candidate_path(root, r.subdirectory, r.file_name, r.want_directory));
  }
  return candidates;
}

std::vector<fs::path> model_search_folders(const ModelPathRequest& r) {
  std::vector<fs::path> folders;
  for (const auto& root : model_root_candidates(r)) {
    // Asking for a directory leaves the file name out. Normalising first lets "/app/bin/../models"
    // and "/app/models" merge, and the linear find keeps the search order that sorting would lose.
    fs::path folder = join_model_candidate_path(root, r.subdirectory, "", true).lexically_normal();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  return folders;
}

std::vector<fs::path> user_model_folders(std::vector<fs::path> folders) {
  auto exe = exe_dir_plain();
  if (!exe) return folders;
  // For /app/bin the tree is /app. An executable directly in /bin would give "/", which holds
  // every absolute folder, so the list is then returned whole.
  const fs::path tree = exe->lexically_normal().parent_path();
  if (tree.empty() || tree == tree.root_path()) return folders;
  auto inside = [&](const fs::path& folder) {
    // Compares whole components, so for the tree /app the folder /app/models is inside and
    // /apps/models is not. Expects normalised folders, as ".." parts are not resolved here.
    auto [t, f] = std::mismatch(tree.begin(), tree.end(), folder.begin(), folder.end());
    return t == tree.end();
  };
  std::vector<fs::path> shown;
  for (auto& f : folders) {
    if (!inside(f)) shown.push_back(std::move(f));
  }
  // When shown is empty nothing was moved out of folders, so the original list is still intact to
  // return.
  return shown.empty() ? folders : shown;
}

std::string model_not_found_message(std::string_view file_name, const std::vector<fs::path>& folders) {
  return locales::message_with_args("model.error.not_found",
                                    {{"model_filename", std::string(file_name)}, {"folders", join_paths(folders)}});
}

ModelPathRequest model_file_request(const AppContext* app, std::string_view file_name, std::string_view label,
                                    std::vector<std::string> env_vars) {
  ModelPathRequest request;
  request.file_name = std::string(file_name);
  request.label = std::string(label);
  request.env_vars = std::move(env_vars);
  if (app) {
    request.extra_roots = orvikasr_model_search_roots(app);
  } else {
    request.extra_roots = get_model_search_roots();
    request.extra_roots.push_back(default_app_data_dir() / "models");
  }
  // Has to come last, since the folders named in the text are computed from the roots set above.
  // It is built for each request, found or not, and roots changed afterwards would not show in it.
  request.not_found_message = model_not_found_message(file_name, user_model_folders(model_search_folders(request)));
  return request;
}

Result<fs::path> find_model_file(const AppContext* app, std::string_view file_name, std::string_view label,
                                 std::vector<std::string> env_vars) {
  return find_model_path(model_file_request(app, file_name, label, std::move(env_vars)));
}

Result<fs::path> find_model_path(const ModelPathRequest& r) {
  const std::vector<fs::path> candidates = model_path_candidates(r);
  const std::string display = r.want_directory ? fmt::format("模型目录 {}", r.subdirectory) : r.file_name;
  for (const auto& c : candidates) {
    // Existence alone is not enough: a directory that bears the wanted file's name is passed over,
    // and so is a file where a directory is wanted.
    if (r.want_directory ? is_dir(c) : is_regular(c)) {
      diag(fmt::format("{} 找到 {}: {}", r.label, display, c.string()));
      return c;
    }
  }
  // One text for the whole lookup, so that it is written whole or not at all.
  std::string lines = fmt::format("{} 尝试的路径:", r.label);
  for (const auto& c : candidates) lines += fmt::format("\n  - {}", c.string());
  diag(lines);
  return err(r.not_found_message);
}

std::string model_file_stem(std::string_view name) {
  // Cuts at either kind of slash. "/m/ggml-Qwen3-ASR.gguf.gguf" gives "qwen3-asr", while another
  // ending such as ".bin" stays in the stem.
  size_t cut = name.find_last_of("/\\");
  std::string_view s = cut == std::string_view::npos ? name : name.substr(cut + 1);
  s = text::trim(s);
  while (ends_with(s, ".gguf")) s.remove_suffix(5);
  while (starts_with(s, "ggml-")) s.remove_prefix(5);
  return ascii_lower(s);
}

// Splits at every byte that is not an ASCII letter or digit and never yields an empty token:
// "qwen3-asr-0.6b" gives qwen3, asr, 0 and 6b.
std::vector<std::string> model_name_tokens(std::string_view stem) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : stem) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      cur += c;
    } else if (!cur.empty()) {
      tokens.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

std::vector<std::string> model_filename_candidates(std::string_view raw) {
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    if (text::trim(c).empty()) return;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  const std::string name(text::trim(raw));
  const bool has_gguf = name.size() > 5 && ends_with(name, ".gguf");
  if (has_gguf) {
    add(name);
  } else {
    add(name);
    add(name + ".gguf");
  }
  if (ascii_lower(name) == "parakeet-tdt-0.6b-ja") {
    add("nvidia-parakeet-tdt-0.6b-ja.gguf");
    add("nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf");
  }
  const std::string stem = model_file_stem(name);
  // A name with ".gguf" asks for that very file and gets no Qwen aliases. Without it,
  // "qwen3-asr-1.7b-q8_0" yields itself, the name plus ".gguf", then the four aliases, in that
  // order of preference.
  if (!ends_with(name, ".gguf")) {
    if (stem == "qwen3-asr-0.6b-q8_0") {
      for (const char* c :
           {"Qwen3-ASR-0.6B", "Qwen3-ASR-0.6B.gguf", "qwen3-asr-0.6b.gguf", "ggml-qwen3-asr-0.6b-q8_0.bin"})
        add(c);
    } else if (stem == "qwen3-asr-1.7b-q8_0") {
      for (const char* c :
           {"Qwen3-ASR-1.7B", "Qwen3-ASR-1.7B.gguf", "qwen3-asr-1.7b.gguf", "ggml-qwen3-asr-1.7b-q8_0.bin"})
        add(c);
    }
  }
  if (stem == "cohere-transcribe-q8_0") add("cohere-transcribe.gguf");
  return out;
}

std::optional<fs::path> app_local_model_directory(const AppContext* app) {
  // Without the check for an empty data folder the result would be the relative path "models",
  // which resolves against the working folder.
  if (!app || app->app_data_dir.empty()) return std::nullopt;
  return app->app_data_dir / "models";
}

std::optional<fs::path> configured_model_directory(const AppContext* app) {
  if (!app) return std::nullopt;
  constexpr std::string_view key = "settings.local_model_directory";
  auto value = app->config_value(key);
  diag(fmt::format("[zebASR][model-debug] zebasr store {} = {}", key, value ? json::to_string(*value) : "None"));
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view s = text::trim(value->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return fs::path(std::string(s));
}

std::vector<fs::path> orvikasr_model_search_roots(const AppContext* app) {
  std::vector<fs::path> roots = get_model_search_roots();
  diag(fmt::format("[zebASR][model-debug] zebasr static roots = {}", join_paths(roots)));
  if (app) {
    diag("[zebASR][model-debug] zebasr app handle present");
    if (auto d = configured_model_directory(app)) {
      diag(fmt::format("[zebASR][model-debug] zebasr add configured model dir: {}", d->string()));
      roots.push_back(*d);
    }
    if (auto d = app_local_model_directory(app)) {
      diag(fmt::format("[zebASR][model-debug] zebasr add app local model dir: {}", d->string()));
      roots.push_back(*d);
    }
  } else {
    diag("[zebASR][model-debug] zebasr app handle missing");
  }
  // Sorting the merged list again means the configured folder is not searched ahead of the install
  // folders by right; its place depends on its spelling.
  sort_and_dedup_paths(roots);
  diag(fmt::format("[zebASR][model-debug] zebasr merged roots = {}", join_paths(roots)));
  return roots;
}

Result<fs::path> find_orvikasr_model_path_in_roots(std::string_view name, const std::vector<fs::path>& roots) {
  const auto candidates = model_filename_candidates(name);
  diag(fmt::format("[zebASR][model-debug] zebasr model_name={}, candidates={}, roots={}", name, join_texts(candidates),
                   join_paths(roots)));
  for (const auto& root : roots) {
    for (const auto& c : candidates) {
      fs::path p = root / c;
      diag(fmt::format("[zebASR] 检查模型目录: {}", p.string()));
      if (is_dir(p)) {
        diag(fmt::format("[zebASR] 找到模型目录: {}", p.string()));
        return p;
      }
    }
  }
  // Reached once no root holds a matching directory. With x.gguf in /a and a directory x in /b, a
  // search for "x" has already returned /b/x.
  for (const auto& root : roots) {
    for (const auto& c : candidates) {
      fs::path p = root / c;
      diag(fmt::format("[zebASR] 检查模型文件: {}", p.string()));
      if (is_regular(p)) {
        diag(fmt::format("[zebASR] 找到模型文件: {}", p.string()));
        return p;
      }
    }
  }
  return err(fmt::format("模型未找到：{}，已搜索目录：{}", name, join_paths(roots)));
}

Result<fs::path> find_orvikasr_model_path_for_app(const AppContext* app, std::string_view name) {
  return find_orvikasr_model_path_in_roots(name, orvikasr_model_search_roots(app));
}

std::optional<std::string> orvikasr_backend_named_in(std::string_view name) {
  const std::string s = model_file_stem(name);
  const auto t = model_name_tokens(s);
  auto contains = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  // Looks for the words as consecutive whole tokens, so any separator will do: "my.ark.asr"
  // matches ark, asr at index 1. Writing the bound as i + n avoids unsigned underflow when the
  // name has fewer tokens than the run.
  auto has_run = [&](std::initializer_list<std::string_view> run) {
    const size_t n = run.size();
    for (size_t i = 0; i + n <= t.size(); ++i) {
      size_t k = 0;
      for (auto w : run) {
        if (t[i + k] != w) break;
        ++k;
      }
      if (k == n) return true;
    }
    return false;
  };
  // Must precede the table: "moss-transcribe-diarize" also contains the entry "moss-transcribe"
  // and would end up with that backend. The voxtral 4b test below does the same against the plain
  // "voxtral" entry.
  if (contains("moss-transcribe-diarize") || contains("moss_transcribe_diarize") ||
      has_run({"moss", "transcribe", "diarize"}))
    return "moss-diarize";
  if (contains("ark-asr") || contains("ark_asr") || has_run({"ark", "asr"})) return "ark-asr";
  if (contains("mimo-asr") || contains("mimo_asr") || has_run({"mimo", "asr"})) return "mimo-asr";
  if (contains("voxtral-4b") || contains("voxtral_4b") || has_run({"voxtral", "4b"})) return "voxtral4b";
  static const char* const kTable[] = {"ark-asr",         "parakeet", "canary",    "cohere",  "moss-diarize",
                                       "moss-transcribe", "qwen3",    "voxtral4b", "voxtral", "granite"};
  // Whole tokens win over fragments: "qwen3x-granite" is granite here, though the fragment pass
  // would find qwen3 first. Entries with a hyphen never equal a token and can match just in the
  // second pass, where "voxtral4b" must stand before "voxtral", which it contains.
  for (const char* entry : kTable) {
    if (std::find(t.begin(), t.end(), entry) != t.end()) return entry;
  }
  for (const char* entry : kTable) {
    if (contains(entry)) return entry;
  }
  return std::nullopt;
}

std::string infer_orvikasr_backend_from_name(std::string_view name) {
  return orvikasr_backend_named_in(name).value_or("qwen3");
}

std::string infer_orvikasr_backend_for_file(const fs::path& path) {
  // The name is tried first, and a file whose name settles the matter is not handed to the
  // engine's detection. Folder names do not count, since the stem keeps the last path component.
  if (auto named = orvikasr_backend_named_in(path.string())) return *named;
  std::array<char, 128> detected{};
  if (orvikasr_detect_backend_from_gguf(path.c_str(), detected.data(), static_cast<std::int32_t>(detected.size())) > 0) {
    return detected.data();
  }
  return "qwen3";
}

bool is_parakeet_tdt_0_6b_ja_model(std::string_view name) {
  // Beyond the exact names a hyphen must follow: "parakeet-tdt-0.6b-ja-q8_0" matches,
  // "parakeet-tdt-0.6b-jax" does not.
  const std::string s = model_file_stem(name);
  return s == "parakeet-tdt-0.6b-ja" || s == "nvidia-parakeet-tdt-0.6b-ja" || starts_with(s, "parakeet-tdt-0.6b-ja-") ||
         starts_with(s, "nvidia-parakeet-tdt-0.6b-ja-");
}

bool is_japanese_language(std::string_view language) { return language::parse(language).is_japanese(); }

bool is_english_language(std::string_view language) { return language::parse(language).is_english(); }

bool is_mimo_backend(std::string_view backend) {
  const std::string b = ascii_lower(backend);
  return b == "mimo" || b == "mimo-asr" || b == "mimo_asr";
}

std::optional<fs::path> find_alignment_model_path(const AppContext* app, std::string_view file_name) {
  const auto roots = orvikasr_model_search_roots(app);
  diag(fmt::format("[zebASR][model-debug] alignment filename={}, roots={}", file_name, join_paths(roots)));
  for (const auto& root : roots) {
    fs::path p = root / file_name;
    diag(fmt::format("[zebASR][model-debug] alignment check: {}", p.string()));
    if (path_exists(p)) {
      diag(fmt::format("[zebASR][model-debug] alignment found: {}", p.string()));
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> specialized_alignment_model_for_language(std::string_view language) {
  struct Entry {
    const char* code;
    std::vector<const char*> names;
    const char* file;
    const char* display;
  };
  static const std::vector<Entry> kTable = {
      {"fr", {"french", "法语", "法文"}, "wav2vec2-large-xlsr-53-french-q4_k.gguf", "French"},
      {"ar", {"arabic", "阿拉伯语", "阿拉伯文"}, "wav2vec2-large-xlsr-53-arabic-q4_k.gguf", "Arabic"},
      {"pt",
       {"portuguese", "葡语", "葡萄牙语", "葡萄牙文"},
       "wav2vec2-large-xlsr-53-portuguese-q4_k.gguf",
       "Portuguese"},
      {"it", {"italian", "意大利语", "意大利文"}, "wav2vec2-large-xlsr-53-italian-q4_k.gguf", "Italian"},
      {"es", {"spanish", "西语", "西班牙语", "西班牙文"}, "wav2vec2-large-xlsr-53-spanish-q4_k.gguf", "Spanish"},
      {"de", {"german", "德语", "德文"}, "wav2vec2-large-xlsr-53-german-q4_k.gguf", "German"},
      {"ko", {"korean", "韩语", "韩文", "한국어"}, "wav2vec2-large-xlsr-korean-q4_k.gguf", "Korean"},
      {"hi", {"hindi", "印地语", "印地文"}, "wav2vec2-large-xlsr-hindi-q4_k.gguf", "Hindi"},
      {"th", {"thai", "泰语", "泰文"}, "wav2vec2-large-xlsr-53-thai-q4_k.gguf", "Thai"},
      {"vi", {"vietnamese", "越南语", "越南文"}, "wav2vec2-large-xlsr-vietnamese-q4_k.gguf", "Vietnamese"},
      {"id",
       {"indonesian", "印尼语", "印尼文", "印度尼西亚语"},
       "wav2vec2-large-xlsr-indonesian-q4_k.gguf",
       "Indonesian"},
  };
  std::string l = text::to_lower(text::trim(language));
  std::replace(l.begin(), l.end(), '_', '-');
  // "pt_BR" has become "pt-br" and gives "pt", which picks the Portuguese model. Codes are matched
  // on this part, names such as "french" on the whole text; a three-letter code like "por" finds
  // nothing.
  const std::string primary = l.substr(0, l.find('-'));
  if (primary.size() == 2) {
    for (const auto& e : kTable)
      if (primary == e.code) return std::pair<std::string, std::string>{e.file, e.display};
  }
  for (const auto& e : kTable)
    for (const char* n : e.names)
      if (l == n) return std::pair<std::string, std::string>{e.file, e.display};
  return std::nullopt;
}

Result<fs::path> resolve_alignment_model_kind(const AppContext* app, std::string_view language) {
  if (is_japanese_language(language)) {
    if (auto p = find_alignment_model_path(app, "wav2vec2-large-xlsr-53-japanese-q8_0.gguf")) return *p;
    return err(std::string("请先下载日语对齐模型"));
  }
  // A missing English model is not an error: the table has no English entry, so control goes on to
  // the general model at the end.
  if (is_english_language(language)) {
    if (auto p = find_alignment_model_path(app, "wav2vec2-xlsr-en-q8_0.gguf")) return *p;
  }
  // A language with a dedicated model stops here when that model is missing, with an error naming
  // it; the Chinese model below does not stand in for it.
  if (auto special = specialized_alignment_model_for_language(language)) {
    if (auto p = find_alignment_model_path(app, special->first)) return *p;
    return err(fmt::format("Missing {} alignment model", special->second));
  }
  if (auto p = find_alignment_model_path(app, "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf")) return *p;
  // The old file is looked for just to choose the message. It is never returned as a model, and
  // beside the new one it has no effect.
  if (find_alignment_model_path(app, "wav2vec2.onnx")) {
    return err(std::string("老的对齐模型已下线,请下载新的对齐模型,对齐速度提升 50%"));
  }
  return err(std::string("对齐模型未找到，请先在软件中下载对齐模型"));
}

}  // namespace brelvo::worker
