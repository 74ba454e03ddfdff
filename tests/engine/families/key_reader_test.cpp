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

#include "core/blocks/vits.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "engine/audio_code/kyutai_stt_model.hpp"
#include "engine/enc_dec_asr/firered_models.hpp"
#include "engine/families/child_open.hpp"
#include "engine/families/small_models.hpp"
#include "engine/kit/frame_sweep.hpp"
#include "engine/kit/gguf_model.hpp"
#include "families/indextts/indextts_tables.h"
#include "families/orpheus/orpheus_tables.h"
#include "families/outetts/outetts_tables.h"
#include "firered_vad.h"
#include "gguf.h"
#include "speaker_embed.h"
#include "testkit/testkit.hpp"

namespace key_reader_tests {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace core_gguf = orvikasr::core_gguf;
namespace core_keys = orvikasr::core_keys;
namespace core_frame = orvikasr::core_frame;

// The struct both key tables fill. Its defaults lie inside the tables' ranges, and count, id and
// scale differ from the values read_both stores, so a test can tell a member that was read from
// one left alone.
struct Keys {
  uint32_t count = 4;
  // Signed, so a stored -1 fits the member and has to be caught by the row's lower bound.
  int32_t id = 0;
  uint32_t vocab = 32;
  float scale = 1.0f;
};

// The recognisers' form of table. The bound of t.id is another member, so it can be checked only
// once t.vocab has been read; t.scale has no range, yet must still be finite.
const std::vector<core_keys::Key<Keys>>& recogniser_table() {
  static const std::vector<core_keys::Key<Keys>> k = {
      {"t.count", &Keys::count, core_keys::ints<Keys>(1, 64)},
      {"t.vocab", &Keys::vocab, core_keys::ints<Keys>(1, 1000)},
      {"t.id", &Keys::id, core_keys::below<Keys>(&Keys::vocab, "t.vocab")},
      {"t.scale", &Keys::scale},
  };
  return k;
}

// The loader frame's form of the same keys. It has no vocabulary row: the fixed range 0 to 31
// stands for the vocabulary of 32 that read_both stores, so changing one means changing the other.
const std::vector<core_frame::KeyRow<Keys>>& frame_table() {
  static const std::vector<core_frame::KeyRow<Keys>> k = {
      {"t.count", &Keys::count, core_frame::range(1, 64)},
      {"t.id", &Keys::id, core_frame::range(0, 31)},
      {"t.scale", &Keys::scale},
  };
  return k;
}

// The outcome of one file read through both tables. Each table fills its own Keys, so neither can
// hide what the other did.
struct Read {
  bool recogniser_ok = false;
  bool frame_ok = false;
  Keys recogniser, frame;
  // Holds the output of both tables together, so finding a key's name here does not tell which of
  // the two wrote it.
  std::string err;
};

// Writes a valid file, changed by the edit, and reads it through both tables from the same open
// metadata. The edit gets the model after the valid keys are set, so it can store one of them
// again at another width or value.
Read read_both(const std::function<void(GgufModel&)>& edit) {
  TempDir dir;
  GgufModel m("t");
  m.set_u32("t.count", 8).set_i32("t.id", 3).set_u32("t.vocab", 32).set_f32("t.scale", 2.0f);
  m.add_tensor("w", {4});
  edit(m);
  Read r;
  // EXPECT rather than ASSERT, here and below: GoogleTest's ASSERT macros return without a value,
  // which a function returning Read cannot do.
  EXPECT_TRUE(m.write(dir / "k.gguf"));
  gguf_context_ptr g = core_gguf::open_metadata((dir / "k.gguf").string().c_str());
  EXPECT_NE(g, nullptr);
  testing::internal::CaptureStderr();
  // The recogniser form works in two steps, reading the members and then checking them, and the
  // verdict comes from the second. The frame form does both in one call.
  core_keys::read(g.get(), recogniser_table(), r.recogniser);
  r.recogniser_ok = core_keys::check(recogniser_table(), r.recogniser, "t");
  r.frame_ok = core_frame::read_keys(g.get(), frame_table(), r.frame, "t");
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// The baseline for the refusals below. 8 and 3 are not the members' defaults of 4 and 0, so these
// values came from the file.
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
  // Several values are picked so that their low 32 bits would pass. 2^32 + 8 cut to 32 bits is 8,
  // inside 1 to 64, and 2^32 + 3 is 3, a good id; a reader that narrowed before comparing would
  // accept both.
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
    // The key's name must appear in the output, so a refusal for some other reason does not count.
    EXPECT_NE(r.err.find(c.key), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(KeyReader, ATokenIdLiesBelowItsVocabulary) {
  // With the stored vocabulary of 32, 31 is the last id allowed and 32 the first refused. Only the
  // recogniser table is judged here, since it takes its bound from t.vocab.
  for (const int32_t id : {31, 32, 1000, -1}) {
    const Read r = read_both([&](GgufModel& m) { m.set_i32("t.id", id); });
    EXPECT_EQ(r.recogniser_ok, id == 31) << id << ": " << r.err;
    if (id != 31) {
      EXPECT_NE(r.err.find("t.id"), std::string::npos) << r.err;
    }
  }
  // A NaN compares false with any bound, so a range test written as "below low or above high"
  // would let it through; the row needs a test for finiteness of its own.
  const Read nan = read_both([](GgufModel& m) { m.set_f32("t.scale", NAN); });
  EXPECT_FALSE(nan.recogniser_ok) << "a NaN passed a float row without a range";
}

// The plain getters have no range to refuse by, so a value that does not fit comes back as the
// limit of the type instead of its low bits, and a message gives the value as stored.
TEST(KeyReader, TheGetterTakesEveryWidthWhole) {
  TempDir dir;
  GgufModel m("t");
  m.set_u64("a", (uint64_t{1} << 32) + 1).set_i64("b", -1).set_i64("c", -5).set_u64("d", 7).set_i16("e", 300);
  // Chosen for their low halves: 3 * 2^31 is 6442450944, whose low 32 bits read as a signed number
  // are INT32_MIN, and the low 32 bits of INT64_MIN are 0. Neither may come back.
  m.set_u64("f", uint64_t{3} << 31).set_i64("g", -7).set_i64("h", INT64_MIN);
  m.add_tensor("w", {4});
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  gguf_context_ptr g = core_gguf::open_metadata((dir / "k.gguf").string().c_str());
  ASSERT_NE(g, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "a", 0), UINT32_MAX);  // never 1
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "b", 0), UINT32_MAX);
  // A negative that fits 32 bits keeps its two's complement pattern, so -5 reads as 4294967291 and
  // not as the upper limit.
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "c", 0), static_cast<uint32_t>(-5));  // as a stored int32 would
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "d", 0), 7u);
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "e", 0), 300u);
  // Above the signed range, the result is held at 2147483647.
  EXPECT_EQ(core_gguf::kv_i32(g.get(), "f", 0), INT32_MAX);
  EXPECT_EQ(core_gguf::kv_i32(g.get(), "g", 0), -7);
  // Below even the int32 range there is no 32-bit pattern to keep, so the getter gives the upper
  // limit, which a later range check can refuse, rather than a plausible 0.
  EXPECT_EQ(core_gguf::kv_u32(g.get(), "h", 0), UINT32_MAX);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("'a' = 4294967297"), std::string::npos) << err;
}

