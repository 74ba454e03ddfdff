// ONNX Runtime on the same architectures and shapes as an engine benchmark,
// timed in the same run between the engine's own stages: the graphs of
// peer/make_encoders.py (random F32 weights, written once into
// $BRELVO_ONNX_PEER_DIR, else /tmp/brelvo-onnx-peer-2) run by
// peer/run_peer.js under node with onnxruntime-node (the copy the Whisper
// VAD tests use). Each graph comes in three forms: F32, and the two 8-bit
// forms of the runtime's dynamic quantisation (DynamicQuantizeLinear and
// MatMulInteger, and the fused DynamicQuantizeMatMul), the honest peers of
// the engine's Q8_0 weights. The encoder benchmarks time the engine only in
// rounds paired with the peer's (onnx_paired): one node process keeps the
// three sessions open and each round makes one engine call and one call of
// each form, so that a machine whose speed drifts from minute to minute (a
// shared host can halve it) slows both sides of a ratio alike, and the
// engine's fastest call of those rounds is its one figure, the ceilings'
// shares and the ratios to the peer are taken from.
// Where python3-onnx, node or onnxruntime-node is missing the peer reports
// nothing and the engine's rounds run alone, timed the same way.
//
// With `profile` the runtime's profiler times one more call of each form,
// and its classes are printed to standard error beside the engine's node
// profile (node_profile.hpp).
//
// PyTorch cannot be installed here: its figures for the same shapes, taken
// on another machine, are printed as `pytorch_quoted_ms` beside the measured
// ones and never divided by them (this run's CPU may be another kind).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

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

// A private temporary folder for one peer process, removed with it: ONNX
// Runtime leaves its telemetry's session and log files in TMPDIR on every
// run.
class PeerTmp {
 public:
  PeerTmp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "onnx-peer-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~PeerTmp() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PeerTmp(const PeerTmp&) = delete;
  PeerTmp& operator=(const PeerTmp&) = delete;
  // "TMPDIR=<folder>", or "" when it could not be made.
  std::string variable() const { return path_.empty() ? std::string() : "TMPDIR=" + path_.string(); }

 private:
  std::filesystem::path path_;
};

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
  const PeerTmp tmp;
  const std::string cmd = tmp.variable() + " " + (profile ? "BRELVO_PEER_PROFILE=1 " : "") + "NODE_PATH='" +
                          BRELVO_PEER_NODE_PATH + "' node '" + BRELVO_PEER_SCRIPTS + "/run_peer.js' '" + dir + "' " +
                          std::to_string(runs) + " " + cases;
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

