// ONNX Runtime on the same architectures and shapes as an engine benchmark,
// timed in the same run between the engine's own stages: the graphs of
// peer/make_encoders.py (random F32 weights, written once into
// $BRELVO_ONNX_PEER_DIR, else /tmp/brelvo-onnx-peer-2) run by
// peer/run_peer.js under node with onnxruntime-node (the copy the Whisper
// VAD tests use). One node process times each graph in its three forms, one
// after the other: F32, and the two 8-bit forms of the runtime's dynamic
// quantisation (DynamicQuantizeLinear and MatMulInteger, and the fused
// DynamicQuantizeMatMul), the honest peers of the engine's Q8_0 weights.
// Where python3-onnx, node or onnxruntime-node is missing the peer reports
// nothing and the benchmark prints its own figures alone.
//
// With `profile` the runtime's profiler times one more call of each form,
// and its classes are printed to standard error beside the engine's node
// profile (node_profile.hpp).
//
// PyTorch cannot be installed here: its figures for the same shapes, taken
// on another machine, are printed as `pytorch_quoted_ms` beside the measured
// ones and never divided by them (this run's CPU may be another kind).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace engine_bench {

struct PeerTimes {
  double first_ms = -1;
  double best_ms = -1;
};

// The three forms of one graph, timed in one process.
struct PeerForms {
  PeerTimes f32, int8, int8_fused;
  // The faster of the two 8-bit forms (-1 when neither ran).
  double int8_best_ms() const {
    if (int8.best_ms <= 0) return int8_fused.best_ms;
    if (int8_fused.best_ms <= 0) return int8.best_ms;
    return std::min(int8.best_ms, int8_fused.best_ms);
  }
};

inline std::string peer_dir() {
  const char* d = std::getenv("BRELVO_ONNX_PEER_DIR");
  return d != nullptr && d[0] != '\0' ? d : "/tmp/brelvo-onnx-peer-2";
}

namespace peer_detail {

inline bool ensure_graph(const std::string& dir, const std::string& name) {
  const std::filesystem::path model = std::filesystem::path(dir) / (name + ".onnx");
  if (std::filesystem::exists(model)) return true;
  const std::string make =
      std::string("/usr/bin/python3 '") + BRELVO_PEER_SCRIPTS + "/make_encoders.py' '" + dir + "' " + name + " >&2";
  return std::system(make.c_str()) == 0 && std::filesystem::exists(model);
}

// "profile NAME threads=N total_ms=T class=ms;class=ms;..." as a table.
inline void print_profile_line(const char* line) {
  char name[96] = {0};
  int threads = 0;
  double total = 0;
  if (std::sscanf(line, "profile %95s threads=%d total_ms=%lf", name, &threads, &total) != 3) return;
  std::fprintf(stderr, "profile ONNX Runtime %s, %d threads: %.1f ms profiled\n", name, threads, total);
  const char* p = std::strchr(std::strstr(line, "total_ms="), ' ');
  while (p != nullptr && *p != '\0' && *p != '\n') {
    ++p;
    const char* eq = std::strchr(p, '=');
    if (eq == nullptr) break;
    const std::string cls(p, static_cast<size_t>(eq - p));
    const double ms = std::atof(eq + 1);
    std::fprintf(stderr, "  %-32s %9.1f ms %5.1f %%\n", cls.c_str(), ms, total > 0 ? 100.0 * ms / total : 0.0);
    p = std::strchr(eq, ';');
  }
}

// Runs run_peer.js on `cases` ("name:threads ..."): each case's times by
// name; the profile lines go to standard error as tables.
inline std::map<std::string, PeerTimes> run(const std::string& dir, const std::string& cases, int runs, bool profile) {
  std::map<std::string, PeerTimes> out;
  const std::string cmd = std::string(profile ? "BRELVO_PEER_PROFILE=1 " : "") + "NODE_PATH='" + BRELVO_PEER_NODE_PATH +
                          "' node '" + BRELVO_PEER_SCRIPTS + "/run_peer.js' '" + dir + "' " + std::to_string(runs) +
                          " " + cases;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    if (std::strncmp(line, "profile ", 8) == 0) {
      print_profile_line(line);
      continue;
    }
    const char* f = std::strstr(line, "first_ms=");
    const char* b = std::strstr(line, "best_ms=");
    const char* sp = std::strchr(line, ' ');
    if (f == nullptr || b == nullptr || sp == nullptr) continue;
    PeerTimes& t = out[std::string(line, static_cast<size_t>(sp - line))];
    t.first_ms = std::atof(f + 9);
    t.best_ms = std::atof(b + 8);
  }
  pclose(p);
  return out;
}

}  // namespace peer_detail

