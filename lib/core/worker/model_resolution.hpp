// Where the worker's models are: the process-wide model search roots and the
// generic model lookup, the recognition model's file for a model name with
// the engine backend its file name asks for, the language predicates, and the
// wav2vec2 alignment model that suits a language.
//
// Every look-up reports the paths it checks on standard error (lines
// beginning "[zebASR]"), which is how a missing model is diagnosed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::worker {

// Sorts paths component by component and drops adjacent duplicates.
void sort_and_dedup_paths(std::vector<std::filesystem::path>& paths);

// BRELVO_MODEL_DIR, ZEBONE_MODEL_DIR, then <exe>/resources, <exe>/../resources,
// <exe>/../Resources/resources, <exe>/models, <exe>/../models; sorted and
// without duplicates. The working folder is never searched, so a file planted
// there cannot stand in for a model.
std::vector<std::filesystem::path> get_model_search_roots();

// The user's runtime model directory (set from the settings); none at first.
void set_runtime_model_directory(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> runtime_model_directory();

struct ModelPathRequest {
  std::string subdirectory;
  std::string file_name;
  std::string label;
  std::string not_found_message;
  std::vector<std::string> env_vars;
  std::vector<std::filesystem::path> extra_roots;
  bool want_directory = false;
};
std::filesystem::path join_model_candidate_path(const std::filesystem::path& root, std::string_view subdirectory,
                                                std::string_view file_name, bool want_directory);
Result<std::filesystem::path> find_model_path(const ModelPathRequest& request);
// The candidates of `find_model_path`, in the order it tries them.
std::vector<std::filesystem::path> model_path_candidates(const ModelPathRequest& request);

// The one search of every model kind: the named environment variables, then
// the application's model folders (`orvikasr_model_search_roots`: install
// roots, the configured model folder, the application's own "models"
// folder; without an application, the default data folder's "models"), then
// the install locations of `find_model_path`. Not found: "model.error.not_found"
// in the user's language, naming the file and the folders searched.
ModelPathRequest model_file_request(const AppContext* app, std::string_view file_name, std::string_view label,
                                    std::vector<std::string> env_vars = {});
Result<std::filesystem::path> find_model_file(const AppContext* app, std::string_view file_name,
                                              std::string_view label, std::vector<std::string> env_vars = {});
// The folders a request looks in (the candidates' folders, environment
// values left out), without duplicates, in search order.
std::vector<std::filesystem::path> model_search_folders(const ModelPathRequest& request);
// The folders of `folders` a user can put a model into: those beside the
// executable (its own tree: the build or install folders) are left out,
// unless nothing else is left.
std::vector<std::filesystem::path> user_model_folders(std::vector<std::filesystem::path> folders);
// "model.error.not_found" naming the file and `folders`; the model search
// names only the user's folders in it.
std::string model_not_found_message(std::string_view file_name, const std::vector<std::filesystem::path>& folders);

// The model-name stem: last path component, trimmed, trailing ".gguf" and
// leading "ggml-" removed (repeatedly), ASCII lower-cased.
std::string model_file_stem(std::string_view name);
std::vector<std::string> model_name_tokens(std::string_view stem);
std::vector<std::string> model_filename_candidates(std::string_view name);

std::vector<std::filesystem::path> orvikasr_model_search_roots(const AppContext* app);
std::optional<std::filesystem::path> app_local_model_directory(const AppContext* app);
std::optional<std::filesystem::path> configured_model_directory(const AppContext* app);

// A directory with a candidate's name wins over any file, in every root;
// "模型未找到：{}，已搜索目录：{}" when nothing is found.
Result<std::filesystem::path> find_orvikasr_model_path_in_roots(std::string_view name,
                                                                const std::vector<std::filesystem::path>& roots);
Result<std::filesystem::path> find_orvikasr_model_path_for_app(const AppContext* app, std::string_view name);

// The engine backend a model file name asks for; "qwen3" by default.
std::string infer_orvikasr_backend_from_name(std::string_view name);
// The backend the name names, none when it names none (the name's default
// is then "qwen3").
std::optional<std::string> orvikasr_backend_named_in(std::string_view name);
// The backend a model file opens as: the one its name names, else the one
// the engine detects from the file's architecture (a file the user named as
// they liked), else "qwen3".
std::string infer_orvikasr_backend_for_file(const std::filesystem::path& path);
bool is_parakeet_tdt_0_6b_ja_model(std::string_view name);
bool is_japanese_language(std::string_view language);
bool is_english_language(std::string_view language);
bool is_mimo_backend(std::string_view backend);

std::optional<std::filesystem::path> find_alignment_model_path(const AppContext* app, std::string_view file_name);
// (file name, display name) of the model dedicated to a language, if any.
std::optional<std::pair<std::string, std::string>> specialized_alignment_model_for_language(std::string_view language);
Result<std::filesystem::path> resolve_alignment_model_kind(const AppContext* app, std::string_view language);

}  // namespace brelvo::worker
