/*
 * Counts heap allocations by replacing the global operator new: a request passes a check of the
 * shared flags, then goes to malloc. Arming sets which threads count and zeroes the counter before
 * it raises the flag; disarming lowers the flag and reads the total. One counter serves the
 * process, so two armed spans must not overlap.
 */
#include "worker_allocations.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace worker_allocations {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_every_thread{false};
std::atomic<size_t> g_count{0};
pthread_t g_armer{};

void note() {
  if (g_armed.load(std::memory_order_acquire) &&
      (g_every_thread.load(std::memory_order_relaxed) || pthread_equal(pthread_self(), g_armer) == 0)) {
    g_count.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void arm() {
  g_armer = pthread_self();
  g_every_thread.store(false, std::memory_order_relaxed);
  g_count.store(0, std::memory_order_relaxed);
  // Stored last with release order: a thread whose acquire load sees the flag also sees g_armer,
  // which is not atomic.
  g_armed.store(true, std::memory_order_release);
}

void arm_every_thread() {
  g_every_thread.store(true, std::memory_order_relaxed);
  g_count.store(0, std::memory_order_relaxed);
  g_armed.store(true, std::memory_order_release);
}

size_t disarm() {
  g_armed.store(false, std::memory_order_release);
  return g_count.load(std::memory_order_relaxed);
}

}  // namespace worker_allocations

// The global allocation functions over malloc, each allocation noted. The
// library's own operator delete frees with free(), which matches them.
void* operator new(std::size_t n) {
  worker_allocations::note();
  // Zero bytes become one, since malloc(0) may return null and would throw here.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t n) { return ::operator new(n); }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  worker_allocations::note();
  return std::malloc(n != 0 ? n : 1);
}

void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
