// zeb-onnx --model M --concurrency N serve|serve-emotion
// zeb-onnx --model M check|check-emotion
//
// The analysis helper of the application: answers the line protocol of
// serve.hpp. Standard output carries replies only: descriptor 1 is pointed at
// standard error before anything loads, so no library's print can break a
// reply line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "serve.hpp"

int main(int argc, char** argv) {
  brelvo::analysis::ServeOptions options;
  bool have_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      options.model = argv[++i];
    } else if (a == "--concurrency" && i + 1 < argc) {
      options.concurrency = std::atoi(argv[++i]);
    } else if ((a == "serve" || a == "serve-emotion" || a == "check" || a == "check-emotion") && !have_mode) {
      options.mode = a;
      have_mode = true;
    } else {
      std::fprintf(stderr, "unexpected argument: %s\n", a.c_str());
      return 2;
    }
  }
  if (!have_mode || options.model.empty()) {
    std::fprintf(stderr, "usage: zeb-onnx --model M [--concurrency N] serve|serve-emotion|check|check-emotion\n");
    return 2;
  }
  const int reply_fd = ::dup(1);
  if (reply_fd < 0 || ::dup2(2, 1) < 0) return 1;
  std::FILE* replies = ::fdopen(reply_fd, "w");
  if (!replies) return 1;
  if (options.mode == "check" || options.mode == "check-emotion") {
    options.mode = options.mode == "check" ? "serve" : "serve-emotion";
    const auto why = brelvo::analysis::check_model(options);
    if (why) std::fprintf(replies, "%s\n", why->c_str());
    std::fclose(replies);
    return why ? 1 : 0;
  }
  return brelvo::analysis::serve(options, stdin, replies);
}
