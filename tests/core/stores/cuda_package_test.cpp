/*
 * Runs the package installer on small zip archives signed with a key pair made afresh for each
 * test. The fixture's archive() writes the zip and its signature file, and refusal() installs it
 * and turns the outcome into text, so a test compares one string and then looks at the models
 * folder. Deleting the engine folder is covered the same way. The last test needs no fixture: it
 * hands child processes to the global server slot and stops them.
 */
#include "core/stores/cuda_package.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <chrono>

#include "testkit/testkit.hpp"
#include "testkit/zip_fixture.hpp"

namespace brelvo::zebasr_server_use_cuda {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

using testkit::ZipEntry;
using testkit::zip;

// Builds a complete package: the folder entry first, then the files, each holding the marker so
// that a test can tell which package is on disk. Tests that insert extra entries rely on the
// folder entry being at index 0.
std::vector<ZipEntry> package(const std::string& marker = "v1") {
  std::vector<ZipEntry> e{{"zebasr-windows-x64-cuda12/", "", 040755}};
  for (const char* f : {"zebasr.exe", "orvikasr.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll", "ggml-cuda.dll",
                        "cudart64_12.dll", "cublas64_12.dll", "cublasLt64_12.dll", "cublaslt64_12.dll"}) {
    e.push_back({std::string("zebasr-windows-x64-cuda12/") + f, marker});
  }
  return e;
}

// sodium_bin2hex writes two digits per byte plus a closing NUL, so the buffer needs 2n + 1
// characters and the NUL is dropped afterwards. Two bytes 0a ff use a buffer of 5 and return
// "0aff".
std::string hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

class CudaPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when an earlier test has already initialised the library, so only a
    // negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_.data());
    options_.public_key_hex = hex(pk_.data(), pk_.size());
    // Keeps the tests quick should a rename have to be retried.
    options_.rename_retry_delay = std::chrono::milliseconds(1);
    root_ = dir_.path() / "models";
    fs::create_directories(root_);
  }

  // Writes the archive and its signature (over `signed_bytes` when given).
  fs::path archive(const std::string& bytes, std::optional<std::string> signed_bytes = std::nullopt) {
    const fs::path p = dir_.path() / "engine.zip";
    testkit::write_file(p, bytes);
    // Signing other bytes than those written gives a well-formed signature that does not match the
    // archive.
    const std::string& message = signed_bytes ? *signed_bytes : bytes;
    // The multi-part calls sign a hash of the message, so their result is not interchangeable with
    // that of crypto_sign_detached; the verifying side has to use the multi-part form too.
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_final_create(&st, sig.data(), nullptr, sk_.data());
    // The signature file is the archive's full name plus .sig, and holds 128 hex digits and a
    // newline, which the installer has to tolerate.
    testkit::write_file(fs::path(p.string() + ".sig"), hex(sig.data(), sig.size()) + "\n");
    return p;
  }

  // Returns "installed" on success, otherwise the error text. The key and delay are read from
  // options_ at the call, so a test can change them beforehand.
  std::string refusal(const fs::path& archive_path) {
    auto e = install_cuda_engine_archive(root_, archive_path, options_);
    if (!e) return "installed";
    return e->to_string();
  }

  // Nothing but the models folder's own entries may be left.
  void expect_nothing_staged() {
    for (const auto& entry : fs::directory_iterator(root_)) {
      // rfind from position 0 can match only at the start: 0 means the name has the staging
      // prefix, anything else that it does not.
      EXPECT_NE(entry.path().filename().string().rfind(".zebasr-cuda-install-", 0), 0u) << entry.path();
    }
  }

  TempDir dir_;
  fs::path root_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  InstallOptions options_;
};

TEST_F(CudaPackage, SignedArchiveInstallsAndReplacesTheOldPackageWhole) {
  auto first = package("v1");
  // Only the first package has this file, so its absence after the second install shows that the
  // folder was replaced and not merged.
  first.push_back({"zebasr-windows-x64-cuda12/old-only.dll", "x"});
  EXPECT_EQ(refusal(archive(zip(first))), "installed");
  const fs::path engine = root_ / "zebasr-windows-x64-cuda12";
  EXPECT_TRUE(fs::exists(engine / "old-only.dll"));
  // A successful install also removes the archive and its signature, which is why archive() is
  // called again for v2.
  EXPECT_FALSE(fs::exists(dir_.path() / "engine.zip"));
  EXPECT_FALSE(fs::exists(dir_.path() / "engine.zip.sig"));

  EXPECT_EQ(refusal(archive(zip(package("v2")))), "installed");
  EXPECT_EQ(testkit::read_file(engine / "zebasr.exe"), "v2");
  EXPECT_FALSE(fs::exists(engine / "old-only.dll"));
  expect_nothing_staged();
}

