/*
 * Turns one chat request into a JSON body, posts it to one or two address forms with retries, and
 * reads the text and token counts out of the reply. The body, the credentials and the headers are
 * settled once, before the first attempt, so every attempt sends the same. A 2xx answer ends the
 * call, usable or not; transport failures and other statuses move on to the next attempt and then
 * to the next address. The cancel flag and the deadline are tested between these steps and also
 * bound the transfer and the waits. The reply readers are pure functions that search nested "data"
 * and "result" objects.
 */
#include "servers/llm.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "locales/locales.hpp"
#include "servers/http_client.hpp"
#include "servers/service_error.hpp"
#include "servers/url.hpp"
#include "servers/web_services.hpp"

namespace brelvo::llm {
namespace {

constexpr log::Target kLlmLog{"brelvo::servers::llm"};
// Asks for output in JSON and goes before the user text in JSON mode. OpenAI-style endpoints may
// refuse the json_object format when no message mentions JSON. It also makes the user text
// non-blank, so a JSON request always has a user message.
constexpr std::string_view kJsonInstruction = "请以 JSON 格式输出。\n\n";

std::string llm_message(std::string_view name, locales::Args args) {
  return locales::message_with_args("llm.error." + std::string(name), args);
}

bool llm_blank(std::string_view s) { return text::trim(s).empty(); }

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty pattern matches at every position.
std::string llm_replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// An address as the log shows it: without its query or fragment.
std::string llm_loggable(std::string_view endpoint) { return std::string(endpoint.substr(0, endpoint.find_first_of("?#"))); }

// Reads a count that fits 32 bits, from an integer or from decimal text with an optional leading
// plus sign. "+42" gives 42; -1, 1.5, "12 " and 4294967296 give none, so the caller can try its
// next key.
std::optional<std::uint32_t> usable_count(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(x);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    if (x >= 0 && x <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return static_cast<std::uint32_t>(x);
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t x = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      x = x * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit keeps the 64-bit sum from overflowing, however long the text is.
      if (x > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(x);
  }
  return std::nullopt;
}

// At each level "usage" is read first, then "data" by recursion, then the loop steps into
// "result". The first key with a usable count wins, even when it is 0, so the order of `keys` is a
// preference. A 0 from "data" counts as nothing found: with 0 under "data" and 7 under "result"
// the answer is 7, but a 0 in the outer "usage" is returned at once.
std::uint32_t usage_in(const json::Value* v, std::span<const std::string_view> keys) {
  while (v && v->is_object()) {
    if (auto u = v->find("usage"); u != v->end() && u->is_object()) {
      for (std::string_view k : keys) {
        if (auto m = u->find(std::string(k)); m != u->end()) {
          if (auto n = usable_count(*m)) return *n;
        }
      }
    }
    if (auto d = v->find("data"); d != v->end()) {
      if (std::uint32_t n = usage_in(&*d, keys); n != 0) return n;
    }
    auto r = v->find("result");
    v = r == v->end() ? nullptr : &*r;
  }
  return 0;
}

// The ordered JSON type writes keys in the order they are set, so the body text is the same for
// the same request.
nlohmann::ordered_json text_part(const std::string& text) {
  nlohmann::ordered_json part;
  part["type"] = "text";
  part["text"] = text;
  return part;
}

}  // namespace

// An unset `thinking` does not equal true, so only an explicit true on one of these two model
// names yields a budget.
std::optional<std::uint32_t> omni_light_thinking_budget(std::string_view model, std::optional<bool> thinking) {
  if (thinking == true && (model == "qwen3.8-omni-flash" || model == "claude-haiku-5.5")) return 1024u;
  return std::nullopt;
}

// Depends on the request alone. Endpoints differ in the name they read, so the JSON format and the
// thinking switch are each written under several keys. With `thinking` false only "options"
// mentions it; with true, "thinking" and "enable_thinking" are set as well.
std::string build_chat_request_body(const LlmRequest& r) {
  const bool json_format = r.format && *r.format == "json";
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  nlohmann::ordered_json system;
  system["role"] = "system";
  system["content"] = nlohmann::ordered_json::array({text_part(r.system_prompt)});
  messages.push_back(std::move(system));
  std::string user_content = json_format ? std::string(kJsonInstruction) + r.user_prompt : r.user_prompt;
  // Outside JSON mode a blank user text leaves the system message alone in the request, and the
  // audio part, which belongs to the user message, is left out with it.
  if (!llm_blank(user_content)) {
    nlohmann::ordered_json user;
    user["role"] = "user";
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    // The audio part goes before the text part; blank audio data counts as none.
    if (r.audio_data && !llm_blank(*r.audio_data)) {
      nlohmann::ordered_json audio;
      audio["type"] = "input_audio";
      audio["input_audio"]["data"] = std::string(text::trim(*r.audio_data));
      parts.push_back(std::move(audio));
    }
    parts.push_back(text_part(user_content));
    user["content"] = std::move(parts);
    messages.push_back(std::move(user));
  }
  nlohmann::ordered_json body;
  body["model"] = r.model;
  body["messages"] = std::move(messages);
  if (json_format) body["format"] = "json";
  if (r.thinking == true) body["thinking"] = true;
  if (json_format) body["response_format"]["type"] = "json_object";
  if (r.thinking == true) body["enable_thinking"] = true;
  if (auto budget = omni_light_thinking_budget(r.model, r.thinking)) body["thinking_budget"] = *budget;
  // A format other than "json" does not create "options" by itself. "text" with `thinking` unset
  // gives no object, while "text" with `thinking` false gives both entries.
  if (r.thinking.has_value() || json_format) {
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    if (r.format) options["format"] = *r.format;
    if (r.thinking) options["thinking"] = *r.thinking;
    body["options"] = std::move(options);
  }
  if (r.model == "claude-haiku-5.5" && r.thinking == true) body["reasoning_effort"] = "low";
  return json::to_string(body);
}

// The list is never empty, so callers may take its front: a blank address gives one empty string.
// An address ending in "/v1/" yields itself unchanged, then the form ending in
// "/v1/chat/completions".
std::vector<std::string> build_llm_endpoint_candidates(std::string_view api_url) {
  std::string rewritten = llm_replace_all(std::string(api_url), "/api/llm/v1", "/api/zebone-llm/v1");
  std::string first(text::trim(rewritten));
  if (first.empty()) return {std::string()};
  std::vector<std::string> out{first};
  std::string bare = first;
  while (!bare.empty() && bare.back() == '/') bare.pop_back();
  // Trailing slashes are ignored for this test, so an address that already names a completion
  // endpoint stays the only candidate.
  if (bare.ends_with("/chat/completions") || bare.ends_with("/responses") || bare.ends_with("/completions")) {
    return out;
  }
  std::string second = bare + "/chat/completions";
  if (second != first) out.push_back(std::move(second));
  return out;
}

// Parses the whole text first and looks for a fence only when that fails. The error returned is
// the one from the whole text, also when the fenced part was tried.
std::optional<std::string> json_reply_problem(std::string_view content) {
  auto direct = json::parse(content);
  if (direct) return std::nullopt;
  std::string_view t = text::trim(content);
  // Six characters are the least that hold separate opening and closing fences; the test also
  // keeps the size below from wrapping around.
  if (t.starts_with("```") && t.size() >= 6 && t.ends_with("```")) {
    std::string_view inner = t.substr(3, t.size() - 6);
    // The fence's language tag, up to the end of its line.
    if (const std::size_t eol = inner.find('\n'); eol != std::string_view::npos) {
      std::string_view tag = text::trim(inner.substr(0, eol));
      // Only an empty or JSON tag is dropped. JSON that starts on the fence line, such as a lone
      // "{", is kept and can parse, while a tag such as "python" stays and makes the parse fail.
      if (tag.empty() || tag == "json" || tag == "JSON") inner.remove_prefix(eol + 1);
    }
    if (json::parse(inner)) return std::nullopt;
  }
  return direct.error();
}

// A string is returned as it is, even when empty. In an array each object gives its first string
// among "text", "content" and "value", and empty ones are skipped: parts with text "a", no text,
// and value "b" give "a" and "b" on two lines. None tells the caller to try another reply shape.
std::optional<std::string> content_value_to_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Value& e : value) {
    if (!e.is_object()) continue;
    std::string t;
    if (auto m = e.find("text"); m != e.end() && m->is_string()) {
      t = m->get<std::string>();
    } else if (auto c = e.find("content"); c != e.end() && c->is_string()) {
      t = c->get<std::string>();
    } else if (auto v = e.find("value"); v != e.end() && v->is_string()) {
      t = v->get<std::string>();
    }
    if (!t.empty()) texts.push_back(std::move(t));
  }
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "\n" : "") + texts[i];
  return out;
}

