/*
 * Tests loading of GGUF model files: weights bound to a mapping of the file or copied, filtered,
 * split over two backends, fitted to a limited device or repacked, and then the metadata getters
 * and name helpers. Most tests write a tiny model to a temporary directory, load it into the
 * fixture's wl_ and compare each tensor with its bytes in the file. Others cut or patch the file
 * first and expect a message and an empty result. Fixtures build on LoaderTest, which owns the CPU
 * backend and frees the weights before it. Several loader settings are process-wide, so they are
 * set back after use.
 */
#include "core/files/gguf_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/files/key_table.h"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/standin_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Four tensors of three types; blk.0 is the largest (8192 bytes).
GgufModel small_model() {
  GgufModel m("testarch");
  m.set_u32("test.n_embd", 64);
  // The sizes matter to the tests with a 5000-byte limit: the two F32 tensors take 64*16*4 = 4096
  // bytes each, the F16 one takes 64*64*2 = 8192, and the Q8_0 one takes 128 blocks of 34 bytes =
  // 4352. So blk.0 alone goes over.
  m.add_tensor("tok_embd.weight", {64, 16}, GGML_TYPE_F32);
  m.add_tensor("blk.0.attn.weight", {64, 64}, GGML_TYPE_F16);
  m.add_tensor("blk.1.attn.weight", {64, 64}, GGML_TYPE_Q8_0);
  m.add_tensor("output.weight", {64, 16}, GGML_TYPE_F32);
  return m;
}

std::string read_all(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are on disk, which the comparisons at computed offsets
  // need.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every loaded tensor holds exactly its bytes in the file.
void expect_matches_file(const std::filesystem::path& path, const orvikasr::core_gguf::WeightLoad& wl) {
  const std::string file = read_all(path);
  const auto layout = orvikasr_testkit::read_layout(path);
  for (const auto& t : layout.tensors) {
    ggml_tensor* x = orvikasr::core_gguf::try_get(wl.tensors, t.name.c_str());
    // A failed ASSERT leaves this helper, not the calling test, so the caller carries on after it.
    ASSERT_NE(x, nullptr) << t.name;
    ASSERT_EQ(ggml_nbytes(x), t.size);
    std::string got(t.size, '\0');
    // The read goes through the backend call and not through the data pointer, so the same check
    // works for tensors in device or repacking buffers that the CPU may not address directly.
    ggml_backend_tensor_get(x, got.data(), 0, t.size);
    // Tensor offsets in a GGUF file count from the start of the data section, so data_offset is
    // added to get the place in the file.
    EXPECT_EQ(got, file.substr(layout.data_offset + t.offset, t.size)) << t.name;
  }
}

void expect_empty(const orvikasr::core_gguf::WeightLoad& wl) {
  EXPECT_EQ(wl.ctx, nullptr);
  EXPECT_EQ(wl.buf, nullptr);
  EXPECT_EQ(wl.buf_cpu, nullptr);
  EXPECT_TRUE(wl.tensors.empty());
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_ = ggml_backend_cpu_init();
    ASSERT_NE(cpu_, nullptr);
    ASSERT_TRUE(small_model().write(path_));
  }
  void TearDown() override {
    // Weights go before the backend they were loaded with. Freeing an already empty wl_ is fine,
    // so tests may free it themselves first.
    orvikasr::core_gguf::free_weights(wl_);
    // This switch is process-wide; left on, it would make later tests read files where they expect
    // a mapping.
    orvikasr::core_gguf::detail::set_mapping_disabled_for_tests(false);
    ggml_backend_free(cpu_);
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path path_ = dir_ / "model.gguf";
  ggml_backend_t cpu_ = nullptr;
  orvikasr::core_gguf::WeightLoad wl_;
};

TEST_F(LoaderTest, CpuLoadBindsTensorsIntoAPrivateMappingOfTheFile) {
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "t", wl_));
  EXPECT_TRUE(orvikasr::core_gguf::detail::is_private_mmap_buffer(wl_.buf.get()));
  EXPECT_EQ(wl_.tensors.size(), 4u);
  expect_matches_file(path_, wl_);
  // Copy-on-write: writing a weight never reaches the file.
  const std::string before = read_all(path_);
  // Overwrites one weight with zeros through the backend and then compares the whole file with its
  // earlier contents.
  ggml_tensor* t = wl_.tensors.at("output.weight");
  std::vector<float> zeros(ggml_nelements(t), 0.0f);
  ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
  EXPECT_EQ(read_all(path_), before);
  // Called here on a mapped buffer; elsewhere it is also given a device buffer and null, and it
  // must accept each of them.
  orvikasr::core_gguf::mmap_advise_random(wl_.buf.get());
  orvikasr::core_gguf::free_weights(wl_);
  expect_empty(wl_);
}

TEST_F(LoaderTest, MmapSwitchOffUsesTheCopyingPath) {
  // With the mapping switched off the load still has to succeed and give the same bytes; what
  // changes is the kind of buffer behind the tensors.
  ScopedEnv env("ORVIKASR_GGUF_MMAP", "0");
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "t", wl_));
  EXPECT_FALSE(orvikasr::core_gguf::detail::is_private_mmap_buffer(wl_.buf.get()));
  expect_matches_file(path_, wl_);
}

TEST_F(LoaderTest, UnmappableFileIsReadInstead) {
  // Acts below the environment switch: the loader still wants a mapping but can't get one, so it
  // has to fall back to reading the file.
  orvikasr::core_gguf::detail::set_mapping_disabled_for_tests(true);
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "t", wl_));
  EXPECT_FALSE(orvikasr::core_gguf::detail::is_private_mmap_buffer(wl_.buf.get()));
  expect_matches_file(path_, wl_);
}