// run_peer.js --serve in a child process: commands to its standard input,
// replies read from its standard output a line at a time.
class Server {
 public:
  explicit Server(const std::string& dir) {
    std::signal(SIGPIPE, SIG_IGN);  // a server that died fails the next command, not the benchmark
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const std::string node_path = std::string("NODE_PATH=") + BRELVO_PEER_NODE_PATH;
    std::vector<std::string> env{node_path};
    if (!tmp_.variable().empty()) env.push_back(tmp_.variable());
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NODE_PATH=", 10) != 0 && (tmp_.variable().empty() || std::strncmp(*e, "TMPDIR=", 7) != 0))
        env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string script = std::string(BRELVO_PEER_SCRIPTS) + "/run_peer.js";
    std::string node = "node", serve = "--serve", d = dir;
    char* argv[] = {node.data(), script.data(), d.data(), serve.data(), nullptr};
    const bool ok = posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (!ok) {
      pid_ = -1;
      close(in[1]);
      close(out[0]);
      return;
    }
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Server() {
    if (to_ != nullptr) std::fclose(to_);  // end of input: the server closes its sessions and exits
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool running() const { return to_ != nullptr && from_ != nullptr; }

  // Sends one command; the value of `key` in the reply about `name`, or -1
  // where it failed or the server is gone. Profile lines on the way are
  // printed as tables.
  double ask(const std::string& command, const std::string& name, const char* key) {
    if (!running() || std::fprintf(to_, "%s\n", command.c_str()) < 0 || std::fflush(to_) != 0) return -1;
    char line[1024];
    while (std::fgets(line, sizeof(line), from_) != nullptr) {
      if (std::strncmp(line, "profile ", 8) == 0) {
        print_profile_line(line);
        continue;
      }
      if (std::strncmp(line, name.c_str(), name.size()) != 0 || line[name.size()] != ' ') continue;
      const char* v = std::strstr(line + name.size(), key);
      return v != nullptr ? std::atof(v + std::strlen(key)) : -1;
    }
    return -1;
  }

 private:
  PeerTmp tmp_;  // removed once the server has exited
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A pause between the engine's calls and the peer's: the threads of the one
// that ran last stop spinning before the other starts.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace peer_detail

// Rounds of onnx_paired: the fastest of five, where a shared host's speed
// wanders by a fifth from call to call.
inline constexpr int kPairedRounds = 5;

// The peer's three forms and the engine timed in the same rounds.
struct Paired {
  PeerForms peer;
  double engine_ms = -1;  // the engine's fastest call of the rounds; -1 when a call failed
};

// The one engine figure of an encoder benchmark. The peer's forms of graph
// `name` open in one process (their first calls), then `rounds` rounds each
// make one call of the engine (`call`, true when it ran) and one of every
// form; the fastest of each. With `profile`, one more call of each form
// with the runtime's profiler, its classes printed to standard error.
// Where the peer cannot run (`name` null, a graph or the runtime missing)
// the engine's rounds run alone with the same pauses, so that its figure is
// the same quantity with or without the peer.
//
// Before each engine call `reading` runs after a pause, and another pause
// follows it: the engine's watches of the others' load would otherwise
// read the peer's calls (load_reading.hpp).
template <class Call, class Reading>
Paired onnx_paired(const char* name, int threads, int rounds, bool profile, Call call, Reading reading) {
  Paired out;
  const std::string dir = peer_dir();
  // Each form's graph beside the times it fills.
  std::vector<std::pair<std::string, PeerTimes*>> forms;
  if (name != nullptr) {
    const std::pair<std::string, PeerTimes*> all[3] = {{name, &out.peer.f32},
                                                       {std::string(name) + "_int8", &out.peer.int8},
                                                       {std::string(name) + "_int8_fused", &out.peer.int8_fused}};
    for (const auto& f : all) {
      if (peer_detail::ensure_graph(dir, f.first)) forms.push_back(f);
    }
  }
  std::unique_ptr<peer_detail::Server> server;
  if (!forms.empty()) server = std::make_unique<peer_detail::Server>(dir);
  if (server == nullptr || !server->running()) forms.clear();
  for (const auto& [f, t] : forms)
    t->first_ms = server->ask("open " + f + " " + std::to_string(threads), f, "first_ms=");
  double fastest = 1e30;
  for (int r = 0; r < rounds; ++r) {
    peer_detail::settle();
    reading();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the rule's tenth of a second
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) return out;
    fastest =
        std::min(fastest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (const auto& [f, t] : forms) {
      peer_detail::settle();
      if (t->first_ms <= 0) continue;
      const double p = server->ask("run " + f, f, "ms=");
      if (p > 0) t->best_ms = t->best_ms <= 0 ? p : std::min(t->best_ms, p);
    }
  }
  if (rounds > 0) out.engine_ms = fastest;
  if (profile) {
    for (const auto& [f, t] : forms) {
      if (t->first_ms > 0) server->ask("profile " + f, f, "profiled");
    }
  }
  return out;
}

// The F32 form alone (for the benchmarks that have no 8-bit weights).
inline PeerTimes onnx_peer(const char* name, int threads, int runs = 3) {
  const std::string dir = peer_dir();
  if (!peer_detail::ensure_graph(dir, name)) return {};
  return peer_detail::run(dir, std::string(name) + ":" + std::to_string(threads), runs, false)[name];
}

// The counters of a google-benchmark State from onnx_paired's rounds:
// engine_ms, the engine's figure; onnx_f32_ms, onnx_int8_ms
// (DynamicQuantizeLinear and MatMulInteger), onnx_int8_fused_ms and their
// first calls; vs_onnx_f32 / vs_onnx_int8 = the peer's time (the faster
// 8-bit form) / engine_ms: above 1 the engine is ahead.
template <class State>
void set_peer_counters(State& state, const Paired& paired) {
  const PeerForms& peer = paired.peer;
  const double engine_ms = paired.engine_ms;
  const auto put = [&](const char* key, const PeerTimes& t) {
    if (t.best_ms <= 0) return;
    state.counters[std::string(key) + "_ms"] = t.best_ms;
    state.counters[std::string(key) + "_first_ms"] = t.first_ms;
  };
  put("onnx_f32", peer.f32);
  put("onnx_int8", peer.int8);
  put("onnx_int8_fused", peer.int8_fused);
  if (engine_ms <= 0) return;
  state.counters["engine_ms"] = engine_ms;
  if (peer.f32.best_ms > 0) state.counters["vs_onnx_f32"] = peer.f32.best_ms / engine_ms;
  if (peer.int8_best_ms() > 0) state.counters["vs_onnx_int8"] = peer.int8_best_ms() / engine_ms;
}

// The same as one printed line, for the benchmarks with a main of their own.
inline void print_peer_line(const Paired& paired) {
  const PeerForms& peer = paired.peer;
  const double engine_ms = paired.engine_ms;
  if (peer.f32.best_ms <= 0 && peer.int8_best_ms() <= 0) {
    std::printf("    engine %.1f ms; ONNX Runtime: not run\n", engine_ms);
    return;
  }
  std::printf(
      "    engine %.1f ms; ONNX Runtime: F32 %.1f ms, int8 %.1f ms, int8 fused %.1f ms: vs_onnx_f32 %.2f, "
      "vs_onnx_int8 %.2f\n",
      engine_ms, peer.f32.best_ms, peer.int8.best_ms, peer.int8_fused.best_ms,
      peer.f32.best_ms > 0 && engine_ms > 0 ? peer.f32.best_ms / engine_ms : 0.0,
      peer.int8_best_ms() > 0 && engine_ms > 0 ? peer.int8_best_ms() / engine_ms : 0.0);
}

// One case of a google-benchmark encoder benchmark (one iteration, manual
// time): onnx_paired's rounds with the runtime's profile, engine_ms as the
// case's time and its counters (set_peer_counters). `call` is true when it
// ran; a failed call fails the case.
template <class State, class Call, class Reading>
Paired paired_case(State& state, const char* name, int threads, Call call, Reading reading) {
  Paired paired;
  for (auto _ : state) {
    paired = onnx_paired(name, threads, kPairedRounds, /*profile=*/true, call, reading);
    if (paired.engine_ms <= 0) {
      state.SkipWithError("the engine's call failed");
      break;
    }
    state.SetIterationTime(paired.engine_ms * 1e-3);
  }
  set_peer_counters(state, paired);
  return paired;
}

// onnx_paired's rounds (with the runtime's profile) for an engine call of no
// result, for the benchmarks with a main of their own (print_peer_line
// prints them).
template <class Call, class Reading>
Paired paired_rounds(const char* name, int threads, Call call, Reading reading) {
  return onnx_paired(
      name, threads, kPairedRounds, /*profile=*/true,
      [&] {
        call();
        return true;
      },
      reading);
}

}  // namespace engine_bench