// Tries the shapes in a fixed order: the first choice's message, its "text", "output_text", the
// "output" list, then the same search inside "data" and "result". A null message content falls
// through to the next shape, but an empty string counts as found and ends the search.
std::optional<std::string> extract_content_from_response(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (auto ch = reply.find("choices"); ch != reply.end() && ch->is_array() && !ch->empty() && (*ch)[0].is_object()) {
    const json::Value& first = (*ch)[0];
    if (auto msg = first.find("message"); msg != first.end() && msg->is_object()) {
      if (auto c = msg->find("content"); c != msg->end()) {
        if (auto t = content_value_to_text(*c)) return t;
      }
    }
    if (auto t = first.find("text"); t != first.end() && t->is_string()) return t->get<std::string>();
  }
  if (auto ot = reply.find("output_text"); ot != reply.end() && ot->is_string()) return ot->get<std::string>();
  if (auto out = reply.find("output"); out != reply.end() && out->is_array()) {
    std::vector<std::string> texts;
    for (const json::Value& e : *out) {
      if (!e.is_object()) continue;
      std::optional<std::string> t;
      if (auto c = e.find("content"); c != e.end()) t = content_value_to_text(*c);
      // "text" is a fallback for an item whose "content" gave nothing; an empty string there still
      // counts as given.
      if (!t) {
        if (auto x = e.find("text"); x != e.end() && x->is_string()) t = x->get<std::string>();
      }
      // Items without text are passed over, so the ones that have some are still joined.
      if (t && !t->empty()) texts.push_back(std::move(*t));
    }
    if (!texts.empty()) {
      std::string joined;
      for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
      return joined;
    }
  }
  // An unsuccessful search in "data" goes on to "result". Anything but an object gives none at
  // once, which ends the recursion.
  if (auto d = reply.find("data"); d != reply.end()) {
    if (auto t = extract_content_from_response(*d)) return t;
  }
  if (auto r = reply.find("result"); r != reply.end()) return extract_content_from_response(*r);
  return std::nullopt;
}

