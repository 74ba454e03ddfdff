/*
 * Tells the web service when an AI task starts and how it ends. `start_task` returns the service's
 * task id as text, which the caller later hands to `complete_task` or `fail_task`; those two
 * differ only in the body they send to the same endpoint. Requests go through `post_to_service`,
 * and the exchange functions read the replies. The functions around them pass each failure text
 * through `service_text`, so new exchanges need such a wrapper too.
 */
#include "servers/ai_task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "servers/http_client.hpp"
#include "servers/service_error.hpp"
#include "servers/url.hpp"
#include "servers/web_services.hpp"

namespace brelvo::ai_task {
namespace {

constexpr std::string_view kAppName = "brelvo";
// Shown when the service refuses a start without giving a usable text.
constexpr std::string_view kRetryLater = "调用失败，请稍后重试";

// POSTs `body` to base + path with the token, after the transport check.
Result<servers::HttpResponse> post_to_service(const std::string& path, const std::string& token,
                                              const json::Value& body, std::string_view send_failure) {
  BRELVO_TRY(std::string base, get_public_api_base_url());
  // Only tests that a client can be built; the request itself goes out through `send_http`.
  BRELVO_CHECK(build_http_client());
  auto url = servers::parse_url(base + path);
  if (!url) return err(fmt::format("{}: {}", send_failure, url.error()));
  // Judged on the parsed, joined address, before the token is put into a request.
  if (!servers::credential_transport_allowed(*url)) {
    return err(fmt::format("{}: the service address {} must use https", send_failure, url->origin()));
  }
  servers::HttpRequest req;
  req.method = "POST";
  req.url = url->serialize();
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = json::to_string(body);
  req.timeout = kAccountingTimeout;
  req.connect_timeout = kAccountingTimeout;
  // 1u << 20 is 1048576 bytes, or 1 MiB.
  req.max_body_bytes = 1u << 20;
  auto resp = servers::send_http(req);
  // Covers a failed send only. A response can still arrive with `body_error` set, so callers check
  // that as well as the status.
  if (!resp) return err(fmt::format("{}: {}", send_failure, resp.error()));
  return resp;
}

// 204 passes, 302 does not.
bool ok_status_code(long s) { return s >= 200 && s <= 299; }

// A text of the service's reply as an error: the token blanked, a few KB.
Error service_text(std::string text, const std::string& token) {
  return Error{servers::service_error_text(std::move(text), {token})};
}

}  // namespace

Result<std::string> get_public_api_base_url() { return servers::public_api_base_url(); }

// Returns a status and no client, despite the name.
Status build_http_client() {
  if (auto c = servers::check_http_client(); !c) return err(fmt::format("Failed to build HTTP client: {}", c.error()));
  return ok_status();
}

namespace {

Result<std::string> start_task_exchange(const std::string& token, const std::string& task_type,
                                        const std::optional<std::string>& model_name) {
  // A braced list of pairs that each begin with a string becomes a JSON object. A missing model
  // name is sent as "", not left out.
  json::Value body = {{"app", kAppName},
                      {"model_name", model_name.value_or("")},
                      {"new_task", true},
                      {"type", task_type}};
  BRELVO_TRY(servers::HttpResponse resp,
             post_to_service("/api/task/start_v2", token, body, "Failed to send request to start task"));
  // The reason is picked in order: "Unknown error" if the body was lost, then a string `message`,
  // then the raw body. {"message":"busy"} gives "busy"; a plain text page is returned whole.
  if (!ok_status_code(resp.status)) {
    if (resp.body_error) return err("Unknown error");
    auto parsed = json::parse(resp.body);
    if (parsed && parsed->is_object()) {
      if (auto m = parsed->find("message"); m != parsed->end() && m->is_string()) return err(m->get<std::string>());
    }
    return err(resp.body);
  }
  if (resp.body_error) return err(fmt::format("Failed to read response: {}", *resp.body_error));
  auto reply = json::read_record<TaskStartResponse>(resp.body);
  if (!reply) return err(fmt::format("Failed to parse task start response: {}", reply.error()));
  // A 2xx status is not yet success, since the service can refuse inside the reply.
  if (reply->success) {
    if (!reply->result) return err("Missing task start result");
    // The number 42 becomes "42", the form the two ending calls take.
    return std::to_string(reply->result->id);
  }
  // Read again as free JSON to look for a reason by key.
  auto parsed = json::parse(resp.body);
  if (parsed && parsed->is_object()) {
    if (auto e = parsed->find("error"); e != parsed->end()) {
      // A present `error` wins over `message`, even when it is not a string; null gives the retry
      // text.
      return err(e->is_string() ? e->get<std::string>() : std::string(kRetryLater));
    }
    if (auto m = parsed->find("message"); m != parsed->end() && m->is_string()) return err(m->get<std::string>());
  }
  return err(std::string(kRetryLater));
}

}  // namespace

// Every failure text may quote the reply (a reader's fault names the value
// it found): the token is blanked and the text cut on every way out.
Result<std::string> start_task(const std::string& token, const std::string& task_type,
                               const std::optional<std::string>& model_name) {
  auto id = start_task_exchange(token, task_type, model_name);
  if (!id) return service_text(id.error(), token);
  return id;
}

namespace {

Result<bool> end_task_exchange(const std::string& token, const json::Value& body) {
  BRELVO_TRY(servers::HttpResponse resp,
             post_to_service("/api/task/end", token, body, "Failed to send request to end task"));
  if (!ok_status_code(resp.status)) {
    // Quotes the whole body, without looking for a `message` as the start does.
    return err(fmt::format("End task failed: {}", resp.body_error ? std::string("Unknown error") : resp.body));
  }
  if (resp.body_error) return err(fmt::format("Failed to read response: {}", *resp.body_error));
  auto reply = json::read_record<TaskEndResponse>(resp.body);
  if (!reply) return err(fmt::format("Failed to parse task end response: {}", reply.error()));
  // False means the service answered but did not accept the end. It is a value, not an error, so
  // callers must test both.
  return reply->success;
}

Result<bool> end_task(const std::string& token, const json::Value& body) {
  auto done = end_task_exchange(token, body);
  if (!done) return service_text(done.error(), token);
  return done;
}

}  // namespace

Result<bool> fail_task(const std::string& token, const std::string& task_id, const std::string& error) {
  // Sends only these three fields; the task is identified by its id alone.
  return end_task(token, json::Value{{"error", error}, {"status", "failed"}, {"task_id", task_id}});
}

Result<bool> complete_task(const std::string& token, const std::string& task_id, const std::string& task_type,
                           const std::vector<json::Value>& segments, const std::string& model_name,
                           std::uint32_t call_nums, std::uint32_t input_tokens, std::uint32_t output_tokens,
                           std::uint32_t asr_time) {
  // The counts are sent as given, zeros included, and an empty segment list goes out as [].
  json::Value body = {{"app", kAppName},
                      {"asr_time", asr_time},
                      {"call_nums", call_nums},
                      {"input_tokens", input_tokens},
                      {"model_name", model_name},
                      {"new_task", true},
                      {"output_tokens", output_tokens},
                      {"segments", json::Value(segments)},
                      {"status", "completed"},
                      {"task_id", task_id},
                      {"type", task_type}};
  return end_task(token, body);
}

}  // namespace brelvo::ai_task