TEST_F(LoaderTest, ResidencySwitchesStillLoad) {
  // Both switches affect how the pages are held in memory, so the test asks just that the load
  // succeeds and the contents stay the same.
  ScopedEnv preload("ORVIKASR_GGUF_PRELOAD", "1");
  ScopedEnv lock("ORVIKASR_MLOCK", "1");
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "t", wl_));
  expect_matches_file(path_, wl_);
}

// One row per route through the loader. A row whose fallback is null expects no particular message
// before the failing copy, while the "mmap" row expects two: the zero-copy attempt gives up first,
// then the copy fails too.
struct TruncCase {
  const char* name;
  const char* mmap;      // ORVIKASR_GGUF_MMAP
  bool no_mapping;       // reads instead of mappings
  const char* fallback;  // message of the zero-copy path (or null)
  const char* failure;   // message of the failing copy
};

class TruncatedFileTest : public LoaderTest, public ::testing::WithParamInterface<TruncCase> {};

TEST_P(TruncatedFileTest, FileCutInsideTheLastTensorFailsItsLoad) {
  const TruncCase& c = GetParam();
  const auto layout = orvikasr_testkit::read_layout(path_);
  // Cuts 10 bytes off the end of the last tensor. The header stays whole, so the metadata parses
  // and the error has to come from the check of the tensor ranges.
  ASSERT_TRUE(orvikasr_testkit::truncate_file(path_, layout.end_of("output.weight") - 10));
  ScopedEnv env("ORVIKASR_GGUF_MMAP", c.mmap);
  // TearDown sets this back to false.
  orvikasr::core_gguf::detail::set_mapping_disabled_for_tests(c.no_mapping);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  if (c.fallback != nullptr) {
    EXPECT_NE(err.find(c.fallback), std::string::npos) << err;
  }
  EXPECT_NE(err.find(c.failure), std::string::npos) << err;
  // A failed load must leave nothing behind: no context, no buffer and no entry in the tensor map,
  // including the tensors that lie wholly inside the file.
  expect_empty(wl_);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TruncatedFileTest,
    ::testing::Values(
        TruncCase{"mmap", nullptr, false, "t: mmap bounds check failed for tensor 'output.weight'",
                  "t: mmap legacy path: tensor 'output.weight' exceeds file bounds"},
        TruncCase{"copy", "0", false, nullptr, "t: mmap legacy path: tensor 'output.weight' exceeds file bounds"},
        // Without a mapping the ranges are still checked before anything is allocated.
        TruncCase{"read", nullptr, true, nullptr, "t: mmap legacy path: tensor 'output.weight' exceeds file bounds"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes to write over a well-formed file at the given offset; the file length stays the same.
struct PatchCase {
  const char* name;
  size_t offset;
  std::vector<uint8_t> bytes;
};

class MalformedFileTest : public LoaderTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(MalformedFileTest, MalformedHeaderIsRefusedWithAMessage) {
  const PatchCase& c = GetParam();
  ASSERT_TRUE(orvikasr_testkit::patch_file(path_, c.offset, c.bytes.data(), c.bytes.size()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("t: failed to load tensor metadata from"), std::string::npos) << err;
  expect_empty(wl_);
  // The metadata reader has to refuse the same file by itself, since callers may use it without
  // loading weights.
  EXPECT_EQ(orvikasr::core_gguf::open_metadata(path_.c_str()), nullptr);
}

// Each row damages one header field. Numbers are little-endian: the version becomes 65535, the
// tensor count 0x0fffffffffffffff and the key count 4294967295, which are far more entries than
// this small file can hold. The two counts are 8 bytes each and stand side by side, hence the + 8.
INSTANTIATE_TEST_SUITE_P(Headers, MalformedFileTest,
                         ::testing::Values(PatchCase{"magic", 0, {'G', 'G', 'X', 'F'}},
                                           PatchCase{"version", 4, {0xff, 0xff, 0, 0}},
                                           PatchCase{"tensor_count",
                                                     orvikasr_testkit::kTensorCountOffset,
                                                     {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f}},
                                           PatchCase{"kv_count",
                                                     orvikasr_testkit::kTensorCountOffset + 8,
                                                     {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, FileCutInsideTheMetadataFails) {
  // The fixed GGUF header takes 24 bytes, so a length of 40 ends 16 bytes into the key-value
  // section.
  ASSERT_TRUE(orvikasr_testkit::truncate_file(path_, 40));
  EXPECT_FALSE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "t", wl_));
  expect_empty(wl_);
}

TEST_F(LoaderTest, NullBackendIsRefused) {
  testing::internal::CaptureStderr();
  // The tag is null as well, and the message then starts with "core_gguf" in its place.
  EXPECT_FALSE(orvikasr::core_gguf::load_weights(path_.c_str(), nullptr, nullptr, wl_));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("core_gguf: no ggml backend available"), std::string::npos);
}

// Predicates in the loader's callback form: a tensor name and a user pointer, which these four
// ignore.
bool keep_blocks(const char* name, void*) { return std::strncmp(name, "blk.", 4) == 0; }
bool keep_none(const char*, void*) { return false; }
bool always(const char*, void*) { return true; }
bool never(const char*, void*) { return false; }

TEST_F(LoaderTest, FilteredLoadKeepsOnlyTheChosenTensors) {
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_filtered(path_.c_str(), cpu_, keep_blocks, nullptr, "t", wl_));
  EXPECT_EQ(wl_.tensors.size(), 2u);
  EXPECT_EQ(orvikasr::core_gguf::try_get(wl_.tensors, "output.weight"), nullptr);
  const std::string file = read_all(path_);
  const auto layout = orvikasr_testkit::read_layout(path_);
  for (const char* n : {"blk.0.attn.weight", "blk.1.attn.weight"}) {
    ggml_tensor* t = wl_.tensors.at(n);
    std::string got(ggml_nbytes(t), '\0');
    ggml_backend_tensor_get(t, got.data(), 0, got.size());
    // The kept tensors aren't neighbours of the data start, so each must be read from its own
    // offset in the file; packing the selection from the first byte on would fail here.
    EXPECT_EQ(got, file.substr(layout.start_of(n), got.size())) << n;
  }
}

TEST_F(LoaderTest, FilteredLoadOnTheCopyingPath) {
  ScopedEnv env("ORVIKASR_GGUF_MMAP", "0");
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_filtered(path_.c_str(), cpu_, keep_blocks, nullptr, "t", wl_));
  EXPECT_EQ(wl_.tensors.size(), 2u);
}

TEST_F(LoaderTest, FilteredLoadRefusesAnEmptySelectionAndANullPredicate) {
  testing::internal::CaptureStderr();
  // A filter that keeps nothing is an error and not an empty success; a null predicate is refused
  // with a message of its own.
  EXPECT_FALSE(orvikasr::core_gguf::load_weights_filtered(path_.c_str(), cpu_, keep_none, nullptr, "t", wl_));
  EXPECT_FALSE(orvikasr::core_gguf::load_weights_filtered(path_.c_str(), cpu_, nullptr, nullptr, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("t: tensor filter selected no weights"), std::string::npos);
  EXPECT_NE(err.find("t: load_weights_filtered requires a non-null tensor predicate"), std::string::npos);
  expect_empty(wl_);
}

TEST_F(LoaderTest, SplitAcrossTwoCpuBackendsInTinyChunks) {
  // A limit of 5000 bytes forces several buffers: 4096 fits, but adding the next tensor of 8192
  // would not, and that one is larger than the limit by itself.
  ScopedEnv chunk("ORVIKASR_GGUF_MAX_ALLOC_CHUNK", "5000");
  ggml_backend_t second = ggml_backend_cpu_init();
  int32_t limit = 1;  // blk.0 and the non-block tensors on the first backend
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_split(path_.c_str(), cpu_, second,
                                                      orvikasr::core_gguf::is_gpu_tensor_blk, &limit, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  // The second backend is freed before its tensors are read below, so the loaded buffers have to
  // stay usable without the backend object that was passed in.
  ggml_backend_free(second);
  // The sizes print as 0 MiB because they are rounded down: the first group is 4096 + 8192 + 4096
  // = 16384 bytes. The tensor counts are what shows the split.
  EXPECT_NE(err.find("t: weight residency: gpu=0 MiB (3 tensors), cpu=0 MiB (1 tensors)"), std::string::npos) << err;
  ASSERT_NE(wl_.buf.get(), nullptr);
  ASSERT_NE(wl_.buf_cpu.get(), nullptr);
  // tok_embd (4096) | blk.0 (8192, beyond the limit: a chunk of its own) | output (4096)
  EXPECT_EQ(wl_.extra_bufs.size(), 2u);
  // Three chunks in total: the first is wl_.buf itself and the chain counts the two behind it. The
  // single tensor on the other side needs no chain.
  EXPECT_EQ(orvikasr::core_gguf::detail::chain_length(wl_.buf.get()), 2u);
  EXPECT_EQ(orvikasr::core_gguf::detail::chain_length(wl_.buf_cpu.get()), 0u);
  EXPECT_EQ(wl_.tensors.at("blk.1.attn.weight")->buffer, wl_.buf_cpu.get());
  EXPECT_EQ(wl_.tensors.at("tok_embd.weight")->buffer, wl_.buf.get());
  expect_matches_file(path_, wl_);
}

TEST_F(LoaderTest, SplitWithAnEmptyGpuListSetsOnlyTheCpuBuffer) {
  ggml_backend_t second = ggml_backend_cpu_init();
  // With a predicate that picks nothing for the first backend, its buffer stays null, so callers
  // have to test wl_.buf before they use it.
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_split(path_.c_str(), cpu_, second, never, nullptr, "t", wl_));
  ggml_backend_free(second);
  EXPECT_EQ(wl_.buf.get(), nullptr);
  EXPECT_NE(wl_.buf_cpu.get(), nullptr);
  expect_matches_file(path_, wl_);
}

// A split load that leaves some tensors to another owner (the audio tower
// holds its own) gives them no memory on either backend.
TEST_F(LoaderTest, SplitWithAKeepFilterLoadsOnlyTheKeptTensors) {
  ggml_backend_t second = ggml_backend_cpu_init();
  // Two filters work together here: keep_blocks drops the tensors outside the blocks, then the
  // limit of 1 sends blk.0 to the first backend and blk.1 to the second.
  int32_t limit = 1;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_split(
      path_.c_str(), cpu_, second, orvikasr::core_gguf::is_gpu_tensor_blk, &limit, "t", wl_, keep_blocks, nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("t: weight residency: gpu=0 MiB (1 tensors), cpu=0 MiB (1 tensors)"), std::string::npos) << err;
  EXPECT_EQ(wl_.tensors.size(), 2u);
  EXPECT_EQ(orvikasr::core_gguf::try_get(wl_.tensors, "tok_embd.weight"), nullptr);
  EXPECT_EQ(orvikasr::core_gguf::try_get(wl_.tensors, "output.weight"), nullptr);
  EXPECT_EQ(wl_.tensors.at("blk.0.attn.weight")->buffer, wl_.buf.get());
  EXPECT_EQ(wl_.tensors.at("blk.1.attn.weight")->buffer, wl_.buf_cpu.get());
  // The kept tensors need 8192 + 4352 = 12544 bytes, while the file also holds 8192 bytes for the
  // two dropped ones. A sum below the file size shows that no memory was taken for those.
  EXPECT_LT(ggml_backend_buffer_get_size(wl_.buf.get()) + ggml_backend_buffer_get_size(wl_.buf_cpu.get()),
            std::filesystem::file_size(path_));
  // Frees the first result, because the next load writes into the same wl_.
  orvikasr::core_gguf::free_weights(wl_);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      orvikasr::core_gguf::load_weights_split(path_.c_str(), cpu_, second, always, nullptr, "t", wl_, never, nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("t: tensor filter selected no weights from"),
            std::string::npos);
  expect_empty(wl_);
  ggml_backend_free(second);
}

TEST_F(LoaderTest, SplitOfATruncatedFileFailsAndReleasesEverything) {
  const auto layout = orvikasr_testkit::read_layout(path_);
  // One missing byte is the smallest cut and has to be enough for the range check to fail.
  ASSERT_TRUE(orvikasr_testkit::truncate_file(path_, layout.end_of("output.weight") - 1));
  ggml_backend_t second = ggml_backend_cpu_init();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_gguf::load_weights_split(path_.c_str(), cpu_, second, always, nullptr, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  ggml_backend_free(second);
  EXPECT_NE(err.find("t: split mmap path: tensor 'output.weight' exceeds file bounds"), std::string::npos) << err;
  expect_empty(wl_);
  // Chunk buffers are listed apart from wl_.buf, and expect_empty doesn't look at them.
  EXPECT_TRUE(wl_.extra_bufs.empty());
}

TEST_F(LoaderTest, SplitRequiresBothBackendsAndAPredicate) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_gguf::load_weights_split(path_.c_str(), cpu_, nullptr, always, nullptr, "t", wl_));
  // The same backend stands in for both sides, so the missing predicate is the one thing left to
  // refuse.
  EXPECT_FALSE(orvikasr::core_gguf::load_weights_split(path_.c_str(), cpu_, cpu_, nullptr, nullptr, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("t: load_weights_split requires both gpu and cpu backends"), std::string::npos);
  EXPECT_NE(err.find("t: load_weights_split requires a non-null is_gpu predicate"), std::string::npos);
}

class StandinLoaderTest : public LoaderTest {
 protected:
  void TearDown() override {
    orvikasr::core_gguf::free_weights(wl_);
    if (gpu_ != nullptr) ggml_backend_free(gpu_);
    LoaderTest::TearDown();
  }
  // Call it once per test: TearDown frees the one backend that gpu_ holds.
  ggml_backend_t make(orvikasr_testkit::StandinOptions o) {
    dev_ = std::make_unique<orvikasr_testkit::StandinDevice>(std::move(o));
    gpu_ = dev_->make_backend();
    return gpu_;
  }
  std::unique_ptr<orvikasr_testkit::StandinDevice> dev_;
  ggml_backend_t gpu_ = nullptr;
};

TEST_F(StandinLoaderTest, AutomaticFitKeepsWhatTheGpuCannotBindOnTheCpu) {
  orvikasr_testkit::StandinOptions o;
  // Only blk.0 with its 8192 bytes is above this limit; the other tensors need 4096 or 4352.
  o.max_tensor_bytes = 5000;
  ggml_backend_t gpu = make(o);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), gpu, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("t: 'blk.0.attn.weight' exceeds what STANDIN can bind; keeping it on the CPU"), std::string::npos)
      << err;
  // load_weights reports a single buffer to its caller, so the CPU part is chained behind wl_.buf
  // and buf_cpu stays null. load_weights_fit, tested further down, keeps the two apart.
  EXPECT_EQ(wl_.buf_cpu.get(), nullptr);
  ASSERT_NE(wl_.buf.get(), nullptr);
  EXPECT_GE(orvikasr::core_gguf::detail::chain_length(wl_.buf.get()), 1u);
  EXPECT_EQ(ggml_backend_buffer_get_type(wl_.tensors.at("blk.0.attn.weight")->buffer), ggml_backend_cpu_buffer_type());
  EXPECT_EQ(ggml_backend_buffer_get_type(wl_.tensors.at("output.weight")->buffer), dev_->buffer_type());
  expect_matches_file(path_, wl_);
}

TEST_F(StandinLoaderTest, NoFitSwitchIsPresenceEvenWithZero) {
  orvikasr_testkit::StandinOptions o;
  o.max_tensor_bytes = 5000;
  ggml_backend_t gpu = make(o);
  ScopedEnv env("ORVIKASR_GGUF_NO_FIT", "0");
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), gpu, "t", wl_));
  // With the fit off, even the oversized blk.0 shares the one buffer with the rest.
  for (const auto& [name, t] : wl_.tensors) EXPECT_EQ(t->buffer, wl_.buf.get()) << name;
}