std::uint32_t extract_usage_tokens(const json::Value& reply, std::span<const std::string_view> keys) {
  return usage_in(&reply, keys);
}

// Takes the total only as reported. It is not summed from the prompt and completion counts, so it
// stays 0 when the reply names just those two.
std::uint32_t extract_total_tokens(const json::Value& reply) {
  static constexpr std::string_view kTotal[] = {"total_tokens"};
  return usage_in(&reply, kTotal);
}

// With the default limits and two address forms at most four requests go out. Errors that a repeat
// is not tried for, such as a 2xx reply without text, return directly; the others are kept in
// `last_error`.
Result<LlmCallResult> run_llm_with_audio(const LlmRequest& r, const LlmCallLimits& limits) {
  const std::string body = build_chat_request_body(r);
  if (auto client = servers::check_http_client(); !client) {
    return err(llm_message("build_client_failed", {{"error", client.error()}}));
  }
  const std::vector<std::string> candidates = build_llm_endpoint_candidates(r.api_url);
  // A limit of zero or less still gives one attempt, so `last_error` is filled whenever the loops
  // run out.
  const int attempts = std::max(1, limits.attempts_per_candidate);
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      limits.deadline ? std::optional<Clock::time_point>(Clock::now() + *limits.deadline) : std::nullopt;
  // The time one attempt may take: with a request time-out of 180 s and 50 s left it is 50 s. It
  // is zero or negative once the deadline has passed, so callers must test it before use.
  auto remaining = [&]() -> std::chrono::milliseconds {
    if (!deadline) return limits.request_timeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return std::min(limits.request_timeout, left);
  };

  // Credentials, decided once: every candidate has the same origin. The
  // account token goes to the service alone, also when a caller handed it
  // over as the key.
  std::string api_key(text::trim(r.api_key));
  std::string token = r.auth_token ? std::string(text::trim(*r.auth_token)) : std::string();
  auto parsed = servers::parse_url(candidates.front());
  // An address that does not parse is treated like a foreign one, so the token is dropped for it
  // too.
  if (!token.empty() && !(parsed && servers::is_service_endpoint(*parsed))) {
    if (parsed) {
      kLlmLog.info("The account token is not sent to an endpoint other than the service: endpoint={}",
                   parsed->origin());
    }
    // Must come before the token is cleared, since the comparison needs its value.
    if (api_key == token) api_key.clear();
    token.clear();
  }
  // Stops the call before the first attempt. A request with neither credential is not held back
  // here.
  if (parsed && (!api_key.empty() || !token.empty()) && !servers::credential_transport_allowed(*parsed)) {
    return err(llm_message("https_required", {{"origin", parsed->origin()}}));
  }
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  // A label for the log that names which credential is used, never its value.
  std::string_view authorization = "missing";
  if (!api_key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + api_key);
    authorization = "api_key";
  } else if (!token.empty()) {
    headers.emplace_back("Authorization", "Bearer " + token);
    authorization = "auth_token";
  }
  if (!token.empty()) headers.emplace_back("x-api-token", token);
  // Counted for the log alone; a body that cannot be read back counts as 1.
  const int message_count = [&] {
    auto b = json::parse(body);
    return b && (*b)["messages"].is_array() ? static_cast<int>((*b)["messages"].size()) : 1;
  }();
  // What the user sees of a reply body: one line; the log keeps it whole.
  auto shown_body = [&](const std::string& reply_body) {
    const std::string redacted = servers::service_error_text(reply_body, {api_key, token});
    kLlmLog.warn("LLM API response body: {}", redacted);
    return text::first_line(redacted);
  };

  // The call's deadline is spent: the endpoint did not answer in time.
  auto timed_out = [&] {
    // Names the whole limit rather than the time left, in full seconds: 1500 ms is shown as 1.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline.value_or(limits.request_timeout));
    return llm_message("timed_out", {{"seconds", std::to_string(whole.count())}});
  };

  // The caller no longer waits for the answer.
  auto cancelled = [&] { return limits.cancel != nullptr && limits.cancel->load(); };
  auto cancelled_error = [&] { return llm_message("call_failed", {{"error", std::string(servers::kRequestCancelled)}}); };

  std::string last_error;
  for (size_t index = 0; index < candidates.size(); ++index) {
    const std::string& endpoint = candidates[index];
    const std::string shown = llm_loggable(endpoint);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      // Tested before the deadline, so a call that is both stopped and out of time reports the
      // cancellation.
      if (cancelled()) return err(cancelled_error());
      // Taken once, because this same value is the transfer's time-out and, after a failure, the
      // measure of whether the deadline ended it.
      const std::chrono::milliseconds budget = remaining();
      if (budget.count() <= 0) return err(timed_out());
      kLlmLog.event(log::Level::Debug, "Preparing LLM API request",
                    {{"endpoint", shown},
                     {"endpoint_index", std::to_string(index)},
                     {"attempt", std::to_string(attempt)},
                     {"max_retries", std::to_string(attempts)},
                     {"model", r.model},
                     {"format", r.format.value_or("")},
                     {"thinking", r.thinking ? (*r.thinking ? "true" : "false") : "none"},
                     {"message_count", std::to_string(message_count)},
                     {"api_key", api_key.empty() ? "missing" : "present"},
                     {"auth_token", token.empty() ? "missing" : "present"},
                     {"authorization", authorization}});
      bool status_failure = false;
      std::string status_shown;
      const auto attempt_started = Clock::now();
      auto response = [&]() -> Result<servers::HttpResponse> {
        // What is sent is the checked address in its one serialised form.
        auto target = servers::parse_url(endpoint);
        // A bad address becomes an ordinary failed attempt, logged and retried like a transport
        // error.
        if (!target) return err(target.error());
        servers::HttpRequest req;
        req.method = "POST";
        req.url = target->serialize();
        req.headers = headers;
        req.body = body;
        req.timeout = budget;
        req.connect_timeout = std::min(limits.connect_timeout, budget);
        req.max_body_bytes = limits.max_body_bytes;
        req.cancel = limits.cancel;
        return servers::send_http(req);
      }();
      // Comes before the failure handling so that a stopped request is neither logged as a failure
      // nor retried. An answer that arrived in spite of the flag is still used.
      if (!response && cancelled()) return err(cancelled_error());
      if (!response) {
        // No answer within what the deadline left: the deadline is the news.
        const bool used_up = deadline && budget < limits.request_timeout &&
                             Clock::now() - attempt_started + std::chrono::milliseconds(100) >= budget;
        // True only when the deadline had shortened this attempt and the attempt used it up to
        // within 100 ms. With 5000 ms left, a failure after 4950 ms is a time-out, while a
        // connection refused after 20 ms goes on to the retry.
        if (used_up) {
          kLlmLog.warn("LLM API request ran out of the call's time: endpoint={} attempt={} error={}", shown, attempt,
                       response.error());
          return err(timed_out());
        }
        last_error = llm_message("call_failed", {{"error", text::first_line(response.error())}});
        kLlmLog.event(log::Level::Warn, "Failed to send LLM API request",
                      {{"endpoint", shown},
                       {"attempt", std::to_string(attempt)},
                       {"error", response.error()},
                       {"authorization", authorization}});
      } else {
        status_shown = servers::status_text(response->status);
        kLlmLog.event(log::Level::Debug, "Received LLM API response",
                      {{"endpoint", shown}, {"attempt", std::to_string(attempt)}, {"status", status_shown}});
        // Each path in this branch returns, since the endpoint has accepted the request. Redirects
        // are not followed, so a 3xx lands in the failure part below.
        if (response->status >= 200 && response->status <= 299) {
          // A body that was cut short is not parsed.
          if (response->body_error) {
            return err(llm_message("read_body_failed", {{"error", text::first_line(*response->body_error)}}));
          }
          auto reply = json::parse(response->body);
          if (!reply) {
            return err(llm_message("parse_failed", {{"error", reply.error()}, {"body", shown_body(response->body)}}));
          }
          auto content = extract_content_from_response(*reply);
          if (!content) return err(llm_message("no_content", {{"body", shown_body(response->body)}}));
          if (r.format && *r.format == "json") {
            // This is only a check: the content is returned with its fence. The helper is called
            // here for its log line, and its result is dropped.
            if (auto problem = json_reply_problem(*content)) {
              (void)shown_body(*content);
              return err(llm_message("not_json", {{"error", *problem}}));
            }
          }
          // Endpoints use one or the other name for the same count; the first usable one is taken.
          static constexpr std::string_view kPrompt[] = {"prompt_tokens", "input_tokens"};
          static constexpr std::string_view kCompletion[] = {"completion_tokens", "output_tokens"};
          LlmCallResult out;
          out.content = std::move(*content);
          out.prompt_tokens = extract_usage_tokens(*reply, kPrompt);
          out.completion_tokens = extract_usage_tokens(*reply, kCompletion);
          out.total_tokens = extract_total_tokens(*reply);
          kLlmLog.event(log::Level::Debug, "Parsed LLM API response",
                        {{"endpoint", shown},
                         {"attempt", std::to_string(attempt)},
                         {"tokens", std::to_string(out.total_tokens)},
                         {"prompt_tokens", std::to_string(out.prompt_tokens)},
                         {"completion_tokens", std::to_string(out.completion_tokens)},
                         {"content_chars", std::to_string(text::char_count(out.content))}});
          return out;
        }
        // A partly read error body is replaced by a fixed text. The log gets the error text whole,
        // the returned message its first line.
        std::string error_body =
            response->body_error ? std::string("Unknown error") : servers::service_error_text(response->body, {api_key, token});
        last_error = llm_message("status_failed", {{"status", status_shown}, {"error", text::first_line(error_body)}});
        status_failure = true;
        kLlmLog.event(log::Level::Warn, "LLM API returned non-success status",
                      {{"endpoint", shown},
                       {"attempt", std::to_string(attempt)},
                       {"status", status_shown},
                       {"error", error_body},
                       {"authorization", authorization}});
      }
      // After a failed attempt a spent deadline is reported as a time-out in place of that
      // attempt's own error, and no wait or further address follows.
      if (deadline && remaining().count() <= 0) return err(timed_out());
      // The retry rule.
      if (attempt < attempts) {
        // The flag only selects the log text; both kinds of failure are retried alike.
        if (status_failure) {
          kLlmLog.warn("LLM API 请求失败，endpoint: {}，状态码: {}，准备重试... ({}/{})", shown, status_shown, attempt,
                       attempts);
        } else {
          kLlmLog.warn("LLM API 请求错误，endpoint: {}，错误: {}，准备重试... ({}/{})", shown, last_error, attempt,
                       attempts);
        }
        // The wait ends early when the caller stops the call.
        const auto wait_until = Clock::now() + std::min(limits.retry_wait, remaining());
        // Sleeps in slices of at most 20 ms so that a cancellation is noticed soon. The wait is
        // cut to the time left: with 500 ms remaining it lasts 500 ms, not 2 s, and the next round
        // then reports the time-out.
        while (!cancelled() && Clock::now() < wait_until) {
          // The second bound keeps the last slice from running past the end; a zero or negative
          // duration does not sleep.
          std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), wait_until - Clock::now()));
        }
      } else if (index + 1 < candidates.size()) {
        // The next address is tried at once, without the retry wait.
        if (status_failure) {
          kLlmLog.warn("LLM API 请求失败，endpoint: {}，尝试兼容地址: {}", shown, llm_loggable(candidates[index + 1]));
        } else {
          kLlmLog.warn("LLM API 请求错误，endpoint: {}，尝试兼容地址: {}", shown, llm_loggable(candidates[index + 1]));
        }
      }
    }
  }
  // Reached only when every attempt on every address has failed; the message is that of the last
  // one.
  return err(last_error);
}

}  // namespace brelvo::llm
