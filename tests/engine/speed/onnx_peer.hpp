// ONNX Runtime on the same architectures and shapes as an engine benchmark,
// timed in the same run between the engine's own stages: the graphs of
// peer/make_encoders.py (random F32 weights, written once into
// $BRELVO_ONNX_PEER_DIR, else /tmp/brelvo-onnx-peer) run by
// peer/run_peer.js under node with onnxruntime-node (the copy the Whisper
// VAD tests use). Where python3-onnx, node or onnxruntime-node is missing
// the peer reports nothing and the benchmark prints its own figures alone.
//
// PyTorch cannot be installed here: its figures for the same shapes, taken
// on another machine, are printed as `pytorch_quoted_ms` beside the measured
// ones and never divided by them (this run's CPU may be another kind).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace engine_bench {

struct PeerTimes {
  double first_ms = -1;
  double best_ms = -1;
};

inline std::string peer_dir() {
  const char* d = std::getenv("BRELVO_ONNX_PEER_DIR");
  return d != nullptr && d[0] != '\0' ? d : "/tmp/brelvo-onnx-peer";
}

// `name` is a graph of make_encoders.py; `runs` timed calls after the first.
inline PeerTimes onnx_peer(const char* name, int threads, int runs = 3) {
  PeerTimes out;
  const std::string dir = peer_dir();
  const std::filesystem::path model = std::filesystem::path(dir) / (std::string(name) + ".onnx");
  if (!std::filesystem::exists(model)) {
    const std::string make = std::string("/usr/bin/python3 '") + BRELVO_PEER_SCRIPTS + "/make_encoders.py' '" + dir +
                             "' " + name + " >&2";
    if (std::system(make.c_str()) != 0 || !std::filesystem::exists(model)) return out;
  }
  const std::string run = std::string("NODE_PATH='") + BRELVO_PEER_NODE_PATH + "' node '" + BRELVO_PEER_SCRIPTS +
                          "/run_peer.js' '" + dir + "' " + std::to_string(runs) + " " + name + ":" +
                          std::to_string(threads);
  FILE* p = popen(run.c_str(), "r");
  if (p == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    const char* f = std::strstr(line, "first_ms=");
    const char* b = std::strstr(line, "best_ms=");
    if (f != nullptr && b != nullptr) {
      out.first_ms = std::atof(f + 9);
      out.best_ms = std::atof(b + 8);
    }
  }
  pclose(p);
  return out;
}

}  // namespace engine_bench