TEST_F(StandinLoaderTest, FitLoadKeepsBothBuffersApartAndCountsTheCpuTensors) {
  orvikasr_testkit::StandinOptions o;
  o.max_tensor_bytes = 5000;
  ggml_backend_t gpu = make(o);
  // Starts at -1, so that a count of 0 or 1 can come only from the call itself.
  int32_t n_cpu = -1;
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_fit(path_.c_str(), gpu, cpu_, "t", wl_, &n_cpu));
  EXPECT_EQ(n_cpu, 1);
  EXPECT_NE(wl_.buf.get(), nullptr);
  EXPECT_NE(wl_.buf_cpu.get(), nullptr);
  EXPECT_EQ(wl_.tensors.at("blk.0.attn.weight")->buffer, wl_.buf_cpu.get());
  expect_matches_file(path_, wl_);
  orvikasr::core_gguf::free_weights(wl_);
  // Same backend twice: a plain load.
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_fit(path_.c_str(), cpu_, cpu_, "t", wl_, &n_cpu));
  // With one backend for both roles there is nothing to divide: no tensor counts as kept on the
  // CPU, and the file is mapped as in a plain CPU load.
  EXPECT_EQ(n_cpu, 0);
  EXPECT_TRUE(orvikasr::core_gguf::detail::is_private_mmap_buffer(wl_.buf.get()));
}

