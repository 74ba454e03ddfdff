// Building invocations the way the shell does, with a responder whose reply
// the test can wait for.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bindings/invocation.hpp"

namespace brelvo::bindings::testing {

struct PendingCall {
  Invocation invocation;
  std::future<Reply> reply;
};

inline PendingCall make_call(std::string command, const char* payload_json = "{}", AppHandle app = {}) {
  auto promise = std::make_shared<std::promise<Reply>>();
  PendingCall call;
  call.reply = promise->get_future();
  call.invocation.command = std::move(command);
  call.invocation.payload = nlohmann::json::parse(payload_json);
  call.invocation.responder = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  call.invocation.app = app;
  return call;
}

inline bool answered(const std::future<Reply>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace brelvo::bindings::testing
