// The descriptors' shared table form: a family's C entry points reach the
// tables with the arguments they take, a table offers exactly the capability
// tables it was given, and a one-kind side-file setter refuses other kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "families/family_support.h"

// A family as its C header would declare it: a context of its own type and
// entry points that take it first.
struct table_test_context {
  // The stubs below append one text per call with the arguments they received, so a test can
  // compare the whole sequence, order included.
  std::vector<std::string> calls;
  // What kv_init and set_codec return; the other stubs ignore it.
  int32_t status = 0;
};

namespace family_table_test {

using orvikasr::family::CallSettings;
using orvikasr::family::Capability;
using orvikasr::family::FamilyOps;
using orvikasr::family::OneCallOps;
using orvikasr::family::OpenArgs;
using orvikasr::family::SetupOps;
using orvikasr::family::SideFile;
using orvikasr::family::StepOps;
using orvikasr::family::TokenTexts;
namespace support = orvikasr::family::support;

// Set by free_context, so a test can tell that the table's free reached the family's function with
// the same pointer.
table_test_context* g_freed = nullptr;

void set_beam(table_test_context* ctx, int32_t width) { ctx->calls.push_back("beam " + std::to_string(width)); }
// The margin is logged in tenths as a whole number, so 2.3f appears as 23 and the log does not
// depend on how floats are printed.
void set_margin_beam(table_test_context* ctx, int32_t width, float margin) {
  ctx->calls.push_back("beam " + std::to_string(width) + " margin " + std::to_string(static_cast<int>(margin * 10)));
}
// Takes no prompt, though the table's call passes one. Logging pcm[0] shows that the sample
// pointer itself arrived, not just the count.
char* transcribe(table_test_context* ctx, const float* pcm, int32_t n) {
  ctx->calls.push_back("text " + std::to_string(n) + " from " + std::to_string(static_cast<int>(pcm[0])));
  return nullptr;
}
int32_t kv_init(table_test_context* ctx, int32_t n_ctx) {
  ctx->calls.push_back("kv " + std::to_string(n_ctx));
  return ctx->status;
}
// Returns a fixed 7 whatever ctx->status holds, so the entry is built from a function whose return
// value has to be dropped.
int32_t set_language(table_test_context* ctx, const char* language) {
  ctx->calls.push_back(std::string("language ") + language);
  return 7;
}
int32_t set_codec(table_test_context* ctx, const char* path) {
  ctx->calls.push_back(std::string("codec ") + path);
  return ctx->status;
}
void free_context(table_test_context* ctx) { g_freed = ctx; }
void* open_context(const OpenArgs&) { return nullptr; }

// These tables need static storage: the capability test expects to get back the addresses of these
// very objects, not of copies.
constexpr CallSettings kSettings{.set_language = support::entry<set_language>,
                                 .set_beam_size = support::entry<set_beam>};
constexpr OneCallOps kCalls{.transcribe_text = support::entry<transcribe>};
constexpr StepOps kSteps{.kv_init = support::entry<kv_init>};
// The accepted kind is fixed at compile time, which is why set_codec has no parameter for it.
constexpr SetupOps kSetup{.set_side_file = support::side_file_entry<SideFile::kCodec, set_codec>};

TEST(FamilyTable, EntryPointsGetTheLeadingArgumentsTheyTake) {
  table_test_context ctx;
  const float pcm[3] = {5.0f, 0.0f, 0.0f};
  kCalls.transcribe_text(&ctx, pcm, 3, "a prompt the family does not take");
  // set_beam has no margin parameter, so the 2.3f is dropped and the log reads "beam 4". The same
  // call through set_margin_beam keeps it.
  kSettings.set_beam_size(&ctx, 4, 2.3f);
  CallSettings with_margin{.set_beam_size = support::entry<set_margin_beam>};
  with_margin.set_beam_size(&ctx, 6, 2.3f);
  kSettings.set_language(&ctx, "de");  // its status is not the table's
  EXPECT_EQ(ctx.calls, (std::vector<std::string>{"text 3 from 5", "beam 4", "beam 6 margin 23", "language de"}));
}

// Any nonzero status counts as true, negative ones too: -1 gives true and only 0 gives false.
TEST(FamilyTable, AStatusBecomesTheTablesTruthValue) {
  table_test_context ctx;
  for (const int32_t status : {0, 1, -1, 2}) {
    ctx.status = status;
    EXPECT_EQ(kSteps.kv_init(&ctx, 64), status != 0) << status;
  }
}

TEST(FamilyTable, OffersExactlyItsTablesAndFreesThroughTheFamily) {
  const FamilyOps* ops = support::family_table<open_context, free_context, kSettings, kCalls, kSteps>();
  ASSERT_NE(ops->capability, nullptr);
  // Walks each capability value below kCount, so a kind whose table was not passed must give null
  // rather than some other table.
  for (int32_t i = 0; i < static_cast<int32_t>(Capability::kCount); ++i) {
    const Capability which = static_cast<Capability>(i);
    const void* expected = which == Capability::kCallSettings ? static_cast<const void*>(&kSettings)
                           : which == Capability::kOneCall    ? static_cast<const void*>(&kCalls)
                           : which == Capability::kSteps      ? static_cast<const void*>(&kSteps)
                                                              : nullptr;
    EXPECT_EQ(ops->capability(which), expected) << i;
  }
  EXPECT_EQ(ops->open, &open_context);
  table_test_context ctx;
  ops->free(&ctx);
  EXPECT_EQ(g_freed, &ctx);
  // With no tables given, the capability pointer itself is null, not a function that returns null
  // for each kind.
  EXPECT_EQ((support::family_table<open_context, free_context>()->capability), nullptr);
}

TEST(FamilyTable, AOneKindSideFileSetterRefusesOtherKinds) {
  table_test_context ctx;
  ctx.status = 0;
  EXPECT_EQ(kSetup.set_side_file(&ctx, SideFile::kVocoder, "v.gguf"), -1);
  EXPECT_EQ(kSetup.set_side_file(&ctx, SideFile::kTokenizer, "t.gguf"), -1);
  EXPECT_EQ(kSetup.set_side_file(&ctx, SideFile::kCodec, "c.gguf"), 0);
  // Now the -1 comes from set_codec itself. The log tells the two apart: "d.gguf" is in it, while
  // the refused "v.gguf" and "t.gguf" never reached the function.
  ctx.status = -1;
  EXPECT_EQ(kSetup.set_side_file(&ctx, SideFile::kCodec, "d.gguf"), -1);
  EXPECT_EQ(ctx.calls, (std::vector<std::string>{"codec c.gguf", "codec d.gguf"}));
}

}  // namespace family_table_test