TEST_F(StandinLoaderTest, HostMemoryDeviceGetsOneBufferOverTheMapping) {
  ggml_backend_t gpu = make({});
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), gpu, "t", wl_));
  // A buffer exactly as large as the file shows that the device took over the whole mapping,
  // header included, and that no tensor was copied.
  EXPECT_EQ(ggml_backend_buffer_get_size(wl_.buf.get()), std::filesystem::file_size(path_));
  for (const auto& [name, t] : wl_.tensors) EXPECT_EQ(t->buffer, wl_.buf.get()) << name;
  expect_matches_file(path_, wl_);
  orvikasr::core_gguf::mmap_advise_random(wl_.buf.get());
}

TEST_F(StandinLoaderTest, PaddingDeviceFallsBackToCopying) {
  orvikasr_testkit::StandinOptions o;
  // The device asks for 64 bytes more per tensor than the data takes. In the file the tensors lie
  // packed, so they can't be bound in place and have to be copied into buffers with room for the
  // padding.
  o.pad_bytes = 64;
  ggml_backend_t gpu = make(o);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), gpu, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("beyond its packed size"), std::string::npos) << err;
  // Any size but that of the file rules out a buffer laid over the mapping.
  EXPECT_NE(ggml_backend_buffer_get_size(wl_.buf.get()), std::filesystem::file_size(path_));
  expect_matches_file(path_, wl_);
}

