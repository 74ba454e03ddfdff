// Model files whose tensors hold no bytes (a zero-element tensor, the data
// section empty at the end of the file) are refused with a message on every
// load path, through the loader and through the session open, never aborted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files/gguf_loader.h"
#include "engine/kit/gguf_model.hpp"
#include "ggml-cpu.h"
#include "gguf.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;

// A GGUF file written byte by byte (ggml's writer has no data to write for
// it): the architecture key, one tensor of zero elements, and the data
// section, empty, at the end of the file.
std::filesystem::path write_empty_model(const TempDir& dir) {
  std::string b = "GGUF";
  const auto u32 = [&b](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u64 = [&b](uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); };
  const auto str = [&](const std::string& s) {
    u64(s.size());
    b += s;
  };
  u32(3);  // version
  u64(1);  // tensors
  u64(1);  // keys
  str("general.architecture");
  u32(GGUF_TYPE_STRING);
  str("qwen3-asr");
  str("t");
  u32(1);  // dimensions
  u64(0);  // ne[0]
  u32(GGML_TYPE_F32);
  u64(0);  // offset
  b.resize((b.size() + 31) / 32 * 32, '\0');
  const auto path = dir / "empty.gguf";
  std::ofstream(path, std::ios::binary) << b;
  return path;
}

class EmptyModel : public ::testing::TestWithParam<const char*> {};  // the mmap switch

TEST_P(EmptyModel, LoaderRefusesItWithAMessage) {
  TempDir dir;
  const auto path = write_empty_model(dir);
  const auto layout = orvikasr_testkit::read_layout(path);
  EXPECT_EQ(layout.data_offset,
            std::filesystem::file_size(path));  // the data section is empty
  ScopedEnv mmap("ORVIKASR_GGUF_MMAP", GetParam());
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  orvikasr::core_gguf::WeightLoad wl;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_gguf::load_weights(path.string().c_str(), cpu, "t", wl));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tensors hold no data"), std::string::npos) << err;
  EXPECT_EQ(wl.ctx, nullptr);
  EXPECT_EQ(wl.buf, nullptr);
  orvikasr::core_gguf::free_weights(wl);
  ggml_backend_free(cpu);
}

TEST_P(EmptyModel, SessionOpenRefusesItWithAMessage) {
  TempDir dir;
  const auto path = write_empty_model(dir);
  ScopedEnv mmap("ORVIKASR_GGUF_MMAP", GetParam());
  orvikasr_session_params p{};
  p.version = 2;
  p.n_threads = 1;
  p.use_gpu = 0;
  p.flash_attn = 1;
  p.gpu_device = -1;
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_with_params(path.string().c_str(), nullptr, &p);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, nullptr);
  orvikasr_session_close(s);
  EXPECT_NE(err.find("tensors hold no data"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(BothLoadPaths, EmptyModel, ::testing::Values("1", "0"));

}  // namespace
