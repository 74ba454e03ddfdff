// The process's log lines while a test looks: every target at debug level,
// without colour, kept in order until the capture ends.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace brelvo::testkit {

class LogCapture {
 public:
  LogCapture() {
    log::Sink sink;
    sink.filter = *log::Filter::parse("debug");
    sink.writer = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    sink.clock = [] { return std::chrono::system_clock::now(); };
    sink.color = false;
    log::replace_for_tests(std::move(sink));
  }
  ~LogCapture() { log::replace_for_tests(std::nullopt); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines holding `needle`, in the order they were written.
  std::vector<std::string> containing(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace brelvo::testkit
