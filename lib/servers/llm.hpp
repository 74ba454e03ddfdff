// The LLM chat client: one chat request (a system text, a user text and,
// optionally, an audio payload) to a chat-completion endpoint, the maker's
// LLM service or an OpenAI-compatible endpoint the user configured.
//
// Up to two endpoint forms with two attempts each (2 s apart on the same
// form), the reply text read out of the accepted reply shapes, an optional
// JSON check of the text (a reply that wraps its JSON in a Markdown code
// fence passes, unchanged: the callers' readers take the fence off), and the
// token usage the reply reports. The client keeps no state between calls;
// it blocks its thread, so callers on the run time's workers move it to the
// blocking pool. Its error texts are catalogue messages ("llm.error.*") in
// the current locale, with at most one line of what the endpoint answered
// (the whole answer goes to the log).
//
// Credentials: the supplier's key goes as "Authorization: Bearer"; the
// user's account token goes (as "x-api-token", and as the bearer when there
// is no key) only to an endpoint with the service base's scheme, host and
// port, never to any other. A request that carries either is sent only over
// https or to a loopback host. Neither ever reaches a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::llm {

struct LlmCallResult {
  std::string content;
  std::uint32_t total_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// Limits of one call; the defaults are the product's.
struct LlmCallLimits {
  std::chrono::milliseconds request_timeout{180000};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds retry_wait{2000};
  std::size_t max_body_bytes = 16u << 20;
  // Attempts on each endpoint form (the second after `retry_wait`).
  int attempts_per_candidate = 2;
  // The whole call's time, every attempt and wait included; none: only the
  // per-request time-out bounds it. An attempt gets what is left, and none
  // starts once it is spent.
  std::optional<std::chrono::milliseconds> deadline;
  // Not owned; once set, the call stops: a request under way is cancelled,
  // a wait before a retry ends, and no attempt starts.
  const std::atomic<bool>* cancel = nullptr;
};

struct LlmRequest {
  std::string api_url;
  std::string api_key;
  std::string model;
  std::string system_prompt;
  std::string user_prompt;
  std::optional<std::string> format;
  std::optional<bool> thinking;
  std::optional<std::string> audio_data;
  std::optional<std::string> auth_token;
};

Result<LlmCallResult> run_llm_with_audio(const LlmRequest& request, const LlmCallLimits& limits = {});

// The request body, compact JSON, as every attempt sends it.
std::string build_chat_request_body(const LlmRequest& request);

std::vector<std::string> build_llm_endpoint_candidates(std::string_view api_url);
// Whether a reply text is JSON, also when it sits in one Markdown code fence
// ("```json ... ```" or "``` ... ```", blanks around it allowed): none when
// it is, else the parser's message.
std::optional<std::string> json_reply_problem(std::string_view content);
std::optional<std::string> extract_content_from_response(const json::Value& reply);
std::optional<std::string> content_value_to_text(const json::Value& value);
std::uint32_t extract_usage_tokens(const json::Value& reply, std::span<const std::string_view> keys);
std::uint32_t extract_total_tokens(const json::Value& reply);
std::optional<std::uint32_t> omni_light_thinking_budget(std::string_view model, std::optional<bool> thinking);

}  // namespace brelvo::llm