// The reader of one key at a time: a value compared whole with its range,
// the member kept when the key is missing or of another type.
TEST(KeyReader, TheRangedReaderComparesTheStoredValueWhole) {
  TempDir dir;
  GgufModel m("t");
  m.set_u64("big", (uint64_t{1} << 32) + 1).set_i32("neg", -1).set_i64("ok", 7).set_str("text", "7");
  // UINT64_MAX does not fit int64_t, where its bits would read as -1; the small key checks that a
  // narrow signed type keeps its sign.
  m.set_u64("huge", UINT64_MAX).set_i8("small", -3);
  m.add_tensor("w", {4});
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  gguf_context_ptr g = core_gguf::open_metadata((dir / "k.gguf").string().c_str());
  ASSERT_NE(g, nullptr);
  // One call per row, on a member that starts at 5. The bounds are inclusive: 7 passes 1 to 7. The
  // huge row is refused even with the widest upper bound, because the stored value lies above
  // INT64_MAX.
  const struct {
    const char* key;
    int64_t lo, hi;
    bool ok;
    uint32_t after;  // the member after the read
  } cases[] = {
      {"big", 0, INT64_MAX, true, 0},    // no 32-bit member holds it: the caller's range says so below
      {"big", 1, 1024, false, 5},        // never its low bits (1)
      {"neg", 0, 1024, false, 5},        // never four billion
      {"huge", 0, INT64_MAX, false, 5},  //
      {"small", -4, 0, true, 0},         //
      {"ok", 1, 7, true, 7},             //
      {"ok", 8, 9, false, 5},            //
      {"missing", 1, 2, true, 5},        // the default stays
      {"text", 1, 2, true, 5},           // another type keeps it too
  };
  for (const auto& c : cases) {
    // The starting value doubles as the default: it must survive a refusal, a missing key and a
    // key of another type.
    int64_t v = 5;
    testing::internal::CaptureStderr();
    // A missing key or one of another type returns true, so the caller cannot learn from the
    // result whether the member was set.
    const bool ok = core_gguf::kv_ranged(g.get(), c.key, c.lo, c.hi, v, "t");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.key << " in " << c.lo << " .. " << c.hi;
    if (!c.ok) {
      EXPECT_EQ(v, 5) << c.key;
      // The message starts with the tag passed as the last argument, then names the key.
      EXPECT_NE(err.find(std::string("t: ") + c.key + " = "), std::string::npos) << err;
    } else if (std::string(c.key) != "big" && std::string(c.key) != "small") {
      // The expected value is an unsigned 32-bit number and cannot hold 4294967297 or -3, so the
      // big and small rows are judged by their verdict alone.
      EXPECT_EQ(v, c.after) << c.key;
    }
  }
  // The same check on a 32-bit member: the limit is 4294967294, and 4294967297 exceeds it although
  // its low bits, 1, would fit. The member keeps its 5.
  uint32_t narrow = 5;
  EXPECT_FALSE(core_gguf::kv_ranged(g.get(), "big", 0, UINT32_MAX - 1, narrow, "t"));
  EXPECT_EQ(narrow, 5u);
}

