// AI task accounting with the maker's service: a run is opened as a task
// before its first LLM call and closed as completed (calls and tokens) or
// failed (the error text). The calls keep no state and never retry; the
// task id the start answers is carried by the caller to the end. The token
// is sent unchanged, only to the service base (over https, or http to a
// loopback host), and never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::ai_task {

struct TaskStartResult {
  std::int32_t id = 0;
};
BRELVO_JSON_RECORD(TaskStartResult, json::field<&Self::id>("id"));

struct TaskStartResponse {
  bool success = false;
  std::optional<TaskStartResult> result;
};
BRELVO_JSON_RECORD(TaskStartResponse, json::field<&Self::success>("success"), json::field<&Self::result>("result"));

struct TaskEndResponse {
  bool success = false;
};
BRELVO_JSON_RECORD(TaskEndResponse, json::field<&Self::success>("success"));

inline constexpr std::chrono::milliseconds kAccountingTimeout{30000};

// PUBLIC_API_BASE_URL, trimmed of white space and trailing "/".
Result<std::string> get_public_api_base_url();
Status build_http_client();

// The task id as decimal text.
Result<std::string> start_task(const std::string& token, const std::string& task_type,
                               const std::optional<std::string>& model_name);
// The service's success flag.
Result<bool> fail_task(const std::string& token, const std::string& task_id, const std::string& error);
Result<bool> complete_task(const std::string& token, const std::string& task_id, const std::string& task_type,
                           const std::vector<json::Value>& segments, const std::string& model_name,
                           std::uint32_t call_nums, std::uint32_t input_tokens, std::uint32_t output_tokens,
                           std::uint32_t asr_time);

}  // namespace brelvo::ai_task