TEST_F(CudaPackage, UnsafeArchivesAreRefusedBeforeAnythingIsInstalled) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> extra;
    // Null where only the common start of the message is checked.
    const char* detail;
  };
  const Case cases[] = {
      {"climbs out", {{"zebasr-windows-x64-cuda12/../../escaped.txt", "x"}}, "invalid archive path"},
      {"absolute", {{"/tmp/escaped.txt", "x"}}, "invalid archive path"},
      {"symlink", {{"zebasr-windows-x64-cuda12/link", "/etc/passwd", 0120777}}, "archive symlink"},
      {"data beyond the declared size",
       {{"zebasr-windows-x64-cuda12/big.dll", std::string(100, 'a'), 0100644, 4}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entries = package();
    // The extra entry goes right after the folder entry, with all required files still behind it,
    // so the refusal cannot come from a missing library.
    entries.insert(entries.begin() + 1, c.extra.begin(), c.extra.end());
    const std::string text = refusal(archive(zip(entries)));
    EXPECT_EQ(text.rfind("The ZebASR CUDA engine package is incomplete: ", 0), 0u) << text;
    if (c.detail) {
      EXPECT_EQ(text, std::string("The ZebASR CUDA engine package is incomplete: ") + c.detail);
    }
    EXPECT_FALSE(fs::exists(root_ / "zebasr-windows-x64-cuda12"));
    // Where the climbing name would land if it were resolved against the models folder: two steps
    // up from the engine folder.
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
    expect_nothing_staged();
  }
}

TEST_F(CudaPackage, SignatureIsCheckedFirst) {
  const std::string bytes = zip(package());
  EXPECT_EQ(refusal(archive(bytes, bytes + "tampered")),
            "The ZebASR CUDA engine package is incomplete: invalid archive signature");
  const fs::path p = archive(bytes);
  // Far longer than a signature (sparse: no disk): refused unread.
  fs::resize_file(fs::path(p.string() + ".sig"), std::uintmax_t{1} << 40);
  EXPECT_EQ(refusal(p), "The ZebASR CUDA engine package is incomplete: invalid archive signature");
  fs::remove(fs::path(p.string() + ".sig"));
  // The archive is still there to be tried again, since a refusal, unlike an install, does not
  // remove it.
  EXPECT_EQ(refusal(p), "The ZebASR CUDA engine package is incomplete: archive signature is missing");
  options_.public_key_hex.clear();
  EXPECT_EQ(refusal(archive(bytes)),
            "The ZebASR CUDA engine package is incomplete: no valid package signing key is configured");
  // The key is still empty here, yet the missing archive is what gets reported, so its existence
  // is checked before the key.
  EXPECT_EQ(refusal(dir_.path() / "none.zip"),
            "Download the ZebASR CUDA engine first: " + (dir_.path() / "none.zip").string());
  EXPECT_FALSE(fs::exists(root_ / "zebasr-windows-x64-cuda12"));
  expect_nothing_staged();
}

TEST_F(CudaPackage, MissingLibrariesAreListed) {
  std::vector<ZipEntry> entries;
  for (const auto& e : package()) {
    // Both spellings of cublasLt have to go, as either could satisfy the requirement;
    // cublas64_12.dll matches neither and stays.
    if (e.name.find("ggml-cuda") == std::string::npos && e.name.find("cublasLt") == std::string::npos &&
        e.name.find("cublaslt") == std::string::npos) {
      entries.push_back(e);
    }
  }
  // The ending is compared with case: .DLL does not count for cublaslt64_*.dll, which is still
  // listed as missing.
  entries.push_back({"zebasr-windows-x64-cuda12/cublaslt64_12.DLL", "x"});
  EXPECT_EQ(refusal(archive(zip(entries))),
            "The ZebASR CUDA engine package is incomplete: missing=ggml-cuda.dll, cublaslt64_*.dll");
  expect_nothing_staged();
}

TEST_F(CudaPackage, DeleteTouchesOnlyTheEngineFolder) {
  testkit::write_file(root_ / "zebasr-windows-x64-cuda12" / "zebasr.exe", "x");
  testkit::write_file(root_ / "model.gguf", "keep");
  // The result holds an error only on failure, so false means success, also below when the folder
  // is already gone.
  EXPECT_FALSE(delete_cuda_engine_directory(root_));
  EXPECT_FALSE(fs::exists(root_ / "zebasr-windows-x64-cuda12"));
  EXPECT_TRUE(fs::exists(root_ / "model.gguf"));
  EXPECT_FALSE(delete_cuda_engine_directory(root_));
}

TEST(CudaServer, StopKillsARunningChildAndNeverSignalsAnEndedOne) {
  stop_global_server();  // nothing there: returns at once
  EXPECT_FALSE(has_global_server());
  auto sleeper = process::Child::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();
  set_global_server(std::move(*sleeper));
  EXPECT_TRUE(has_global_server());
  const auto started = std::chrono::steady_clock::now();
  stop_global_server();
  // The child would sleep for 30 seconds, so finishing within 3 shows that it was ended and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(has_global_server());

  auto done = process::Child::spawn({"/bin/true"});
  ASSERT_TRUE(done.ok());
  // Once waited for, the child's pid may be given to another process, so stopping must not signal
  // it; the pid=0 in the log line shows that no pid is held any more.
  ASSERT_TRUE(done->wait().ok());
  set_global_server(std::move(*done));
  testing::internal::CaptureStderr();
  stop_global_server();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zebasr-cuda] stopping pid=0\n");
  stop_global_server();
}

}  // namespace
}  // namespace brelvo::zebasr_server_use_cuda
