// The "ai_duplicate_detection" task: the stored transcript of one media
// file, what is left of it after its deletion marks, duplicate-take
// detection on the configured model supplier, and the ranges it finds
// stored as deletion marks. The model suppliers ("model_supplier") and the
// per-action choice ("action_model_settings") are read afresh per run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::task_queue {
class TaskQueueManager;
}

namespace brelvo::ai_review {

inline constexpr std::string_view kDuplicateTaskType = "ai_duplicate_detection";
inline constexpr std::string_view kBuiltInSupplier = "quornit";
inline constexpr std::string_view kCustomSupplier = "custom";
inline constexpr std::string_view kRunModel = "qwen3.8-omni-flash";

// The model access a run uses. `user_endpoint`: the user's own endpoint,
// which never gets the account token and has no accounting.
struct ActionModelConfig {
  std::string endpoint;
  std::string api_key;
  std::string model;
  bool user_endpoint = false;
};

// The built-in supplier over the service base, merged with a stored
// "quornit" entry; entries sorted by id.
std::vector<json::Value> normalize_model_suppliers(const std::vector<json::Value>& stored, const std::string& base_url);

// Pieces of a segment text outside its deleted ranges ((start, end) in
// UTF-16 units): each piece's untrimmed text and its UTF-16 start; blank
// pieces are dropped.
std::vector<std::pair<std::string, std::uint32_t>> retained_duplicate_fragments(
    std::string_view text, const std::vector<std::pair<std::int64_t, std::int64_t>>& deleted);

Result<ActionModelConfig> load_ai_duplicate_model_config(const AppContext& app);

void register_ai_duplicate_detection_task(task_queue::TaskQueueManager& manager, const AppContext* app,
                                          std::filesystem::path app_database);

}  // namespace brelvo::ai_review
