// A progress sink that renames a file once, at the first event a test
// picks: a user's rename landing between two steps of an index run.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "core/indexing/progress_event.hpp"

namespace brelvo::indexing::test {

class RenamingSink final : public IndexProgressSink {
 public:
  RenamingSink(std::filesystem::path from, std::string to, std::function<bool(const IndexProgressEvent&)> when)
      : from_(std::move(from)), to_(std::move(to)), when_(std::move(when)) {}
  Status report(const IndexProgressEvent& e) override {
    if (!renamed_ && when_(e)) {
      std::filesystem::rename(from_, std::filesystem::path(from_).replace_filename(to_));
      renamed_ = true;
    }
    return ok_status();
  }

 private:
  std::filesystem::path from_;
  std::string to_;
  std::function<bool(const IndexProgressEvent&)> when_;
  bool renamed_ = false;
};

}  // namespace brelvo::indexing::test