TEST_F(StandinLoaderTest, TruncatedFileOnTheDevicePathFails) {
  ggml_backend_t gpu = make({});
  const auto layout = orvikasr_testkit::read_layout(path_);
  // The cut is met twice: the device mapping fails its bounds check, then the copying path that
  // takes over finds the same range outside the file. Both messages are expected.
  ASSERT_TRUE(orvikasr_testkit::truncate_file(path_, layout.end_of("output.weight") - 3));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_gguf::load_weights(path_.c_str(), gpu, "t", wl_));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("t: GPU mmap bounds check failed for tensor 'output.weight'"), std::string::npos) << err;
  EXPECT_NE(err.find("exceeds file bounds"), std::string::npos) << err;
  expect_empty(wl_);
}

TEST_F(StandinLoaderTest, DeviceWithoutHostBuffersCopies) {
  orvikasr_testkit::StandinOptions o;
  // The device can't wrap host memory, so the loader has to copy from the start.
  o.buffer_from_host_ptr = false;
  ggml_backend_t gpu = make(o);
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), gpu, "t", wl_));
  EXPECT_NE(ggml_backend_buffer_get_size(wl_.buf.get()), std::filesystem::file_size(path_));
  expect_matches_file(path_, wl_);
}

// --- Repack -------------------------------------------------------------

class RepackTest : public LoaderTest {
 protected:
  void SetUp() override {
    // Runs first because it creates cpu_, which product and the loads below use.
    LoaderTest::SetUp();
    GgufModel m("testarch");
    m.add_tensor("blk.0.ffn.weight", {64, 16}, GGML_TYPE_Q4_0);
    // The norm tensor is there as the one that must not be repacked: it is F32 and has a single
    // dimension.
    m.add_tensor("blk.0.norm.weight", {64}, GGML_TYPE_F32);
    ASSERT_TRUE(m.write(qpath_));
    // Whether a repacking type exists depends on the CPU. The skip is raised in SetUp, so the test
    // body doesn't run but TearDown still does.
    if (!orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 64, 16))
      GTEST_SKIP() << "no repacking buffer type here";
  }
  // y = W x for the loaded W and x = 1..64 / 64.
  std::vector<float> product(ggml_tensor* w) {
    ggml_init_params ip{};
    // Room for the tensor descriptors and the graph; no_alloc keeps the data out of this context.
    ip.mem_size = 8 * ggml_tensor_overhead() + ggml_graph_overhead();
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_));
    // Gives memory to x and y. W already has its buffer from the load and is used where it lies,
    // so the product runs on the repacked layout when there is one.
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, g));
    std::vector<float> xv(64);
    for (int i = 0; i < 64; ++i) xv[i] = static_cast<float>(i + 1) / 64.0f;
    // Has to follow the allocation, since x has no memory before it.
    ggml_backend_tensor_set(x, xv.data(), 0, sizeof(float) * 64);
    EXPECT_EQ(ggml_backend_graph_compute(cpu_, g), GGML_STATUS_SUCCESS);
    // W is 64 wide with 16 rows, so 64 inputs give 16 results.
    std::vector<float> out(16);
    ggml_backend_tensor_get(y, out.data(), 0, sizeof(float) * 16);
    ggml_gallocr_free(ga);
    ggml_free(ctx);
    return out;
  }
  std::filesystem::path qpath_ = dir_ / "q4.gguf";
};

TEST_F(RepackTest, Q4WeightsAreRepackedAndComputeTheSameProduct) {
  int32_t n = -1;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_repack(qpath_.c_str(), cpu_, always, nullptr, "t", wl_, &n));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 1);
  EXPECT_NE(err.find("t: extra buffer type 'CPU_REPACK'"), std::string::npos) << err;
  // The first buffer holds the repacked weight, while the norm weight goes to buf_cpu. A tensor's
  // raw bytes then differ from the file, which is why the test compares products and not contents.
  EXPECT_STREQ(ggml_backend_buft_name(ggml_backend_buffer_get_type(wl_.buf.get())), "CPU_REPACK");
  EXPECT_EQ(wl_.tensors.at("blk.0.norm.weight")->buffer, wl_.buf_cpu.get());
  const std::vector<float> repacked = product(wl_.tensors.at("blk.0.ffn.weight"));
  // The product was copied out into a vector, so the repacked weights can go before the plain load
  // reuses wl_.
  orvikasr::core_gguf::free_weights(wl_);

  ASSERT_TRUE(orvikasr::core_gguf::load_weights(qpath_.c_str(), cpu_, "t", wl_));
  const std::vector<float> plain = product(wl_.tensors.at("blk.0.ffn.weight"));
  // The two layouts may run through different kernels that round differently. The tolerance has a
  // fixed and a relative part: for a result of 9 it is 0.001 * 10 = 0.01.
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(repacked[i], plain[i], 1e-3f * (1 + std::fabs(plain[i])));
}

