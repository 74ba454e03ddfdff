// The "ai_highlight_detection" task: the eligible segments of one media
// file's stored transcript (with its speaker emotions and sound events),
// highlight detection on the configured model supplier, and the result
// stored as the file's generated highlights (rows of source "auto" or "llm"
// replaced in one transaction; other rows stay).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/ai_review/duplicate_task.hpp"

namespace brelvo::task_queue {
class TaskQueueManager;
}

namespace brelvo::ai_review {

inline constexpr std::string_view kHighlightTaskType = "ai_highlight_detection";

// The entry of the selection's supplier (trimmed id), else the first
// enabled one, with its endpoint and model; `api_key` is left empty.
Result<ActionModelConfig> resolve_action_model_config(const std::vector<json::Value>& suppliers,
                                                      const std::optional<json::Value>& selection);

// The suppliers of "model_supplier" and the "ai_highlight_detection" choice
// of "action_model_settings"; the key of the chosen entry (the user's own
// endpoint's from the secret store).
Result<ActionModelConfig> load_ai_highlight_model_config(const AppContext& app);

// Whether highlight detection can run: the resolved supplier is the user's
// own endpoint, or an account token is given for the maker's service.
// Otherwise the AI actions' one text for a missing endpoint.
Status check_ai_highlight_detection_ready(const AppContext& app, std::string_view auth_token);

void register_ai_highlight_detection_task(task_queue::TaskQueueManager& manager, const AppContext* app,
                                          std::filesystem::path app_database);

}  // namespace brelvo::ai_review
