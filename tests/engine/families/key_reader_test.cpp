// The one integer reader under the engine's key getters and both key
// tables: a value is taken at its stored width and compared whole, so a
// 64-bit 4294967297 is never read as 1 and a stored -1 is never a count of
// four billion; float rows are finite, token ids lie below their
// vocabulary, and a count that selects tensors needs those tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "engine/enc_dec_asr/firered_models.hpp"
#include "engine/families/child_open.hpp"
#include "engine/families/small_models.hpp"
#include "engine/kit/gguf_model.hpp"
#include "gguf.h"
#include "testkit/testkit.hpp"

namespace key_reader_tests {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace core_gguf = orvikasr::core_gguf;
namespace core_keys = orvikasr::core_keys;
namespace core_frame = orvikasr::core_frame;

struct Keys {
  uint32_t count = 4;
  int32_t id = 0;
  uint32_t vocab = 32;
  float scale = 1.0f;
};

const std::vector<core_keys::Key<Keys>>& recogniser_table() {
  static const std::vector<core_keys::Key<Keys>> k = {
      {"t.count", &Keys::count, core_keys::ints<Keys>(1, 64)},
      {"t.vocab", &Keys::vocab, core_keys::ints<Keys>(1, 1000)},
      {"t.id", &Keys::id, core_keys::below<Keys>(&Keys::vocab, "t.vocab")},
      {"t.scale", &Keys::scale},
  };
  return k;
}

const std::vector<core_frame::KeyRow<Keys>>& frame_table() {
  static const std::vector<core_frame::KeyRow<Keys>> k = {
      {"t.count", &Keys::count, core_frame::range(1, 64)},
      {"t.id", &Keys::id, core_frame::range(0, 31)},
      {"t.scale", &Keys::scale},
  };
  return k;
}

struct Read {
  bool recogniser_ok = false;
  bool frame_ok = false;
  Keys recogniser, frame;
  std::string err;
};

Read read_both(const std::function<void(GgufModel&)>& edit) {
  TempDir dir;
  GgufModel m("t");
  m.set_u32("t.count", 8).set_i32("t.id", 3).set_u32("t.vocab", 32).set_f32("t.scale", 2.0f);
  m.add_tensor("w", {4});
  edit(m);
  Read r;
  EXPECT_TRUE(m.write(dir / "k.gguf"));
  gguf_context_ptr g = core_gguf::open_metadata((dir / "k.gguf").string().c_str());
  EXPECT_NE(g, nullptr);
  testing::internal::CaptureStderr();
  core_keys::read(g.get(), recogniser_table(), r.recogniser);
  r.recogniser_ok = core_keys::check(recogniser_table(), r.recogniser, "t");
  r.frame_ok = core_frame::read_keys(g.get(), frame_table(), r.frame, "t");
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(KeyReader, TheUneditedKeysPassBothTables) {
  const Read r = read_both([](GgufModel&) {});
  EXPECT_TRUE(r.recogniser_ok) << r.err;
  EXPECT_TRUE(r.frame_ok) << r.err;
  EXPECT_EQ(r.recogniser.count, 8u);
  EXPECT_EQ(r.frame.id, 3);
}

// Each key stored at a width or value its member cannot hold: both tables
// refuse it by name, never keeping the value's low bits.
TEST(KeyReader, AValueOutsideItsMemberIsRefusedByBothTables) {
  const struct {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* key;
  } cases[] = {
      {"2^32 + 8 as u64", [](GgufModel& m) { m.set_u64("t.count", (uint64_t{1} << 32) + 8); }, "t.count"},
      {"2^63 - 1 as i64", [](GgufModel& m) { m.set_i64("t.count", INT64_MAX); }, "t.count"},
      {"2^64 - 1 as u64", [](GgufModel& m) { m.set_u64("t.count", UINT64_MAX); }, "t.count"},
      {"-1 as i32", [](GgufModel& m) { m.set_i32("t.count", -1); }, "t.count"},
      {"-1 as i8", [](GgufModel& m) { m.set_i8("t.count", -1); }, "t.count"},
      {"2^32 + 3 as an id", [](GgufModel& m) { m.set_u64("t.id", (uint64_t{1} << 32) + 3); }, "t.id"},
      {"2^32 - 1 as an id", [](GgufModel& m) { m.set_u32("t.id", UINT32_MAX); }, "t.id"},
      {"infinite scale", [](GgufModel& m) { m.set_f32("t.scale", INFINITY); }, "t.scale"},
  };
  for (const auto& c : cases) {
    const Read r = read_both(c.edit);
    EXPECT_FALSE(r.recogniser_ok) << c.what << ": count " << r.recogniser.count << ", id " << r.recogniser.id;
    EXPECT_FALSE(r.frame_ok) << c.what << ": count " << r.frame.count << ", id " << r.frame.id;
    EXPECT_NE(r.err.find(c.key), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(KeyReader, ATokenIdLiesBelowItsVocabulary) {
  for (const int32_t id : {31, 32, 1000, -1}) {
    const Read r = read_both([&](GgufModel& m) { m.set_i32("t.id", id); });
    EXPECT_EQ(r.recogniser_ok, id == 31) << id << ": " << r.err;
    if (id != 31) EXPECT_NE(r.err.find("t.id"), std::string::npos) << r.err;
  }
  const Read nan = read_both([](GgufModel& m) { m.set_f32("t.scale", NAN); });
  EXPECT_FALSE(nan.recogniser_ok) << "a NaN passed a float row without a range";
}

TEST(KeyReader, TheGetterTakesEveryWidthWhole) {
  TempDir dir;
  GgufModel m("t");
  m.set_u64("a", (uint64_t{1} << 32) + 1).set_i64("b", -1).set_i64("c", -5).set_u64("d", 7).set_i16("e", 300);
  m.set_u64("f", uint64_t{3} << 31).set_i64("g", -7).set_i64("h", INT64_MIN);
  m.add_tensor("w", {4});
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  gguf_context_ptr g = core_gguf::open_metadata((dir / "k.gguf").string().c_str());
  ASSERT_NE(g, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "a", 0), UINT32_MAX);  // never 1
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "b", 0), UINT32_MAX);
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "c", 0), static_cast<uint32_t>(-5));  // as a stored int32 would
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "d", 0), 7u);
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "e", 0), 300u);
  EXPECT_EQ(core_gguf::kv_i32(g.get(), "f", 0), INT32_MAX);
  EXPECT_EQ(core_gguf::kv_i32(g.get(), "g", 0), -7);
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "h", 0), UINT32_MAX);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("'a' = 4294967297"), std::string::npos) << err;
}