// The decoders' stage lists (shared by the VITS voices): a stored -1 or a
// 64-bit rate is refused by name, a list ends at its first 0.
TEST(KeyReader, TheStageListsAreComparedWhole) {
  TempDir dir;
  GgufModel m("t");
  // Only stage 0 is complete. Stage 1 has a rate of -1, which is met only when a caller asks for
  // two stages.
  m.set_u32("v.upsample_rate.0", 4).set_u32("v.upsample_kernel.0", 8).set_i32("v.upsample_rate.1", -1);
  // The 9 after the 0 must stay out of the list: reading ends at k.2, well before the limit of 10.
  m.set_u32("k.0", 3).set_u32("k.1", 5).set_u32("k.2", 0).set_u32("k.3", 9);
  // The low 32 bits of bad.1 are 3, a believable entry, so a narrowed read would accept the list.
  m.set_u32("bad.0", 3).set_u64("bad.1", (uint64_t{1} << 32) + 3);
  m.add_tensor("w", {4});
  ASSERT_TRUE(m.write(dir / "k.gguf"));
  gguf_context_ptr g = core_gguf::open_metadata((dir / "k.gguf").string().c_str());
  ASSERT_NE(g, nullptr);
  std::vector<uint32_t> rates, kernels, list;
  testing::internal::CaptureStderr();
  // With a count of 1 the reader does not reach the bad rate at index 1, so the same file passes
  // here and fails with a count of 2 below.
  EXPECT_TRUE(orvikasr::core_vits::read_upsample_stages(g.get(), "v.", 1, rates, kernels, "t"));
  EXPECT_EQ(rates, std::vector<uint32_t>{4});
  EXPECT_FALSE(orvikasr::core_vits::read_upsample_stages(g.get(), "v.", 2, rates, kernels, "t"));
  EXPECT_TRUE(orvikasr::core_vits::zero_ended(
      g.get(), [](int32_t i) { return "k." + std::to_string(i); }, 10, list, "t"));
  EXPECT_EQ(list, (std::vector<uint32_t>{3, 5}));
  EXPECT_FALSE(orvikasr::core_vits::zero_ended(
      g.get(), [](int32_t i) { return "bad." + std::to_string(i); }, 10, list, "t"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("v.upsample_rate.1 = -1"), std::string::npos) << err;
  EXPECT_NE(err.find("bad.1 = 4294967299"), std::string::npos) << err;
}

TEST(KeyReader, ATokenIdNamesARowOfItsEmbedding) {
  // The last field is no_alloc: the tensor has a shape and a name but no data, so the check can
  // rely on nothing else. The room is for tensor headers alone.
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  // ggml puts the row length first, so this is 8 rows of 16 values. The bound for an id is 8; a
  // check against the wrong dimension would let 8 through.
  ggml_tensor* emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 8);
  ggml_set_name(emb, "tok.weight");
  // Ids travel as int64_t, which keeps -1 and 4294967295 apart; in 32 bits they would share one
  // pattern. 7 is the last row and 8 the first id outside.
  for (const int64_t id : {int64_t{0}, int64_t{7}, int64_t{8}, int64_t{-1}, int64_t{UINT32_MAX}}) {
    testing::internal::CaptureStderr();
    // t.bos is in range each time, so the message must name t.eos alone.
    const bool ok = core_gguf::check_token_ids(emb, "t", {{"t.bos", 1}, {"t.eos", id}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, id >= 0 && id < 8) << id;
    if (!ok) {
      EXPECT_NE(err.find("t.eos = " + std::to_string(id) + " lies outside the 8 rows of 'tok.weight'"),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find("t.bos"), std::string::npos) << err;
    }
  }
  testing::internal::CaptureStderr();
  // Without an embedding there are no rows, so even id 0 is refused.
  EXPECT_FALSE(core_gguf::check_token_ids(nullptr, "t", {{"t.bos", 0}}));
  // The text is not needed, but the call ends the capture; GoogleTest allows one stderr capture at
  // a time.
  testing::internal::GetCapturedStderr();
  ggml_free(ctx);
}

// The synthesis talkers' minimal files (matrices of 8 rows) with their token
// ids inside the embedding.
GgufModel talker_model(const char* family) {
  namespace cf = orvikasr::core_frame;
  orvikasr_testkit::SweepFamily f;
  f.family = family;
  f.architecture = family;
  // Turns the engine's own tensor table into the kit's rows, so the test file follows a change of
  // the family's table without a list of names kept by hand.
  auto rows = [](const std::vector<cf::RowInfo>& in) {
    std::vector<orvikasr_testkit::SweepRow> out;
    for (const cf::RowInfo& r : in) {
      out.push_back({r.name, r.kind == cf::TensorKind::kFatal, r.use == core_gguf::TensorUse::kElementwise});
    }
    return out;
  };
  const std::string p = family;
  if (p == "indextts") {
    namespace o = orvikasr::indextts;
    // This family's keys have no ".talker" part and no vocabulary size. The sizes agree with each
    // other: 2 heads of 8 make the width of 16.
    f.u32_keys = {{"indextts.n_layers", 2},      {"indextts.d_model", 16}, {"indextts.n_heads", 2},
                  {"indextts.head_dim", 8},      {"indextts.ff_dim", 32},  {"indextts.start_mel_token", 1},
                  {"indextts.stop_mel_token", 2}};
    // The embedding and head tables are separate here, so both go into the globals; the other two
    // families have one global table each.
    for (const auto& r : rows(cf::describe(o::embedding_table()))) f.globals.push_back(r);
    for (const auto& r : rows(cf::describe(o::head_table()))) f.globals.push_back(r);
    f.layers = rows(cf::describe(o::layer_table()));
  } else {
    // The vocabulary size equals the 8 rows of the matrices, so an id of 8 is the first one
    // outside. As above, 2 heads of 8 make the width of 16.
    f.u32_keys = {{p + ".talker.n_layers", 2},   {p + ".talker.d_model", 16}, {p + ".talker.n_heads", 2},
                  {p + ".talker.n_kv_heads", 2}, {p + ".talker.head_dim", 8}, {p + ".talker.ff_dim", 32},
                  {p + ".talker.vocab_size", 8}};
    if (p == "orpheus") {
      // All ids stay inside the 8 rows: the single tokens take 1 to 5, and the offset of 6 plus
      // the count of 2 ends exactly at 8. Raising either would break the unedited file.
      f.u32_keys.insert(f.u32_keys.end(), {{"orpheus.audio_start_token", 1},
                                           {"orpheus.audio_pre_end_token", 2},
                                           {"orpheus.audio_end_a_token", 3},
                                           {"orpheus.audio_end_b_token", 4},
                                           {"orpheus.audio_end_token", 5},
                                           {"orpheus.custom_token_offset", 6},
                                           {"orpheus.custom_token_count", 2}});
      f.globals = rows(cf::describe(orvikasr::orpheus::global_table()));
      f.layers = rows(cf::describe(orvikasr::orpheus::layer_table()));
    } else {
      // No token ids are stored for this family, so a test that sets one adds the key rather than
      // replacing it.
      f.globals = rows(cf::describe(orvikasr::outetts::global_table()));
      f.layers = rows(cf::describe(orvikasr::outetts::layer_table()));
    }
  }
  return orvikasr_testkit::minimal_model(f);
}

// Families through the C interface, each file in a child process of its own.
struct FamilyCase {
  const char* what;
  const char* backend;
  // A function rather than a model, so a file is built only when its case runs.
  std::function<GgufModel()> model;
  // Text the refusal must hold; in the rows below it is the key that was changed.
  const char* named;
};

// Two lists: the cases written out by hand, and the full list that starts as a copy of them and
// adds the token id cases in a loop. Both are static, so the returned reference stays valid.
const std::vector<FamilyCase>& family_cases() {
  using namespace small_models;
  static const std::vector<FamilyCase> k = {
      {"mt3 d_model 2^32 + 8", "mt3",
       [] {
         GgufModel m = mt3_model();
         // The low 32 bits are 8, a believable width, so a narrowed read would go on with it.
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
         // In a signed 32-bit member this would turn into -1.
         m.set_u32("firered.eos_id", UINT32_MAX);
         return m;
       },
       "firered.eos_id"},
  };
  static const std::vector<FamilyCase> all = [] {
    std::vector<FamilyCase> out = k;
    // Token ids at the embedding's row count, past 32 bits, and negative,
    // where the files' talkers look them up.
    const struct {
      const char* family;
      const char* key;
    } ids[] = {{"orpheus", "orpheus.audio_start_token"},   {"orpheus", "orpheus.audio_end_token"},
               {"orpheus", "orpheus.custom_token_offset"}, {"outetts", "outetts.audio_start_token"},
               {"outetts", "outetts.space_token"},         {"indextts", "indextts.stop_mel_token"}};
    // Two cases per key, under the same label. The lambdas take id by value, since they run after
    // the loop is over.
    for (const auto& id : ids) {
      // talker_model makes 8 rows, so 8 is one past the last row, 7.
      out.push_back({id.key, id.family, [id] { return talker_model(id.family).set_u32(id.key, 8); }, id.key});
      // Cut to 32 bits this would be 1, a good row, and the file would open.
      out.push_back({id.key, id.family,
                     [id] { return talker_model(id.family).set_u64(id.key, (uint64_t{1} << 32) + 1); }, id.key});
    }
    out.push_back({"kyutai padding id at the text card", "kyutai-stt",
                   [] {
                     return kyutai_stt_test::kyutai_model().set_u32("kyutai.existing_text_padding_id",
                                                                    kyutai_stt_test::kTextCard);
                   },
                   "kyutai.existing_text_padding_id"});
    out.push_back({"kyutai padding id -1", "kyutai-stt",
                   [] { return kyutai_stt_test::kyutai_model().set_i32("kyutai.existing_text_padding_id", -1); },
                   "kyutai.existing_text_padding_id"});
    out.push_back(
        {"kyutai encoder context 2^32 + 1", "kyutai-stt",
         [] { return kyutai_stt_test::kyutai_model().set_u64("kyutai.mimi.encoder_context", (uint64_t{1} << 32) + 1); },
         "kyutai.mimi.encoder_context"});
    return out;
  }();
  return all;
}

TEST(KeyReaderFamilies, EachCraftedKeyIsRefusedByName) {
  for (const FamilyCase& c : family_cases()) {
    // A new directory per case, so no case can open the file of the one before it.
    TempDir dir;
    ASSERT_TRUE(c.model().write(dir / "m.gguf")) << c.what;
    const families_test::ChildOpen r = families_test::open_in_child(dir / "m.gguf", c.backend, uint64_t{4} << 30);
    // Ending normally and not opening are checked apart: a child that crashed did not open the
    // file either, but that is no refusal.
    EXPECT_TRUE(r.exited) << c.what << " died: " << r.err;
    EXPECT_FALSE(r.opened) << c.what;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.what << ": " << r.err;
  }
}

// One key of each family that reads its keys one at a time, stored past 32
// bits and below zero: the family refuses it by name with the value it
// holds, compared whole with the family's range (never its low bits, never
// the four billion a stored -1 reads as unsigned).
struct OneKey {
  const char* backend;  // through the C interface; null: `open` in this process
  // The key the test stores, and the start of the message it looks for.
  const char* key;
  std::function<GgufModel()> model;
  // Returns true if the file opened. Rows with a backend leave it null.
  std::function<bool(const fs::path&)> open = nullptr;
};

// A file with its architecture, one small tensor and no key of the family's own. The bad key the
// test adds is then the one to be named, and the refusal has to come although the weights are
// absent.
GgufModel bare(const char* architecture) {
  GgufModel m(architecture);
  m.add_tensor("w", {4});
  return m;
}

// One key per row is enough, since the test stores both bad values in it. The mt3 and htdemucs
// rows start from their full small models instead of a bare file.
const std::vector<OneKey>& one_key_families() {
  using namespace small_models;
  static const std::vector<OneKey> k = {
      {"sidon", "sidon.hidden_size", [] { return bare("sidon"); }},
      {"wav2vec2", "wav2vec2.hidden_size", [] { return bare("wav2vec2"); }},
      {"wav2vec2", "wav2vec2.conv_kernel_0", [] { return bare("wav2vec2"); }},
      {"mini-omni2", "mini_omni2.llm.num_layers", [] { return bare("mini_omni2"); }},
      {"vibevoice", "vibevoice.n_lm_layers", [] { return bare("vibevoice"); }},
      {"cohere", "cohere_transcribe.encoder.n_layers", [] { return bare("cohere_transcribe"); }},
      {"xasr", "xasr.decoder_dim", [] { return bare("xasr"); }},
      {"gigaam", "gigaam.blank_id", [] { return bare("gigaam"); }},
      {"granite", "granite_speech.proj.encoder_hidden_size", [] { return bare("granite_speech"); }},
      {"parakeet", "parakeet.ctc_vocab_size",
       [] {
         GgufModel m = bare("parakeet");
         m.set_bool("parakeet.has_ctc", true);
         return m;
       }},
      {"omniasr", "omniasr.head_dim", [] { return bare("omniasr"); }},
      {"moss-audio", "moss_audio.deepstack.tap.0", [] { return bare("moss_audio"); }},
      {"qwen3", "qwen3asr.llm.n_layers", [] { return bare("qwen3asr"); }},
      {"mt3", "mt3.codec.num_classes", [] { return mt3_model(); }},
      {"htdemucs", "htdemucs.cac", [] { return htdemucs_model(); }},
      {nullptr, "titanet.n_mels", [] { return bare("titanet"); },
       [](const fs::path& p) {
         // The context is freed before returning, so an unexpected success does not leak into the
         // next row; the pointer then serves only for the comparison with null. The two rows below
         // work the same way.
         titanet_context* c = titanet_init(p.string().c_str(), 1);
         titanet_free(c);
         return c != nullptr;
       }},
      {nullptr, "voicedetect.fbank.n_mels", [] { return bare("wespeaker"); },
       [](const fs::path& p) {
         wespeaker_context* c = wespeaker_init(p.string().c_str(), 1);
         wespeaker_free(c);
         return c != nullptr;
       }},
      {nullptr, "firered_vad.R", [] { return bare("firered_vad"); },
       [](const fs::path& p) {
         firered_vad_context* c = firered_vad_init(p.string().c_str());
         firered_vad_free(c);
         return c != nullptr;
       }},
  };
  return k;
}

TEST(KeyReaderFamilies, EachFamilysOwnKeysAreComparedWhole) {
  for (const OneKey& f : one_key_families()) {
    // Each value is paired with the text the message must show for it. The lambdas refer to f,
    // which is fine because they run within the same turn of the outer loop.
    const struct {
      const char* stored;
      std::function<void(GgufModel&)> set;
    } values[] = {
        {"4294967297", [&](GgufModel& m) { m.set_u64(f.key, (uint64_t{1} << 32) + 1); }},
        {"-1", [&](GgufModel& m) { m.set_i32(f.key, -1); }},
    };
    for (const auto& v : values) {
      TempDir dir;
      // Built anew for each value, so the -1 is not stored on top of a file that already holds the
      // 64-bit one.
      GgufModel m = f.model();
      v.set(m);
      ASSERT_TRUE(m.write(dir / "m.gguf")) << f.key;
      // Key and whole value in one text, such as "sidon.hidden_size = 4294967297 is outside". A
      // reader that refused the narrowed value would report 1, and a -1 read as unsigned would
      // report 4294967295; both fail here.
      const std::string said = std::string(f.key) + " = " + v.stored + " is outside";
      if (f.backend != nullptr) {
        const families_test::ChildOpen r = families_test::open_in_child(dir / "m.gguf", f.backend, uint64_t{4} << 30);
        EXPECT_TRUE(r.exited) << f.key << " died: " << r.err;
        EXPECT_FALSE(r.opened) << f.key << " = " << v.stored;
        EXPECT_NE(r.err.find(said), std::string::npos) << said << ": " << r.err;
      } else {
        // These libraries are called in the test's own process, so there is no child exit to check
        // and a crash would end the test program itself.
        testing::internal::CaptureStderr();
        const bool opened = f.open(dir / "m.gguf");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(opened) << f.key << " = " << v.stored;
        EXPECT_NE(err.find(said), std::string::npos) << said << ": " << err;
      }
    }
  }
}

// The counterpart of the refusals above: the base files open as they are, so a refusal there is
// due to the changed key and not to the small file.
TEST(KeyReaderFamilies, TheUneditedFilesOpen) {
  TempDir dir;
  const struct {
    const char* backend;
    GgufModel model;
  } bases[] = {{"mt3", small_models::mt3_model()},
               {"htdemucs", small_models::htdemucs_model()},
               {"firered-asr", firered_test::model(firered_test::chain())},
               {"orpheus", talker_model("orpheus")},
               {"outetts", talker_model("outetts")},
               {"indextts", talker_model("indextts")},
               {"kyutai-stt", kyutai_stt_test::kyutai_model()}};
  for (const auto& b : bases) {
    ASSERT_TRUE(b.model.write(dir / "m.gguf"));
    // The same child process and the same 4 GiB argument as for the crafted files, so that limit
    // is not what refuses them.
    const families_test::ChildOpen r = families_test::open_in_child(dir / "m.gguf", b.backend, uint64_t{4} << 30);
    EXPECT_TRUE(r.opened) << b.backend << ": " << r.err;
  }
}

}  // namespace key_reader_tests
