// A stage's wall time for the families' developer timing switches: when the
// timer stops (at the end of its scope or by stop()), and the family's switch
// answers true, it prints "  <tag>: <stage> <ms> ms" on standard error.
//
//   bool bench_on();  // the family's switch, read once per process
//   struct StageTimer : orvikasr::core_stage_timer::Timer {
//     explicit StageTimer(const char* stage) : Timer(bench_on, "voxtral_bench", stage) {}
//   };
//   { StageTimer t("encoder"); ... }
#pragma once

#include <chrono>
#include <cstdio>

namespace orvikasr {
namespace core_stage_timer {

class Timer {
 public:
  Timer(bool (*on)(), const char* tag, const char* stage)
      : on_(on), tag_(tag), stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Prints once; later calls and the destructor do nothing.
  void stop() {
    if (stage_ == nullptr) return;
    if (on_ != nullptr && on_()) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
      std::fprintf(stderr, "  %s: %-22s %.2f ms\n", tag_, stage_, ms);
    }
    stage_ = nullptr;
  }

 private:
  bool (*on_)();
  const char* tag_;
  const char* stage_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace core_stage_timer
}  // namespace orvikasr
