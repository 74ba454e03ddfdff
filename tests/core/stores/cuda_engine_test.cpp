/*
 * Drives the CUDA engine commands through an AppContext rooted in a temporary folder and checks
 * their results, error texts and effect on disk. Installing is expected to fail and the engine to
 * be reported absent, while deleting does real file work. The models folder comes from the setting
 * settings.local_model_directory or, when that is blank, from models under app_data_dir.
 */
#include "core/stores/cuda_engine.hpp"

#include <gtest/gtest.h>

#include "core/stores/config_store.hpp"
#include "locales/locales.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::local_model {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Only names the data folder, without creating it. The path lies inside dir, so the TempDir has to
// outlive the context.
AppContext context_for(const TempDir& dir) {
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  return ctx;
}

TEST(CudaModelsDirectory, BlankConfiguredFolderFallsBackToTheDefault) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(config_store::set_config_value(ctx, "settings.local_model_directory", "   ").ok());
  EXPECT_EQ(*cuda_models_directory(ctx), ctx.app_data_dir / "models");
  // Outer spaces are trimmed from a real value, so " /srv/m " gives /srv/m; the three spaces above
  // trim to nothing, hence the default.
  ASSERT_TRUE(config_store::set_config_value(ctx, "settings.local_model_directory", " /srv/m ").ok());
  EXPECT_EQ(*cuda_models_directory(ctx), fs::path("/srv/m"));
}

TEST(CudaEngine, InstallIsRefusedOnThisPlatform) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // An empty path and a missing file get the same answer, so the platform is judged before the
  // argument.
  for (const char* zip : {"", "/no/such.zip"}) {
    Status st = install_zebasr_cuda_engine_zip(ctx, zip);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "CUDA ZebASR supports Windows x64 only");
  }
  locales::set_current_locale("zh");
  Status zh = install_zebasr_cuda_engine_zip(ctx, "x.zip");
  // Put back before the ASSERT, which would leave the test early and let later tests run in zh.
  locales::set_current_locale("en");
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), locales::translate("brelvo.cuda.error.UnsupportedPlatform", "zh"));
  // Catches zh falling back to the English text, which the comparison above would not notice.
  EXPECT_NE(zh.error(), "CUDA ZebASR supports Windows x64 only");
}

TEST(CudaEngine, NeverReportedInstalled) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // With the folder present, a check that merely looked for it would answer true.
  fs::create_directories(ctx.app_data_dir / "models" / "zebasr-windows-x64-cuda12");
  auto installed = is_zebasr_cuda_engine_installed(ctx);
  ASSERT_TRUE(installed.ok());
  EXPECT_FALSE(*installed);
}

TEST(CudaEngine, DeleteRemovesALeftoverFolderAndSucceedsWhenNoneIsThere) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const fs::path engine = ctx.app_data_dir / "models" / "zebasr-windows-x64-cuda12";
  testkit::write_file(engine / "bin" / "server.exe", "x");
  ASSERT_TRUE(delete_zebasr_cuda_engine(ctx).ok());
  EXPECT_FALSE(fs::exists(engine));
  EXPECT_TRUE(fs::exists(engine.parent_path()));
  // The folder is already gone here, so deleting has to be repeatable without an error.
  EXPECT_TRUE(delete_zebasr_cuda_engine(ctx).ok());
  EXPECT_TRUE(delete_zebasr_cuda_engine(ctx).ok());
}

TEST(CudaEngine, DeleteRefusesAFileInTheFoldersPlace) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const fs::path engine = ctx.app_data_dir / "models" / "zebasr-windows-x64-cuda12";
  testkit::write_file(engine, "not a folder");
  Status st = delete_zebasr_cuda_engine(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The ZebASR CUDA engine package is incomplete: " + engine.string());
  EXPECT_TRUE(fs::is_regular_file(engine));
}

TEST(CudaEngine, EveryCommandNeedsAModelsFolder) {
  const AppContext none;
  const std::string text = "ZebASR CUDA operation failed";
  EXPECT_EQ(install_zebasr_cuda_engine_zip(none, "a.zip").error(), text);
  EXPECT_EQ(is_zebasr_cuda_engine_installed(none).error(), text);
  EXPECT_EQ(delete_zebasr_cuda_engine(none).error(), text);
}

TEST(CudaError, ShowsTheDetailAfterTheMessage) {
  using namespace zebasr_server_use_cuda;
  EXPECT_EQ(ZebAsrCudaError::of(ZebAsrCudaErrorKind::Internal).to_string(), "ZebASR CUDA operation failed");
  EXPECT_EQ(ZebAsrCudaError::of(ZebAsrCudaErrorKind::Internal).with_detail("disk full").to_string(),
            "ZebASR CUDA operation failed: disk full");
  EXPECT_EQ(kind_name(ZebAsrCudaErrorKind::CudaOutOfMemory), "CudaOutOfMemory");
  // Walks the kinds by number, which relies on them running from 0 without gaps and on Internal
  // being last; a kind added after Internal would not be checked.
  for (int k = 0; k <= static_cast<int>(ZebAsrCudaErrorKind::Internal); ++k) {
    const auto kind = static_cast<ZebAsrCudaErrorKind>(k);
    const std::string key = "brelvo.cuda.error." + std::string(kind_name(kind));
    // A key without a text comes back unchanged from translate, so getting the key itself means
    // the English entry is missing.
    EXPECT_NE(locales::translate(key, "en"), key) << key;
  }
}

}  // namespace
}  // namespace brelvo::local_model
