// Signed CUDA engine archives that are valid ZIP files and still hostile:
// entries that inflate far beyond the archive's size, and names that a
// Windows system reads as a drive or a stream. Archives are written by
// libarchive with deflate, as a packager would.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "core/stores/cuda_package.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::zebasr_server_use_cuda {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
};

std::string deflated_zip(const std::vector<Entry>& entries) {
  std::vector<char> buf(32 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::vector<Entry> engine_files(std::string payload = "v1") {
  std::vector<Entry> e;
  for (const char* f : {"zebasr.exe", "orvikasr.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll", "ggml-cuda.dll",
                        "cudart64_12.dll", "cublas64_12.dll", "cublaslt64_12.dll"}) {
    e.push_back({std::string("zebasr-windows-x64-cuda12/") + f, payload});
  }
  return e;
}

class HostileArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_.data());
    std::string hex(pk_.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), pk_.data(), pk_.size());
    hex.pop_back();
    options_.public_key_hex = hex;
    options_.rename_retry_delay = std::chrono::milliseconds(1);
    root_ = dir_.path() / "models";
    fs::create_directories(root_);
  }

  // Signs and installs `bytes`; "installed" or the refusal's text.
  std::string install(const std::string& bytes) {
    const fs::path p = dir_.path() / "engine.zip";
    testkit::write_file(p, bytes);
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_final_create(&st, sig.data(), nullptr, sk_.data());
    std::string hex(sig.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), sig.data(), sig.size());
    hex.pop_back();
    testkit::write_file(fs::path(p.string() + ".sig"), hex);
    auto e = install_cuda_engine_archive(root_, p, options_);
    return e ? e->to_string() : "installed";
  }

  // Bytes that landed anywhere below the test folder (staging included).
  std::uintmax_t bytes_on_disk() const {
    std::uintmax_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  }

  testkit::TempDir dir_;
  fs::path root_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  InstallOptions options_;
};

TEST_F(HostileArchive, InflationStopsAtTheRatioOrTheCapWhicheverComesFirst) {
  const std::string incomplete = "The ZebASR CUDA engine package is incomplete: ";
  auto bomb = engine_files();
  bomb.push_back({"zebasr-windows-x64-cuda12/padding.bin", std::string(16 << 20, '\0')});
  const std::string bytes = deflated_zip(bomb);
  ASSERT_LT(bytes.size(), 200u << 10);  // 16 MiB of zeros in well under 1 %

  // The ratio comes first: the refusal arrives long before 16 MiB are out.
  EXPECT_EQ(install(bytes), incomplete + "archive expands beyond its allowed ratio");
  EXPECT_FALSE(fs::exists(root_ / "zebasr-windows-x64-cuda12"));
  EXPECT_EQ(bytes_on_disk(), 0u);

  // The cap comes first when it is the smaller bound.
  options_.limits.max_total_bytes = 4096;
  EXPECT_EQ(install(bytes), incomplete + "archive entry exceeds the size limit");

  // An ordinary package, compressible as programs are, installs.
  options_.limits = ArchiveLimits{};
  std::string program;
  for (int i = 0; program.size() < (1 << 20); ++i) program += "section " + std::to_string(i * 7919 % 10007) + ";";
  EXPECT_EQ(install(deflated_zip(engine_files(program))), "installed");
}

TEST_F(HostileArchive, DriveLettersAndColonsAreRefused) {
  for (const char* name : {"C:/Windows/evil.dll", "c:evil.dll", "zebasr-windows-x64-cuda12/ggml.dll:stream",
                           "zebasr-windows-x64-cuda12/D:x.dll"}) {
    SCOPED_TRACE(name);
    auto entries = engine_files();
    entries.insert(entries.begin(), {name, "x"});
    EXPECT_EQ(install(deflated_zip(entries)), "The ZebASR CUDA engine package is incomplete: invalid archive path");
    EXPECT_FALSE(fs::exists(root_ / "zebasr-windows-x64-cuda12"));
  }
}

}  // namespace
}  // namespace brelvo::zebasr_server_use_cuda
