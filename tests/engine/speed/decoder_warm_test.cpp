// The decoder's weights are mapped when Qwen3-ASR opens: its file is mapped
// into memory page by page as it is read, and left to the first prefill
// the decoder's pages (most of the file) would be faulted in inside it.
// After the open, every page of the weights a pass reads is in the
// process's page tables (the kernel's page map says so); the token
// embeddings, read by the row, are left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "families/qwen3_asr/qwen3_asr.h"
#include "families/qwen3_asr/qwen3_asr_impl.h"
#include "ggml.h"
#include "qwen3_asr_model.hpp"
#include "testkit/testkit.hpp"
#include "worker_allocations.hpp"

namespace {

// Pages of [data, data + bytes) that the page map shows present; -1 when the
// map cannot be read.
int64_t pages_present(const void* data, size_t bytes, int64_t& pages) {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = ::open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return -1;
  const auto first = reinterpret_cast<uintptr_t>(data) / static_cast<uintptr_t>(page);
  const auto last = (reinterpret_cast<uintptr_t>(data) + bytes - 1) / static_cast<uintptr_t>(page);
  int64_t present = 0;
  pages = 0;
  for (uintptr_t v = first; v <= last; ++v) {
    uint64_t entry = 0;
    if (pread(fd, &entry, sizeof(entry), static_cast<off_t>(v * sizeof(entry))) != sizeof(entry)) {
      ::close(fd);
      return -1;
    }
    ++pages;
    if ((entry >> 63) != 0) ++present;
  }
  ::close(fd);
  return present;
}

struct CtxDeleter {
  void operator()(qwen3_asr_context* c) const { qwen3_asr_free(c); }
};

TEST(DecoderWarm, TheOpenMapsEveryPageOfTheWeightsAPassReads) {
  brelvo::testkit::TempDir dir;
  const auto path = dir / "q8.gguf";
  ASSERT_TRUE(qwen3_asr_test::tiny_model({GGML_TYPE_Q8_0, false}).gguf.write(path));
  qwen3_asr_context_params p = qwen3_asr_context_default_params();
  p.verbosity = 0;
  p.use_gpu = false;
  std::unique_ptr<qwen3_asr_context, CtxDeleter> c(qwen3_asr_init_from_file(path.string().c_str(), p));
  ASSERT_TRUE(c);
  int64_t checked = 0;
  for (const orvikasr::core_llm::Layer& l : c->layers) {
    for (const ggml_tensor* t :
         {l.attn_norm, l.out, l.ffn_norm, l.gate, l.up, l.down, l.qkv != nullptr ? l.qkv : l.q}) {
      ASSERT_NE(t, nullptr);
      int64_t pages = 0;
      const int64_t present = pages_present(t->data, ggml_nbytes(t), pages);
      if (present < 0) GTEST_SKIP() << "no page map";
      EXPECT_EQ(present, pages) << ggml_get_name(t);
      checked += pages;
    }
  }
  int64_t pages = 0;
  EXPECT_EQ(pages_present(c->output->data, ggml_nbytes(c->output), pages), pages);
  EXPECT_GT(checked, 10);
}

// Making the cache runs one pass on the session's threads, so that the
// first decoding pass finds the compute buffer, the CPU backend's work
// memory and the kernels' per-thread rows made: counted on every thread,
// it allocates no more than the pass after it, on 2 threads and on 8.
TEST(DecoderWarm, TheFirstDecodingPassAllocatesNoMoreThanTheNext) {
  brelvo::testkit::TempDir dir;
  const auto path = dir / "q8.gguf";
  ASSERT_TRUE(qwen3_asr_test::tiny_model({GGML_TYPE_Q8_0, false}).gguf.write(path));
  for (const int threads : {2, 8}) {
    SCOPED_TRACE(threads);
    qwen3_asr_context_params p = qwen3_asr_context_default_params();
    p.verbosity = 0;
    p.use_gpu = false;
    p.n_threads = threads;
    std::unique_ptr<qwen3_asr_context, CtxDeleter> c(qwen3_asr_init_from_file(path.string().c_str(), p));
    ASSERT_TRUE(c);
    ASSERT_EQ(qwen3_asr_kv_init(c.get(), 64), 1);
    std::vector<size_t> counted;
    for (int32_t pass = 0; pass < 3; ++pass) {
      const int32_t id = 5 + pass;
      float* e = qwen3_asr_embed_tokens(c.get(), &id, 1);
      ASSERT_NE(e, nullptr);
      int32_t vocab = 0;
      worker_allocations::arm_every_thread();
      float* logits = qwen3_asr_run_llm_kv(c.get(), e, 1, pass, nullptr, &vocab);
      counted.push_back(worker_allocations::disarm());
      std::free(e);
      ASSERT_NE(logits, nullptr);
      std::free(logits);
    }
    EXPECT_EQ(counted[0], counted[1]);
    EXPECT_EQ(counted[1], counted[2]);
  }
}

}  // namespace
