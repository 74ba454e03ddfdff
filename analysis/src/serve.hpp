// The helper's line protocol: one JSON request per line on standard input,
// exactly one compact JSON reply line per request on the reply stream (with
// the request's id, "result" or "error"), diagnostics on standard error only,
// up to `concurrency` requests at work at once, and the end when standard
// input closes and the last reply is written.
//
// "serve" (sound events): {"id", "audioPath", "windowSeconds", "topK",
// "confidenceThreshold"} -> {"id", "result": {"audioPath", "events": [...]}};
// each window's classes scoring at least the threshold, at most topK of them,
// a class found in neighbouring windows merged into one event.
// "serve-emotion": {"id", "audioPath", "vads": [...]} -> {"id", "result":
// [the segments with "emotion" and "emotionConfidence"]}; a segment too short
// for the encoder keeps no emotion.
// An audioPath holding a NUL character is refused (the file system would
// read another file: the path up to the NUL).
// "check" and "check-emotion" load the model of "serve" or "serve-emotion"
// and end: exit code 0 when it loads, else 1 with the reason as one line on
// the reply stream.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo::analysis {

struct ServeOptions {
  std::string model;
  int concurrency = 2;
  std::string mode;  // "serve" or "serve-emotion"
};

// Answers requests from `in` on `out` until `in` ends; the exit code.
int serve(const ServeOptions& options, std::FILE* in, std::FILE* out);

// Loads the model as `options.mode` would serve it and lets it go: none
// when it loads, else why it cannot serve.
std::optional<std::string> check_model(const ServeOptions& options);

// One request line answered by a loaded model (for tests and the loop).
class Answerer {
 public:
  virtual ~Answerer() = default;
  virtual std::string answer(std::string_view line) = 0;
};

}  // namespace brelvo::analysis