struct RepackSwitchCase {
  const char* value;
  int32_t expected;
};

class RepackSwitchTest : public RepackTest, public ::testing::WithParamInterface<RepackSwitchCase> {};

// The unset row expects 1, so repacking is on by default, and "no", "No" and "0" turn it off.
TEST_P(RepackSwitchTest, RepackSwitchDecides) {
  ScopedEnv env("ORVIKASR_GGUF_REPACK", GetParam().value);
  int32_t n = -1;
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_repack(qpath_.c_str(), cpu_, always, nullptr, "t", wl_, &n));
  EXPECT_EQ(n, GetParam().expected);
  // With nothing repacked the loader must end on the plain mapped path and not on a copy.
  if (n == 0) {
    EXPECT_TRUE(orvikasr::core_gguf::detail::is_private_mmap_buffer(wl_.buf.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, RepackSwitchTest,
                         ::testing::Values(RepackSwitchCase{"no", 0}, RepackSwitchCase{"No", 0},
                                           RepackSwitchCase{"0", 0}, RepackSwitchCase{"yes", 1},
                                           RepackSwitchCase{nullptr, 1}));

TEST_F(RepackTest, NullPredicateOrNothingToRepackLoadsPlainly) {
  int32_t n = -1;
  // Unlike the split load, a null predicate is no error here: it selects nothing, and the load
  // goes on as a plain one.
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_repack(qpath_.c_str(), cpu_, nullptr, nullptr, "t", wl_, &n));
  EXPECT_EQ(n, 0);
  orvikasr::core_gguf::free_weights(wl_);
  ASSERT_TRUE(orvikasr::core_gguf::load_weights_repack(qpath_.c_str(), cpu_, never, nullptr, "t", wl_, &n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(wl_.tensors.size(), 2u);
}

TEST_F(RepackTest, TruncatedFileFailsTheRepackLoad) {
  const auto layout = orvikasr_testkit::read_layout(qpath_);
  // Takes away the last value of the norm tensor. That tensor isn't repacked, yet the load must
  // still fail, so both kinds are checked against the file length.
  ASSERT_TRUE(orvikasr_testkit::truncate_file(qpath_, layout.end_of("blk.0.norm.weight") - 4));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_gguf::load_weights_repack(qpath_.c_str(), cpu_, always, nullptr, "t", wl_, nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("t: repack path: tensor"), std::string::npos);
  expect_empty(wl_);
}

TEST(RepackAccepts, ShapesAndTypes) {
  EXPECT_FALSE(orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 0, 16));
  EXPECT_FALSE(orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 64, -1));
  EXPECT_FALSE(orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 64, 3));  // rows not interleavable
  EXPECT_FALSE(orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_F32, 64, 16));
  // Q4_0 stores 32 values to a block, so a row of 33 can't be made of whole blocks.
  EXPECT_FALSE(orvikasr::core_gguf::repack_buft_accepts(GGML_TYPE_Q4_0, 33, 16));  // not whole blocks
}

// --- Keys ---------------------------------------------------------------

TEST(KeyGetters, TypesAndDefaults) {
  TempDir dir;
  GgufModel m("keys");
  // One key for each type, so that a getter can be tried on its own type and on types it must turn
  // down.
  m.set_i16("k.i16", -3)
      .set_u8("k.u8", 200)
      .set_i64("k.i64", 7)
      .set_u32("k.u32", 9)
      .set_f64("k.f64", 2.5)
      .set_f32("k.f32", 1.25f)
      .set_bool("k.bool", true)
      .set_str("k.str", "hello")
      .set_str_array("k.strs", {"a", "b"})
      .set_f32_array("k.floats", {0.5f, 1.5f})
      .set_i32_array("k.ints", {1, 2});
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  const gguf_context_ptr meta = orvikasr::core_gguf::open_metadata((dir / "k.gguf").c_str());
  gguf_context* g = meta.get();
  ASSERT_NE(g, nullptr);
  // The two integer getters accept different widths. kv_i32 turns down i16 and u8 and returns the
  // default, while kv_u32 takes both and converts, so -3 wraps round to 4294967293.
  EXPECT_EQ(orvikasr::core_gguf::kv_i32(g, "k.i16", 42), 42);
  EXPECT_EQ(orvikasr::core_gguf::kv_u32(g, "k.i16", 42), static_cast<uint32_t>(-3));
  EXPECT_EQ(orvikasr::core_gguf::kv_u32(g, "k.u8", 0), 200u);
  EXPECT_EQ(orvikasr::core_gguf::kv_i32(g, "k.u8", 5), 5);
  EXPECT_EQ(orvikasr::core_gguf::kv_i32(g, "k.i64", 0), 7);
  EXPECT_EQ(orvikasr::core_gguf::kv_i32(g, "k.u32", 0), 9);
  EXPECT_EQ(orvikasr::core_gguf::kv_u32(g, "k.str", 11), 11u);
  EXPECT_FLOAT_EQ(orvikasr::core_gguf::kv_f32(g, "k.f64", 0), 2.5f);
  EXPECT_FLOAT_EQ(orvikasr::core_gguf::kv_f32(g, "k.f32", 0), 1.25f);
  // An integer isn't taken as a float: the default -1 comes back and not 9.
  EXPECT_FLOAT_EQ(orvikasr::core_gguf::kv_f32(g, "k.u32", -1), -1.0f);
  EXPECT_TRUE(orvikasr::core_gguf::kv_bool(g, "k.bool", false));
  EXPECT_TRUE(orvikasr::core_gguf::kv_bool(g, "k.u32", true));
  EXPECT_EQ(orvikasr::core_gguf::kv_str(g, "k.str", "x"), "hello");
  // A null default gives an empty string, not a null pointer passed on.
  EXPECT_EQ(orvikasr::core_gguf::kv_str(g, "missing", nullptr), "");
  EXPECT_EQ(orvikasr::core_gguf::kv_str(g, "k.u32", "d"), "d");
  EXPECT_EQ(orvikasr::core_gguf::kv_str_array(g, "k.strs"), (std::vector<std::string>{"a", "b"}));
  // An array with another element type counts as absent and gives an empty vector; its elements
  // aren't converted.
  EXPECT_TRUE(orvikasr::core_gguf::kv_str_array(g, "k.floats").empty());
  EXPECT_EQ(orvikasr::core_gguf::kv_f32_array(g, "k.floats"), (std::vector<float>{0.5f, 1.5f}));
  EXPECT_TRUE(orvikasr::core_gguf::kv_f32_array(g, "k.ints").empty());
  EXPECT_TRUE(orvikasr::core_gguf::kv_f32_array(g, "k.str").empty());
}