// `name` is a graph of make_encoders.py; `runs` timed calls after the first
// of each form.
inline PeerForms onnx_peers(const char* name, int threads, int runs = 3, bool profile = false) {
  PeerForms out;
  const std::string dir = peer_dir();
  const std::string forms[3] = {name, std::string(name) + "_int8", std::string(name) + "_int8_fused"};
  std::string cases;
  for (const std::string& f : forms) {
    if (peer_detail::ensure_graph(dir, f)) cases += f + ":" + std::to_string(threads) + " ";
  }
  if (cases.empty()) return out;
  std::map<std::string, PeerTimes> got = peer_detail::run(dir, cases, runs, profile);
  out.f32 = got[forms[0]];
  out.int8 = got[forms[1]];
  out.int8_fused = got[forms[2]];
  return out;
}

// The F32 form alone (for the benchmarks that have no 8-bit weights).
inline PeerTimes onnx_peer(const char* name, int threads, int runs = 3) {
  const std::string dir = peer_dir();
  if (!peer_detail::ensure_graph(dir, name)) return {};
  return peer_detail::run(dir, std::string(name) + ":" + std::to_string(threads), runs, false)[name];
}

// The peer's counters (a google-benchmark State) beside the engine's best_ms: onnx_f32_ms,
// onnx_int8_ms (DynamicQuantizeLinear and MatMulInteger), onnx_int8_fused_ms,
// their first calls, and vs_onnx_f32 / vs_onnx_int8 = the peer's time (the
// faster 8-bit form) / the engine's: above 1 the engine is ahead.
template <class State>
void set_peer_counters(State& state, const PeerForms& peer, double engine_ms) {
  const auto put = [&](const char* key, const PeerTimes& t) {
    if (t.best_ms <= 0) return;
    state.counters[std::string(key) + "_ms"] = t.best_ms;
    state.counters[std::string(key) + "_first_ms"] = t.first_ms;
  };
  put("onnx_f32", peer.f32);
  put("onnx_int8", peer.int8);
  put("onnx_int8_fused", peer.int8_fused);
  if (engine_ms <= 0) return;
  if (peer.f32.best_ms > 0) state.counters["vs_onnx_f32"] = peer.f32.best_ms / engine_ms;
  if (peer.int8_best_ms() > 0) state.counters["vs_onnx_int8"] = peer.int8_best_ms() / engine_ms;
}

// The same as one printed line, for the benchmarks with a main of their own.
inline void print_peer_line(const PeerForms& peer, double engine_ms) {
  if (peer.f32.best_ms <= 0 && peer.int8_best_ms() <= 0) {
    std::printf("    ONNX Runtime: not run (python3-onnx, node or onnxruntime-node missing)\n");
    return;
  }
  std::printf(
      "    ONNX Runtime: F32 %.1f ms, int8 %.1f ms, int8 fused %.1f ms; engine %.1f ms: vs_onnx_f32 %.2f, "
      "vs_onnx_int8 %.2f\n",
      peer.f32.best_ms, peer.int8.best_ms, peer.int8_fused.best_ms, engine_ms,
      peer.f32.best_ms > 0 ? peer.f32.best_ms / engine_ms : 0.0,
      peer.int8_best_ms() > 0 ? peer.int8_best_ms() / engine_ms : 0.0);
}

}  // namespace engine_bench