// Families through the C interface, each file in a child process of its own.
struct FamilyCase {
  const char* what;
  const char* backend;
  std::function<GgufModel()> model;
  const char* named;
};

const std::vector<FamilyCase>& family_cases() {
  using namespace small_models;
  static const std::vector<FamilyCase> k = {
      {"mt3 d_model 2^32 + 8", "mt3",
       [] {
         GgufModel m = mt3_model();
         m.set_u64("mt3.d_model", (uint64_t{1} << 32) + 8);
         return m;
       },
       "mt3.d_model"},
      {"mt3 infinite logit scale", "mt3",
       [] {
         GgufModel m = mt3_model();
         m.set_f32("mt3.attn_logit_scale", INFINITY);
         return m;
       },
       "mt3.attn_logit_scale"},
      // A depth of 0 selects no layer; the file holds no U-Net at all.
      {"htdemucs depth 0", "htdemucs",
       [] {
         GgufModel m("htdemucs");
         m.set_u32("htdemucs.depth", 0).set_u32("htdemucs.nfft", 16).set_u32("htdemucs.t_layers", 0);
         m.add_tensor("unrelated.weight", {4});
         return m;
       },
       "htdemucs.depth"},
      {"firered sos at the vocabulary", "firered-asr",
       [] {
         GgufModel m = firered_test::model(firered_test::chain());
         m.set_u32("firered.sos_id", 300);
         return m;
       },
       "firered.sos_id"},
      {"firered eos 2^32 - 1", "firered-asr",
       [] {
         GgufModel m = firered_test::model(firered_test::chain());
         m.set_u32("firered.eos_id", UINT32_MAX);
         return m;
       },
       "firered.eos_id"},
  };
  return k;
}

TEST(KeyReaderFamilies, EachCraftedKeyIsRefusedByName) {
  for (const FamilyCase& c : family_cases()) {
    TempDir dir;
    ASSERT_TRUE(c.model().write(dir / "m.gguf")) << c.what;
    const families_test::ChildOpen r = families_test::open_in_child(dir / "m.gguf", c.backend, uint64_t{4} << 30);
    EXPECT_TRUE(r.exited) << c.what << " died: " << r.err;
    EXPECT_FALSE(r.opened) << c.what;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(KeyReaderFamilies, TheUneditedFilesOpen) {
  TempDir dir;
  const struct {
    const char* backend;
    GgufModel model;
  } bases[] = {{"mt3", small_models::mt3_model()},
               {"htdemucs", small_models::htdemucs_model()},
               {"firered-asr", firered_test::model(firered_test::chain())}};
  for (const auto& b : bases) {
    ASSERT_TRUE(b.model.write(dir / "m.gguf"));
    const families_test::ChildOpen r = families_test::open_in_child(dir / "m.gguf", b.backend, uint64_t{4} << 30);
    EXPECT_TRUE(r.opened) << b.backend << ": " << r.err;
  }
}

}  // namespace key_reader_tests