// The recognisers' key table fills signed members from every integer width,
// as their hand-written reads did, and its ranges refuse what does not fit.
TEST(KeyTable, SignedMembersTakeEveryIntegerWidth) {
  struct Hp {
    // Each member starts at 1, a value that no key in the file holds, so a member left alone can
    // be told from one that was read.
    int32_t a = 1, b = 1, c = 1, d = 1, e = 1, f = 1;
  };
  using orvikasr::core_keys::ints;
  // Each entry joins a key name to a member and may add an accepted range. k.i16 has none, so its
  // -3 passes without a check.
  const std::vector<orvikasr::core_keys::Key<Hp>> keys = {
      {"k.u8", &Hp::a, ints<Hp>(0, 1000)},  {"k.i16", &Hp::b},
      {"k.u16", &Hp::c, ints<Hp>(0, 1000)}, {"k.i64", &Hp::d, ints<Hp>(0, 1000)},
      {"k.big", &Hp::e, ints<Hp>(0, 1000)}, {"k.str", &Hp::f},
  };
  TempDir dir;
  GgufModel m("keys");
  m.set_u8("k.u8", 200).set_i16("k.i16", -3).set_u16("k.u16", 700).set_i64("k.i64", 7);
  // 3000000000 is above the int32_t maximum of 2147483647. Reading it raises no error by itself;
  // the range 0 to 1000 in check is what refuses it.
  m.set_u32("k.big", 3000000000u).set_str("k.str", "x");
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  const gguf_context_ptr meta = orvikasr::core_gguf::open_metadata((dir / "k.gguf").c_str());
  ASSERT_NE(meta, nullptr);
  Hp hp;
  orvikasr::core_keys::read(meta.get(), keys, hp);
  EXPECT_EQ(hp.a, 200);
  EXPECT_EQ(hp.b, -3);
  EXPECT_EQ(hp.c, 700);
  EXPECT_EQ(hp.d, 7);
  EXPECT_EQ(hp.f, 1);  // a text keeps the default
  testing::internal::CaptureStderr();
  // Reading and checking are two steps, in this order: read fills the members, then check names
  // the keys whose values are out of range. 200 lies within 0 to 1000, so k.u8 must not be named.
  EXPECT_FALSE(orvikasr::core_keys::check(keys, hp, "t"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("k.big"), std::string::npos) << err;
  EXPECT_EQ(err.find("k.u8"), std::string::npos) << err;
}

TEST(KeyGetters, RetypedAndDroppedKeysFallBackToDefaults) {
  TempDir dir;
  GgufModel m("keys");
  m.set_u32("n_layer", 12).set_str_array("vocab", {"a", "b", "c"});
  // The key keeps its value 12 but is written as int16. As in the test of the getters, kv_i32 then
  // falls back to its default and kv_u32 still reads 12.
  m.retype_key("n_layer", GGUF_TYPE_INT16).truncate_key("vocab", 1);
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  gguf_context_ptr meta = orvikasr::core_gguf::open_metadata((dir / "k.gguf").c_str());
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(orvikasr::core_gguf::kv_i32(meta.get(), "n_layer", -1), -1);
  EXPECT_EQ(orvikasr::core_gguf::kv_u32(meta.get(), "n_layer", 0), 12u);
  EXPECT_EQ(orvikasr::core_gguf::kv_str_array(meta.get(), "vocab").size(), 1u);
  // The builder can be changed and written again; the new file replaces the old one, and the
  // metadata has to be opened anew to see it.
  m.drop_key("n_layer");
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  meta = orvikasr::core_gguf::open_metadata((dir / "k.gguf").c_str());
  EXPECT_EQ(orvikasr::core_gguf::kv_u32(meta.get(), "n_layer", 3), 3u);
}

TEST(KeyGetters, MissingFileGivesNullWithAMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr::core_gguf::open_metadata("/nonexistent/model.gguf"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "core_gguf: failed to open '/nonexistent/model.gguf' for metadata read"),
            std::string::npos);
}

// --- Binding helpers ----------------------------------------------------

