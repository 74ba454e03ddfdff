// Requests and answers of the task scripts: the harness's waits for a
// task's status, and the answers with those waits among them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace brelvo::views_test {

// {"wait": {"taskId": id, "status": statuses}} and a newline.
inline std::string wait_task(const std::string& id, const std::vector<std::string>& statuses) {
  json::Value w = json::Value::object();
  w["wait"] = {{"taskId", id}, {"status", statuses}};
  return json::to_string(w) + "\n";
}
inline std::string wait_done(const std::string& id) {
  return wait_task(id, {"completed", "failed", "aborted", "paused"});
}

// The answers of the requests and of the harness's waits, in order.
inline std::vector<json::Value> replies(const std::vector<json::Value>& lines) {
  std::vector<json::Value> out;
  for (const auto& l : lines) {
    if (l.contains("ok") || l.contains("error") || l.contains("waited")) out.push_back(l);
  }
  return out;
}

}  // namespace brelvo::views_test