TEST_F(LoaderTest, RequireNamesMissingTensorsAndChecksShapes) {
  // A family that reads its sizes from keys checks them against the tensors.
  small_model().reshape_tensor("output.weight", {64, 15}).write(path_);
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "fam", wl_));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr::core_gguf::require(wl_.tensors, "nope.weight", "fam"), nullptr);
  EXPECT_EQ(orvikasr::core_gguf::require_shape(wl_.tensors, "output.weight", {64, 16}, "fam"), nullptr);
  EXPECT_NE(orvikasr::core_gguf::require_shape(wl_.tensors, "blk.0.attn.weight", {64, 64}, "fam"), nullptr);
  // ggml tensors have at most four dimensions, so a request for five must fail although the extra
  // ones are 1 and the first two match.
  EXPECT_EQ(orvikasr::core_gguf::require_shape(wl_.tensors, "tok_embd.weight", {64, 16, 1, 1, 1}, "fam"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fam: required tensor 'nope.weight' not found in GGUF"), std::string::npos);
  EXPECT_NE(err.find("fam: tensor 'output.weight' has shape [64, 15, 1, 1] but [64, 16, 1, 1] was expected"),
            std::string::npos)
      << err;
}

TEST_F(LoaderTest, DroppedTensorIsMissingAfterLoad) {
  small_model().drop_tensor("output.weight").write(path_);
  ASSERT_TRUE(orvikasr::core_gguf::load_weights(path_.c_str(), cpu_, "fam", wl_));
  // try_get reports a missing tensor by null and a null name likewise, which lets callers treat a
  // tensor as optional; require also prints a message.
  EXPECT_EQ(orvikasr::core_gguf::try_get(wl_.tensors, "output.weight"), nullptr);
  EXPECT_EQ(orvikasr::core_gguf::try_get(wl_.tensors, nullptr), nullptr);
}

TEST(ReleaseWeightBuffer, NullIsANoOp) {
  ggml_backend_buffer_t b = nullptr;
  orvikasr::core_gguf::release_weight_buffer(b);
  EXPECT_EQ(b, nullptr);
  orvikasr::core_gguf::WeightLoad wl;
  // An object that was never loaded can be freed, so clean-up code needs no check of its own.
  orvikasr::core_gguf::free_weights(wl);
  orvikasr::core_gguf::mmap_advise_random(nullptr);
}

struct BlkCase {
  const char* name;
  bool gpu;
};

// The limit is exclusive: with 12, block 11 goes to the GPU and block 12 does not. Names that
// don't read as a block number followed by a dot, such as "blk.12" or "blk.x.y", stay on the GPU,
// and so does a null name.
TEST(LayerPredicates, BlockLimit) {
  int32_t limit = 12;
  const BlkCase cases[] = {{"blk.11.attn_q.weight", true},
                           {"blk.12.attn_q.weight", false},
                           {"blk.40.x", false},
                           {"token_embd.weight", true},
                           {"blk.-1.x", true},
                           {"blk.12", true},
                           {"blk.x.y", true},
                           {"blk.0.x", true}};
  for (const auto& c : cases) EXPECT_EQ(orvikasr::core_gguf::is_gpu_tensor_blk(c.name, &limit), c.gpu) << c.name;
  EXPECT_TRUE(orvikasr::core_gguf::is_gpu_tensor_blk(nullptr, &limit));
}

TEST(LayerPredicates, PrefixLimit) {
  // The same rule as for blocks, with the prefix given by the caller. The number is compared as a
  // whole, so layer 10 is over the limit of 4 although its first digit is 1.
  orvikasr::core_gguf::PrefixLimit rec{"enc.layers.", 4};
  const BlkCase cases[] = {{"enc.layers.3.w", true}, {"enc.layers.4.w", false}, {"enc.layers.10.w", false},
                           {"dec.layers.9.w", true}, {"enc.layers.-2.w", true}, {"enc.layers.7", true}};
  for (const auto& c : cases) EXPECT_EQ(orvikasr::core_gguf::is_gpu_tensor_with_prefix(c.name, &rec), c.gpu) << c.name;
  EXPECT_TRUE(orvikasr::core_gguf::is_gpu_tensor_with_prefix(nullptr, &rec));
  // Without a prefix no name can match a layer, so the limit of 0 has no effect.
  orvikasr::core_gguf::PrefixLimit none{nullptr, 0};
  EXPECT_TRUE(orvikasr::core_gguf::is_gpu_tensor_with_prefix("enc.layers.9.w", &none));
}

TEST(FormatLayerName, FillsOneIntegerAndRefusesOtherConversions) {
  // The pattern must hold exactly one integer conversion. Width and zero padding are allowed and
  // "%%" is a literal percent sign; a string conversion, two integers, none at all or a null
  // pattern give an empty name.
  EXPECT_EQ(orvikasr::core_gguf::format_layer_name("blk.%d.attn_q.weight", 7), "blk.7.attn_q.weight");
  EXPECT_EQ(orvikasr::core_gguf::format_layer_name("enc.%03d.w 100%%", 5), "enc.005.w 100%");
  EXPECT_EQ(orvikasr::core_gguf::format_layer_name("blk.%s.w", 1), "");
  EXPECT_EQ(orvikasr::core_gguf::format_layer_name("blk.%d.%d", 1), "");
  EXPECT_EQ(orvikasr::core_gguf::format_layer_name("no conversion", 1), "");
  EXPECT_EQ(orvikasr::core_gguf::format_layer_name(nullptr, 1), "");
  const std::string longp = std::string(300, 'a') + "%d";
  // 300 letters and one digit would make 301 characters, but the result is cut at 255, so a long
  // name comes back shortened and not empty.
  EXPECT_EQ(orvikasr::core_gguf::format_layer_name(longp.c_str(), 1).size(), 255u);
}

}  // namespace
