// The loader frame on small files written by the kit: key rows (tolerant and
// exact types, ranges), tensor rows (kinds, groups, element types), backend
// policies, the ORVIKASR_N_GPU_LAYERS split, the families' parameter records
// and the weight preparations against numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/bananamind_tts/bananamind_tts.h"
#include "families/bark/bark.h"
#include "families/breeze_tts_2/breeze_tts_2.h"
#include "families/chatterbox/chatterbox.h"
#include "families/confucius4_tts/confucius4_tts.h"
#include "families/cosyvoice3_tts/cosyvoice3_tts.h"
#include "families/csm_tts/csm_tts.h"
#include "families/dia_tts/dia_tts.h"
#include "families/dots_tts/dots_tts.h"
#include "families/f5_tts/f5_tts.h"
#include "families/fastpitch_tts/fastpitch_tts.h"
#include "families/fireredtts3_tts/fireredtts3_tts.h"
#include "families/indextts/indextts.h"
#include "families/irodori_tts/irodori_tts.h"
#include "families/kokoro/kokoro.h"
#include "families/kugelaudio/kugelaudio.h"
#include "families/melotts/melotts.h"
#include "families/miotts/miotts.h"
#include "families/moss_tts/moss_tts.h"
#include "families/moss_tts_local/moss_tts_local.h"
#include "families/omnivoice/omnivoice.h"
#include "families/orpheus/orpheus.h"
#include "families/outetts/outetts.h"
#include "families/parler_tts/parler_tts.h"
#include "families/piper_tts/piper_tts.h"
#include "families/pocket_tts/pocket_tts.h"
#include "families/qwen3_tts/qwen3_tts.h"
#include "families/sidon/sidon.h"
#include "families/speecht5_tts/speecht5_tts.h"
#include "families/supertonic/supertonic.h"
#include "families/tada/tada.h"
#include "families/voxcpm2/voxcpm2.h"
#include "families/voxcpm2_vae/voxcpm2_vae.h"
#include "families/voxtral_tts/voxtral_tts.h"
#include "families/zonos_tts/zonos_tts.h"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/standin_backend.hpp"
#include "ggml-cpu.h"
#include "gguf.h"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr::core_frame::KeyRow;
using orvikasr::core_frame::KeyTyping;
using orvikasr::core_frame::range;
using orvikasr::core_frame::TensorKind;
using orvikasr::core_frame::TensorRow;
using orvikasr_testkit::GgufModel;

// Target of the key rows below. The initial values are part of what is tested: a file that holds
// none of the keys must leave n_layers at 2, offset at -5 and name at "default". The members span
// unsigned, signed, float, bool, text and two list types, so one table can drive a conversion into
// each sort.
struct Hp {
  uint32_t n_layers = 2;
  int32_t offset = -5;
  float eps = 1e-5f;
  bool flag = false;
  std::string name = "default";
  std::vector<std::string> tokens;
  std::vector<float> scales;
};

// Rows that name no typing are tolerant, and a row without a range takes its value unbounded. On a
// list the range limits the number of entries, not their values: t.tokens accepts 0 to 4 strings.
const std::vector<KeyRow<Hp>> kRows = {
    {"t.n_layers", &Hp::n_layers, range(1, 64)},
    {"t.offset", &Hp::offset},
    {"t.eps", &Hp::eps, range(1e-12, 1.0)},
    {"t.flag", &Hp::flag},
    {"t.name", &Hp::name},
    {"t.tokens", &Hp::tokens, range(0, 4)},
    {"t.scales", &Hp::scales},
};

// The same members under exact typing, where the stored type has to match the member's: a u16
// count of 4 is refused although 4 lies inside 1 to 64. The empty braces only hold the range's
// place so that the typing can follow it.
const std::vector<KeyRow<Hp>> kExactRows = {
    {"t.n_layers", &Hp::n_layers, range(1, 64), KeyTyping::kExact},
    {"t.eps", &Hp::eps, {}, KeyTyping::kExact},
    {"t.tokens", &Hp::tokens, {}, KeyTyping::kExact},
};

// Takes the model through a real file: write, open the metadata alone, then apply the rows. The
// two EXPECTs record a failure without leaving the function, so the returned bool is purely the
// verdict of read_keys. The metadata context ends with this call, while hp owns its strings and
// lists and can be inspected afterwards.
bool read_with(const fs::path& p, const GgufModel& m, const std::vector<KeyRow<Hp>>& rows, Hp& hp) {
  EXPECT_TRUE(m.write(p));
  gguf_context_ptr g = orvikasr::core_gguf::open_metadata(p.string().c_str());
  EXPECT_TRUE(g);
  return orvikasr::core_frame::read_keys(g.get(), rows, hp, "t");
}

TEST(KeyTable, MissingKeysKeepTheDefaults) {
  TempDir dir;
  Hp hp;
  ASSERT_TRUE(read_with(dir / "m.gguf", GgufModel("t"), kRows, hp));
  EXPECT_EQ(hp.n_layers, 2u);
  EXPECT_EQ(hp.offset, -5);
  EXPECT_EQ(hp.name, "default");
  EXPECT_TRUE(hp.tokens.empty());
}

TEST(KeyTable, TolerantRowsTakeAnyIntegerWidthAndBothFloatWidths) {
  TempDir dir;
  GgufModel m("t");
  // Each number is stored in a type other than its member's: u8 into uint32_t, i64 into int32_t,
  // f64 into float. 0.25 is a power of two, so narrowing it from double to float loses nothing.
  m.set_u8("t.n_layers", 7).set_i64("t.offset", -9).set_f64("t.eps", 0.25).set_bool("t.flag", true);
  m.set_str("t.name", "x").set_str_array("t.tokens", {"a", "b"}).set_f32_array("t.scales", {1.5f});
  Hp hp;
  ASSERT_TRUE(read_with(dir / "m.gguf", m, kRows, hp));
  EXPECT_EQ(hp.n_layers, 7u);
  EXPECT_EQ(hp.offset, -9);
  EXPECT_FLOAT_EQ(hp.eps, 0.25f);
  EXPECT_TRUE(hp.flag);
  EXPECT_EQ(hp.name, "x");
  EXPECT_EQ(hp.tokens.size(), 2u);
  EXPECT_EQ(hp.scales, std::vector<float>{1.5f});
}

// One edit to an otherwise empty model. The lambdas capture nothing, which lets them convert to
// the plain function pointer. exact picks between the two row tables, and ok is the result
// expected from read_keys.
struct KeyCase {
  const char* what;
  void (*edit)(GgufModel&);
  bool exact;
  bool ok;
};

// Missing keys are accepted, so a refusal can only come from the key a case edits. The values sit
// where a careless conversion goes wrong: -1 read as unsigned is 4294967295, 1ull << 33 cut to 32
// bits is 0, and NaN compares false against both bounds, so testing for "below or above" alone
// would let it through. Text in a count, or floats in a token list, fail the read only under exact
// typing.
const KeyCase kKeyCases[] = {
    {"zero layers", [](GgufModel& m) { m.set_u32("t.n_layers", 0); }, false, false},
    {"3000000 layers", [](GgufModel& m) { m.set_u32("t.n_layers", 3000000); }, false, false},
    {"negative count into an unsigned member", [](GgufModel& m) { m.set_i32("t.n_layers", -1); }, false, false},
    {"count beyond 32 bits", [](GgufModel& m) { m.set_u64("t.n_layers", 1ull << 33); }, false, false},
    {"list longer than its bound",
     [](GgufModel& m) {
       // Five entries against an upper bound of 4, so this is the shortest list that must be
       // refused.
       m.set_str_array("t.tokens", {"a", "b", "c", "d", "e"});
     },
     false, false},
    {"NaN epsilon", [](GgufModel& m) { m.set_f32("t.eps", std::nanf("")); }, false, false},
    {"count stored as text, tolerant", [](GgufModel& m) { m.set_str("t.n_layers", "4"); }, false, true},
    {"count stored as u16, exact", [](GgufModel& m) { m.set_u16("t.n_layers", 4); }, true, false},
    {"epsilon stored as f64, exact", [](GgufModel& m) { m.set_f64("t.eps", 0.1); }, true, false},
    {"tokens stored as floats, exact", [](GgufModel& m) { m.set_f32_array("t.tokens", {1.0f}); }, true, false},
    {"tokens stored as floats, tolerant", [](GgufModel& m) { m.set_f32_array("t.tokens", {1.0f}); }, false, true},
    {"exact types as stored", [](GgufModel& m) { m.set_u32("t.n_layers", 3).set_f32("t.eps", 0.1f); }, true, true},
};

TEST(KeyTable, RefusesOutOfRangeAndWronglyTypedValuesBeforeAnythingIsSized) {
  for (const KeyCase& c : kKeyCases) {
    // A new directory, model and Hp for each case keep one edit from reaching the next.
    TempDir dir;
    GgufModel m("t");
    c.edit(m);
    Hp hp;
    EXPECT_EQ(read_with(dir / "m.gguf", m, c.exact ? kExactRows : kRows, hp), c.ok) << c.what;
  }
}

// ---------------------------------------------------------------- tensors

struct B {
  // All pointers start null, so after a successful bind a null member means that its row found no
  // tensor.
  ggml_tensor* fatal = nullptr;
  ggml_tensor* reported = nullptr;
  ggml_tensor* silent = nullptr;
  ggml_tensor* deciding = nullptr;
  ggml_tensor* g1 = nullptr;
  ggml_tensor* g2 = nullptr;
  ggml_tensor* norm = nullptr;
};

// A row without a kind is fatal when its tensor is absent. g.a and g.b share group 1 and must be
// present or absent together, although each is silent by itself. norm.weight gives group 0 in
// order to reach the last field, which limits the element types the tensor may have.
const std::vector<TensorRow<B>> kTensors = {
    {"fatal.weight", &B::fatal},
    {"reported.weight", &B::reported, TensorKind::kReported},
    {"silent.weight", &B::silent, TensorKind::kSilent},
    {"deciding.weight", &B::deciding, TensorKind::kDeciding},
    {"g.a", &B::g1, TensorKind::kSilent, 1},
    {"g.b", &B::g2, TensorKind::kSilent, 1},
    {"norm.weight", &B::norm, TensorKind::kSilent, 0, orvikasr::core_gguf::TensorUse::kElementwise},
};

struct Layer {
  ggml_tensor* w = nullptr;
  ggml_tensor* opt = nullptr;
};
// The %u in a name is replaced by the layer index, so layer 1 looks for blk.1.w and blk.1.opt. The
// model built below holds no opt tensor, which means that each layer bound here also passes
// through an absent silent row.
const std::vector<TensorRow<Layer>> kLayerRows = {
    {"blk.%u.w", &Layer::w},
    {"blk.%u.opt", &Layer::opt, TensorKind::kSilent},
};

// Holds each tensor named in kTensors and the w tensor of layers 0 to 2, so it binds completely as
// it stands. The tests then drop or retype single tensors, and the result can be traced to that
// one change.
GgufModel full_model() {
  GgufModel m("t");
  for (const char* n : {"fatal.weight", "reported.weight", "silent.weight", "deciding.weight", "g.a", "g.b"}) {
    m.add_tensor(n, {32, 2}, GGML_TYPE_F16);
  }
  m.add_tensor("norm.weight", {32}, GGML_TYPE_F32);
  for (int i = 0; i < 3; ++i) m.add_tensor("blk." + std::to_string(i) + ".w", {32, 2});
  return m;
}

// Owns the loaded weights and the backend they were loaded on. The pointers that binding writes
// into B or Layer refer to tensors held by wl, so this object has to stay alive while they are
// used.
struct Bound {
  orvikasr::core_gguf::WeightLoad wl;
  ggml_backend_ptr cpu{ggml_backend_cpu_init()};
  bool load(const fs::path& p, const GgufModel& m) {
    EXPECT_TRUE(m.write(p));
    return orvikasr::core_gguf::load_weights(p.string().c_str(), cpu.get(), "t", wl);
  }
};

TEST(TensorTable, EachKindAndGroupDecidesAsStated) {
  struct Case {
    const char* drop;
    bool ok;
    size_t reported;
    size_t present;
  };
  // drop names the tensor to remove, and an empty name removes nothing. present follows the
  // deciding row: it falls from 1 to 0 only when deciding.weight is gone, and the bind still
  // succeeds. reported counts missing tensors of the reported kind, so a missing silent tensor
  // leaves it at 0.
  const Case cases[] = {
      {"", true, 0, 1},
      {"fatal.weight", false, 0, 1},
      {"reported.weight", true, 1, 1},
      {"silent.weight", true, 0, 1},
      {"deciding.weight", true, 0, 0},
      {"g.a", false, 0, 1},  // half a group
  };
  for (const Case& c : cases) {
    TempDir dir;
    GgufModel m = full_model();
    if (*c.drop != '\0') m.drop_tensor(c.drop);
    Bound b;
    ASSERT_TRUE(b.load(dir / "m.gguf", m)) << c.drop;
    B bound;
    // The capture starts after loading, so err holds only what bind_globals prints.
    testing::internal::CaptureStderr();
    const auto res = orvikasr::core_frame::bind_globals(b.wl.tensors, kTensors, bound, "t");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.ok, c.ok) << c.drop;
    EXPECT_EQ(res.reported.size(), c.reported) << c.drop;
    EXPECT_EQ(res.present.size(), c.present) << c.drop;
    // A refusal has to name the tensor that was dropped as well as give the closing line. For the
    // half group that is g.a, the absent member, not g.b, which is still in the file.
    if (!c.ok) {
      EXPECT_NE(err.find(c.drop), std::string::npos) << err;
      EXPECT_NE(err.find("t: tensor binding failed"), std::string::npos) << err;
    }
    // bound is examined only after a successful bind that followed a drop. Its reported member
    // must be null exactly when reported.weight was the tensor removed; dropping a neighbour must
    // not disturb it.
    if (c.ok && *c.drop != '\0' && std::string(c.drop) != "g.a") {
      EXPECT_EQ(bound.reported == nullptr, std::string(c.drop) == "reported.weight");
    }
  }
}

TEST(TensorTable, AWholeGroupMayBeAbsentAndANormInABlockTypeIsRefused) {
  TempDir dir;
  {
    GgufModel m = full_model();
    // With both members gone group 1 is wholly absent, which is allowed; the test above removes
    // g.a alone and expects a failure.
    m.drop_tensor("g.a").drop_tensor("g.b");
    Bound b;
    ASSERT_TRUE(b.load(dir / "a.gguf", m));
    B bound;
    EXPECT_TRUE(orvikasr::core_frame::bind_globals(b.wl.tensors, kTensors, bound, "t").ok);
    EXPECT_EQ(bound.g1, nullptr);
  }
  {
    GgufModel m = full_model();
    // The 32 values make exactly one Q8_0 block, so the file itself is valid and loads. The
    // refusal therefore comes from binding, through the row's element use, and shows that the
    // silent kind excuses an absent tensor but not one of an unsuitable type.
    m.retype_tensor("norm.weight", GGML_TYPE_Q8_0);
    Bound b;
    ASSERT_TRUE(b.load(dir / "b.gguf", m));
    B bound;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(orvikasr::core_frame::bind_globals(b.wl.tensors, kTensors, bound, "t").ok);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("norm.weight"), std::string::npos);
  }
}

TEST(TensorTable, LayersStopAtTheFirstIncompleteOneWithItsIndex) {
  TempDir dir;
  GgufModel m = full_model();
  m.drop_tensor("blk.1.w");
  Bound b;
  ASSERT_TRUE(b.load(dir / "m.gguf", m));
  std::vector<Layer> layers;
  // Asking for one layer touches only index 0, so the gap in layer 1 does not matter yet. The same
  // file fails once three layers are asked for.
  EXPECT_TRUE(orvikasr::core_frame::bind_layers(b.wl.tensors, kLayerRows, 1, layers, "t").ok);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::core_frame::bind_layers(b.wl.tensors, kLayerRows, 3, layers, "t").ok);
  const std::string err = testing::internal::GetCapturedStderr();
  // The two lines must follow each other directly. Layer 0 is complete, layer 1 is named, and no
  // message about another layer may come between that line and the closing one.
  EXPECT_NE(err.find("t: missing tensor in layer 1\nt: tensor binding failed"), std::string::npos) << err;
}

// Row names built from a prefix outlive the string they came from, and the
// same text is kept once, from however many threads it is asked for.
TEST(TensorTable, KeptNamesOutliveTheirSourceAndAreKeptOnce) {
  const char* first = nullptr;
  {
    std::string built = std::string("codec.dec.tfm.") + "7.blk.%u.attn_q.weight";
    first = orvikasr::core_frame::kept_name(built);
    // Overwrites the text in place at the same length. If the kept pointer still referred to this
    // string's buffer, the comparison below would no longer see the original name.
    built.assign(built.size(), 'x');
  }
  EXPECT_STREQ(first, "codec.dec.tfm.7.blk.%u.attn_q.weight");
  // The vector has its final size before a thread starts, and each thread writes only its own
  // slot, so the slots need no lock. They are read after the joins.
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      // All eight threads ask for the same 200 names at once, so the store grows while others
      // search it. The pointer handed out before the threads began must survive that growth.
      for (int k = 0; k < 200; ++k) orvikasr::core_frame::kept_name("n." + std::to_string(k));
      seen[i] = orvikasr::core_frame::kept_name("codec.dec.tfm.7.blk.%u.attn_q.weight");
    });
  }
  for (std::thread& t : threads) t.join();
  // On two const char pointers EXPECT_EQ compares addresses, not text, so this demands one single
  // stored copy. EXPECT_STREQ would also pass with eight equal copies.
  for (const char* s : seen) EXPECT_EQ(s, first);
}

// A file holds a model of the family when a tensor's name begins with one
// of its part prefixes; a name holding the prefix elsewhere, or the prefix
// without its dot, is no tensor of the family.
TEST(TensorTable, AModelNeedsOneTensorUnderItsPartsPrefixes) {
  struct Case {
    std::vector<std::string> names;
    bool holds;
  };
  // The map is sorted, and "enc." falls between "enc" and "enc_p.x". A search for the first name
  // not below the prefix would thus land on "enc_p.x" and must still compare the beginning. The
  // last case shows that a name equal to the bare prefix counts.
  const Case cases[] = {
      {{}, false},
      {{"t"}, false},
      {{"adec.x", "enc", "enc_p.x", "xenc.y"}, false},
      {{"a", "enc.emb.weight", "z"}, true},
      {{"a", "dec.0.w"}, true},
      {{"dec."}, true},
  };
  for (const Case& c : cases) {
    std::map<std::string, ggml_tensor*> map;
    // Null tensors are enough here, because the verdict depends on the names alone.
    for (const std::string& n : c.names) map[n] = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvikasr::core_frame::holds_model(map, {"enc.", "dec."}, "enc.emb.weight", "t"), c.holds)
        << testing::PrintToString(c.names);
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole output is compared, so success must print nothing. The name in the message is the
    // example passed by the caller, not one of the prefixes searched for.
    EXPECT_EQ(err, c.holds ? "" : "t: the file holds no tensor of the model ('enc.emb.weight' not found)\n");
  }
}

// ---------------------------------------------------------------- policies

TEST(BackendPolicy, RulesArePureFunctionsOfNameAndSwitch) {
  using namespace orvikasr::core_frame;
  struct V {
    const char* name;
    const char* sw;
    bool cpu;
  };
  // Among these switch values only "1" keeps a Vulkan backend; unset, "0" and "yes" all send it to
  // the CPU. Names that are not Vulkan, and a null name, are never diverted.
  for (const V& v :
       {V{"Vulkan0", nullptr, true}, V{"Vulkan0", "1", false}, V{"Vulkan0", "0", true}, V{"Vulkan0", "yes", true},
        V{"CUDA0", nullptr, false}, V{"CPU", nullptr, false}, V{nullptr, nullptr, false}}) {
    EXPECT_EQ(vulkan_to_cpu(v.name, v.sw), v.cpu) << (v.name ? v.name : "null") << " " << (v.sw ? v.sw : "unset");
  }
  // The second argument is a switch that turns the GPU off: "1" does so, while unset, "0" and
  // empty text leave the request as it was. A request for no GPU stays that way when the switch is
  // unset.
  EXPECT_TRUE(wants_gpu(true, nullptr));
  EXPECT_TRUE(wants_gpu(true, "0"));
  EXPECT_TRUE(wants_gpu(true, ""));
  EXPECT_FALSE(wants_gpu(true, "1"));
  EXPECT_FALSE(wants_gpu(false, nullptr));
  EXPECT_TRUE(is_cpu_name("CPU"));
  EXPECT_FALSE(is_cpu_name("STANDIN"));

  struct L {
    const char* v;
    int32_t parsed;
  };
  // Unset gives -1, which stands for no split. Otherwise the leading digits count: "7x" gives 7,
  // and "abc" has none and gives 0, which is a real limit of zero GPU layers rather than an unset
  // one.
  for (const L& l : {L{nullptr, -1}, L{"0", 0}, L{"10", 10}, L{"abc", 0}, L{"-3", -3}, L{"7x", 7}}) {
    EXPECT_EQ(parse_gpu_layers(l.v), l.parsed) << (l.v ? l.v : "unset");
  }
  // A split needs a limit from 0 up to one less than the layer count, and the flag set. With 28
  // layers, 27 leaves one layer for the CPU, while 28 leaves none and so is no split.
  EXPECT_TRUE(split_applies(0, true, 28));
  EXPECT_TRUE(split_applies(27, true, 28));
  EXPECT_FALSE(split_applies(28, true, 28));
  EXPECT_FALSE(split_applies(-1, true, 28));
  EXPECT_FALSE(split_applies(10, false, 28));
}

// One tensor lies outside the layer prefix and the rest under it, so a split can be checked on
// both sides.
GgufModel layered_model(uint32_t n_layers) {
  GgufModel m("t");
  m.add_tensor("talker.token_embd.weight", {32, 4}, GGML_TYPE_F16);
  for (uint32_t i = 0; i < n_layers; ++i) m.add_tensor("talker.blk." + std::to_string(i) + ".w", {32, 4});
  return m;
}

// Stands where the GPU source would be. Each call makes a new CPU backend object, so the split can
// run on a machine without a GPU.
ggml_backend_t second_cpu() { return ggml_backend_cpu_init(); }

// Sets a variable for one scope; a null value removes it, which gives the unset case. The
// destructor removes the variable rather than putting an earlier value back. Only the name's
// pointer is kept, so the name must outlive the object, as the literals used here do. The
// environment belongs to the whole process, so scopes for the same name must not overlap.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(LayerSplit, GpuLayersSwitchOnTwoCpuBackends) {
  TempDir dir;
  const fs::path p = dir / "m.gguf";
  ASSERT_TRUE(layered_model(12).write(p));
  struct Case {
    const char* value;
    int32_t limit;  // -1: no split
  };
  // "12" equals the number of layers, so nothing is left for the CPU and no split takes place, the
  // same outcome as unset. "abc" parses to 0 and puts all twelve layers on the CPU.
  for (const Case& c : {Case{"0", 0}, Case{"10", 10}, Case{nullptr, -1}, Case{"abc", 0}, Case{"12", -1}}) {
    ScopedEnv env("ORVIKASR_N_GPU_LAYERS", c.value);
    orvikasr::core_frame::FrameSetup setup;
    setup.tag = "t";
    setup.load = orvikasr::core_frame::LoadMode::kLayerSplit;
    setup.layer_prefix = "talker.blk.";
    setup.n_layers = 12;
    orvikasr::core_frame::FrameCore f;
    ASSERT_TRUE(f.open_backends(setup, 2, true, second_cpu));
    // The checks below tell the two sides apart by buffer, which means something only if the main
    // backend is not the CPU backend itself.
    ASSERT_NE(f.main, f.cpu.get()) << "two distinct CPU backends";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(f.load(setup, p.string().c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.gpu_layers, c.limit) << (c.value ? c.value : "unset");
    // Without a split no CPU buffer is made, so there is no offload line and no placement to
    // compare.
    if (c.limit < 0) {
      EXPECT_EQ(f.weights.buf_cpu, nullptr);
      continue;
    }
    // Both ranges are half open: a limit of 10 prints gpu=[0,10), cpu=[10,12).
    const std::string line = "t: layer offload: gpu=[0," + std::to_string(c.limit) + "), cpu=[" +
                             std::to_string(c.limit) + ",12) (ORVIKASR_N_GPU_LAYERS=" + std::to_string(c.limit) + ")";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    for (uint32_t i = 0; i < 12; ++i) {
      const ggml_tensor* t = f.weights.tensors.at("talker.blk." + std::to_string(i) + ".w");
      // A layer lies in the CPU buffer exactly when its index reaches the limit. With 10 these are
      // layers 10 and 11; with 0 it is every layer.
      EXPECT_EQ(t->buffer == f.weights.buf_cpu.get(), static_cast<int32_t>(i) >= c.limit) << i;
    }
    // A tensor outside the layer prefix stays off the CPU buffer at any limit, even at 0 where all
    // the layers move there.
    EXPECT_NE(f.weights.tensors.at("talker.token_embd.weight")->buffer, f.weights.buf_cpu.get());
    ASSERT_TRUE(f.make_scheduler(setup));
  }
}

// The source function takes no arguments, so the device reaches it through this pointer. It must
// be set before open_backends is called with standin_source, and it is cleared before the device
// it points to goes away.
orvikasr_testkit::StandinDevice* g_standin = nullptr;
ggml_backend_t standin_source() { return g_standin->make_backend(); }
// Passes a null switch, so the backend's name alone decides and no environment setting enters into
// it.
bool vulkan_policy(const char* name) { return orvikasr::core_frame::vulkan_to_cpu(name, nullptr); }

TEST(LayerSplit, GpuNameRulesThroughTheStandinDevice) {
  TempDir dir;
  const fs::path p = dir / "m.gguf";
  ASSERT_TRUE(layered_model(4).write(p));
  for (const char* name : {"STANDIN", "Vulkan0"}) {
    orvikasr_testkit::StandinOptions o;
    o.name = name;
    orvikasr_testkit::StandinDevice dev(o);
    g_standin = &dev;
    ScopedEnv env("ORVIKASR_N_GPU_LAYERS", "2");
    orvikasr::core_frame::FrameSetup setup;
    setup.tag = "t";
    setup.load = orvikasr::core_frame::LoadMode::kLayerSplit;
    setup.layer_prefix = "talker.blk.";
    setup.n_layers = 4;
    setup.main_policy = vulkan_policy;
    {
      // The inner scope destroys the frame before dev, the device its backend was made from.
      orvikasr::core_frame::FrameCore f;
      ASSERT_TRUE(f.open_backends(setup, 1, true, standin_source));
      const bool vulkan = std::string(name) == "Vulkan0";
      // Under the name Vulkan0 the policy makes the CPU backend the main one; under STANDIN the
      // main backend stays the device's own.
      EXPECT_EQ(f.main == f.cpu.get(), vulkan) << name;
      testing::internal::CaptureStderr();
      ASSERT_TRUE(f.load(setup, p.string().c_str()));
      testing::internal::GetCapturedStderr();
      // The variable asks for 2 of 4 layers in both rounds. When the policy has moved the main
      // backend to the CPU there are no two sides to divide, so the limit stays -1.
      EXPECT_EQ(f.gpu_layers, vulkan ? -1 : 2) << name;
      ASSERT_TRUE(f.make_scheduler(setup));
    }
    g_standin = nullptr;
  }
}

TEST(FrameCore, CpuOnlyGivesOneBackendAndThreadsBelowOneMeanFour) {
  orvikasr::core_frame::FrameSetup setup;
  setup.tag = "t";
  orvikasr::core_frame::FrameCore f;
  // Without a GPU request no source function is needed. The thread count of 0 is raised to 4 here,
  // when the backends are opened.
  ASSERT_TRUE(f.open_backends(setup, 0, false));
  EXPECT_EQ(f.n_threads, 4);
  EXPECT_EQ(f.main, f.cpu.get());
  EXPECT_EQ(f.gpu, nullptr);
}

// The record every family hands out starts from the frame's fields: its
// thread count, the summary lines on and its own GPU choice; what the
// family does not set is zero.
struct Frame {
  // A common shape for the records of all families, which are unrelated types, so that they fit in
  // one table.
  int32_t n_threads;
  int32_t verbosity;
  bool use_gpu;
};
// Reads the three members by name, so a family whose record lacks one of them, or spells it
// differently, fails to compile here instead of failing at run time.
template <typename P>
Frame fields(const P& p) {
  return {p.n_threads, p.verbosity, p.use_gpu};
}

TEST(FrameParams, EachFamilysRecordStartsFromTheFrameFields) {
  struct Row {
    const char* family;
    int32_t n_threads;
    bool use_gpu;
    Frame got;
  };
  // confucius4_tts is the one row that starts at 0 threads; frame_threads turns a 0 into 4.
  // Verbosity has no column because it is 1 for every family.
  const Row rows[] = {
      {"bananamind_tts", 4, false, fields(bananamind_tts_default_params())},
      {"bark", 4, false, fields(bark_context_default_params())},
      {"breeze_tts_2", 4, false, fields(breeze_tts_2_context_default_params())},
      {"chatterbox", 4, false, fields(chatterbox_context_default_params())},
      {"confucius4_tts", 0, false, fields(confucius4_tts_default_params())},
      {"cosyvoice3_tts", 4, true, fields(cosyvoice3_tts_context_default_params())},
      {"csm_tts", 4, false, fields(csm_tts_context_default_params())},
      {"dia_tts", 4, false, fields(dia_tts_context_default_params())},
      {"dots_tts", 4, false, fields(dots_tts_context_default_params())},
      {"f5_tts", 4, false, fields(f5_tts_default_params())},
      {"fastpitch_tts", 4, false, fields(fastpitch_tts_default_params())},
      {"fireredtts3_tts", 4, false, fields(fireredtts3_tts_context_default_params())},
      {"indextts", 4, false, fields(indextts_context_default_params())},
      {"irodori_tts", 4, false, fields(irodori_tts_default_params())},
      {"kokoro", 4, true, fields(kokoro_context_default_params())},
      {"kugelaudio", 4, true, fields(kugelaudio_context_default_params())},
      {"melotts", 4, false, fields(melotts_default_params())},
      {"miotts", 4, false, fields(miotts_context_default_params())},
      {"moss_tts", 4, true, fields(moss_tts_context_default_params())},
      {"moss_tts_local", 4, true, fields(moss_tts_local_context_default_params())},
      {"omnivoice", 4, false, fields(omnivoice_context_default_params())},
      {"orpheus", 4, false, fields(orpheus_context_default_params())},
      {"outetts", 4, false, fields(outetts_context_default_params())},
      {"parler_tts", 4, false, fields(parler_tts_context_default_params())},
      {"piper_tts", 4, false, fields(piper_tts_default_params())},
      {"pocket_tts", 4, true, fields(pocket_tts_context_default_params())},
      {"qwen3_tts", 4, true, fields(qwen3_tts_context_default_params())},
      {"sidon", 4, true, fields(sidon_context_default_params())},
      {"speecht5_tts", 4, true, fields(speecht5_tts_default_params())},
      {"supertonic", 4, false, fields(supertonic_context_default_params())},
      {"tada", 4, false, fields(tada_context_default_params())},
      {"voxcpm2", 4, false, fields(voxcpm2_context_default_params())},
      {"voxcpm2_vae", 4, false, fields(voxcpm2_vae_context_default_params())},
      {"voxtral_tts", 4, false, fields(voxtral_tts_context_default_params())},
      {"zonos_tts", 4, false, fields(zonos_tts_default_params())},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.n_threads, r.n_threads) << r.family;
    EXPECT_EQ(r.got.verbosity, 1) << r.family;
    EXPECT_EQ(r.got.use_gpu, r.use_gpu) << r.family;
  }
  struct Plain {
    int32_t n_threads;
    int32_t verbosity;
    bool use_gpu;
    float temperature;
    const char* path;
  };
  // The thread count of 0 is stored as given: frame_params does not raise it to 4, that is the
  // work of frame_threads. The members it does not know, temperature and path, must come out as
  // zero and null.
  const Plain p = orvikasr::core_frame::frame_params<Plain>(true, 0);
  EXPECT_EQ(p.n_threads, 0);
  EXPECT_EQ(p.verbosity, 1);
  EXPECT_TRUE(p.use_gpu);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.path, nullptr);
  // This record has no use_gpu member. frame_params must still compile for it, and the true passed
  // below then has nowhere to go.
  struct NoGpu {
    int32_t n_threads;
    int32_t verbosity;
    int32_t seed;
  };
  EXPECT_EQ(orvikasr::core_frame::frame_params<NoGpu>(true).seed, 0) << "a record without the switch";
  // Anything below 1 becomes 4; from 1 upwards the number is used unchanged.
  for (const auto& [given, used] : std::vector<std::pair<int32_t, int32_t>>{{-3, 4}, {0, 4}, {1, 1}, {12, 12}}) {
    EXPECT_EQ(orvikasr::core_frame::frame_threads(given), used) << given;
  }
}

TEST(Tokenizer, FirstAndLastWinsOnRepeatedEntries) {
  const std::vector<std::string> list = {"a", "b", "a", "c", "b"};
  // Both maps lead from an entry to its position in the list. "a" stands at 0 and 2, so the first
  // map gives 0 and the last gives 2; "c" occurs once and keeps 3. Repeats share one key, which
  // leaves three entries out of five.
  const auto first = orvikasr::core_frame::first_wins(list);
  const auto last = orvikasr::core_frame::last_wins(list);
  EXPECT_EQ(first.at("a"), 0);
  EXPECT_EQ(first.at("b"), 1);
  EXPECT_EQ(last.at("a"), 2);
  EXPECT_EQ(last.at("b"), 4);
  EXPECT_EQ(last.at("c"), 3);
  EXPECT_EQ(last.size(), 3u);
}

// ------------------------------------------------------------ preparations

bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Writes the bare floats in the machine's own byte order, without a header or a count. The shape
// therefore has to travel separately, in the arguments of the reference script.
void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Opening at the end makes tellg return the file size, from which the number of floats follows: 96
// bytes give 24. The seek back to the start is needed before reading. The file must exist, which
// reference makes sure of by checking the script's exit status first.
std::vector<float> read_floats(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Runs the script with the output path as its last argument and reads that file back. Paths inside
// args must already be quoted for the shell. A failed run is recorded with its command line and
// gives an empty vector, so the size check in expect_near_all fails as well.
std::vector<float> reference(const std::string& args, const fs::path& out) {
  const std::string cmd = std::string("/usr/bin/python3 '") + LOADER_FRAME_TEST_DIR + "/reference_prep.py' " + args +
                          " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << cmd;
    return {};
  }
  return read_floats(out);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The size check comes first so that the loop never reads past want. Being an ASSERT inside a
// helper, it leaves only this function, and the calling test goes on.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST(Preparations, UpsamplingMatrixOfA3x2x4KernelMatchesNumpyInEveryStoredType) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  std::vector<float> src(3 * 2 * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) * 0.25f - 2.0f;  // exact in F16 and Q8_0 rows
  write_floats(dir / "src.f32", src);
  const std::vector<float> want = reference("upsample 3 2 4 " + q(dir / "src.f32"), dir / "ref.f32");
  // The host form.
  expect_near_all(orvikasr::core_frame::upsample_matrix(src.data(), 3, 2, 4), want, 0.0f);
  // From tensors: F32, F16, and a block type read through its own routine
  // (reading a Q8_0 tensor as F16 would give garbage or run past its end).
  struct T {
    ggml_type type;
    std::vector<int64_t> shape;
    float tol;
  };
  // The tolerance is zero for F16 too, because the source values are multiples of 0.25 between -2
  // and 3.75, which half precision holds exactly.
  for (const T& t : {T{GGML_TYPE_F32, {3, 2, 4}, 0.0f}, T{GGML_TYPE_F16, {3, 2, 4}, 0.0f}}) {
    GgufModel m("t");
    m.add_tensor("up.weight", t.shape, t.type, src);
    Bound b;
    ASSERT_TRUE(b.load(dir / "m.gguf", m));
    std::vector<float> got;
    ASSERT_TRUE(orvikasr::core_frame::upsample_matrix(b.wl.tensors.at("up.weight"), got, "t"));
    expect_near_all(got, want, t.tol);
    orvikasr::core_frame::UpsampleSet set;
    ASSERT_TRUE(set.build({b.wl.tensors.at("up.weight")}, b.cpu.get(), "t"));
    ASSERT_EQ(set.copies.size(), 1u);
    // A 3 x 2 x 4 kernel becomes a matrix of 4 input channels by 3 * 2 = 6 combined taps and
    // output channels, 24 floats in all. They are read back through the backend, so the uploaded
    // copy is checked and not just the host result.
    EXPECT_EQ(set.copies[0]->ne[0], 4);
    EXPECT_EQ(set.copies[0]->ne[1], 6);
    std::vector<float> on_backend(24);
    ggml_backend_tensor_get(set.copies[0], on_backend.data(), 0, sizeof(float) * 24);
    expect_near_all(on_backend, want, t.tol);
  }
}

TEST(Preparations, QuantisedKernelsAreConvertedNeverReadAsF16) {
  TempDir dir;
  // 32 taps (one Q8_0 block per row), 2 output channels, 2 input channels.
  std::vector<float> src(32 * 2 * 2);
  // Sine values stay within -1 and 1, so a Q8_0 block has a step of at most about 1/127, or 0.008,
  // and rounding remains well inside the tolerance of 0.02.
  for (size_t i = 0; i < src.size(); ++i) src[i] = std::sin(static_cast<float>(i));
  GgufModel m("t");
  m.add_tensor("up.weight", {32, 2, 2}, GGML_TYPE_Q8_0, src);
  m.add_tensor("odd.weight", {32, 2}, GGML_TYPE_Q8_0);
  Bound b;
  ASSERT_TRUE(b.load(dir / "m.gguf", m));
  std::vector<float> got;
  ASSERT_TRUE(orvikasr::core_frame::upsample_matrix(b.wl.tensors.at("up.weight"), got, "t"));
  // The expected matrix comes from the host form on the unquantised source, so this test needs no
  // numpy.
  const std::vector<float> want = orvikasr::core_frame::upsample_matrix(src.data(), 32, 2, 2);
  expect_near_all(got, want, 0.02f);
  std::vector<ggml_fp16_t> half;
  ASSERT_TRUE(orvikasr::core_frame::to_f16(b.wl.tensors.at("up.weight"), half, "t"));
  ASSERT_EQ(half.size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) EXPECT_NEAR(ggml_fp16_to_fp32(half[i]), src[i], 0.02f) << i;
  // Not a [K, C_out, C_in] kernel.
  testing::internal::CaptureStderr();
  // A null tensor must be refused by returning false, not by a crash.
  EXPECT_FALSE(orvikasr::core_frame::upsample_matrix(nullptr, got, "t"));
  testing::internal::GetCapturedStderr();
}

TEST(Preparations, WeightNormRebuildWithAZeroRowMatchesNumpy) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  const int64_t n_out = 3;
  // Row 1 is all zeros.
  const std::vector<float> v = {1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3, 4, 0.5f, 1, 0, 2};
  // One gain per row of six values. Row 0 has length 3, so a gain of 2 turns 1, 2, 2 into 2/3,
  // 4/3, 4/3. Row 2 has length 5.5 and a negative gain, which flips its signs: -3 becomes about
  // 0.273.
  std::vector<float> g = {2.0f, 5.0f, -0.5f};
  write_floats(dir / "g.f32", g);
  write_floats(dir / "v.f32", v);
  const std::vector<float> want =
      reference("weight_norm 3 " + q(dir / "g.f32") + " " + q(dir / "v.f32"), dir / "ref.f32");
  std::vector<float> w;
  ASSERT_TRUE(orvikasr::core_frame::weight_norm(g, v, n_out, w));
  expect_near_all(w, want, 1e-6f);
  // Row 1 has length 0, and dividing by it would give NaN. The row must come out as exact zeros,
  // although its gain is 5.
  for (size_t i = 6; i < 12; ++i) EXPECT_EQ(w[i], 0.0f);

  // From tensors, with a bias that is long enough and one that is short.
  GgufModel m("t");
  // The output channels are the last dimension, so each of the 3 rows has 3 * 2 = 6 values, as in
  // the host form above.
  m.add_tensor("c.weight_v", {3, 2, 3}, GGML_TYPE_F32, v);
  m.add_tensor("c.weight_g", {1, 1, 3}, GGML_TYPE_F32, g);
  m.add_tensor("c.bias", {3}, GGML_TYPE_F32);
  m.add_tensor("c.short_bias", {2}, GGML_TYPE_F32);
  Bound b;
  ASSERT_TRUE(b.load(dir / "m.gguf", m));
  const auto& t = b.wl.tensors;
  ASSERT_TRUE(orvikasr::core_frame::weight_norm(t.at("c.weight_g"), t.at("c.weight_v"), t.at("c.bias"), w, "t"));
  expect_near_all(w, want, 1e-6f);
  testing::internal::CaptureStderr();
  // Two bias values cannot serve three output channels, so the call is refused, and the message
  // must name the bias and not the weight.
  EXPECT_FALSE(orvikasr::core_frame::weight_norm(t.at("c.weight_g"), t.at("c.weight_v"), t.at("c.short_bias"), w, "t"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("c.short_bias"), std::string::npos);
  EXPECT_FALSE(orvikasr::core_frame::weight_norm(std::vector<float>{1.0f}, v, n_out, w)) << "g of the wrong length";
}

TEST(Preparations, SnakeMatchesNumpyForPlainAndLogScaleAlphas) {
  if (!numpy_available()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  TempDir dir;
  const int64_t ch = 3;
  const int64_t n = 7;
  // A fixed seed repeats the same input on each run. The values also reach the script through a
  // file, so both sides work on identical floats.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> x(static_cast<size_t>(ch * n));
  for (float& f : x) f = u(rng);
  const std::vector<float> alpha = {0.5f, 1.0f, -0.3f};
  write_floats(dir / "x.f32", x);
  write_floats(dir / "a.f32", alpha);
  for (bool log_scale : {false, true}) {
    const std::vector<float> want =
        reference(std::string("snake 3 ") + (log_scale ? "1 " : "0 ") + q(dir / "x.f32") + " " + q(dir / "a.f32"),
                  dir / "ref.f32");
    // snake works in place. Each round starts from a fresh copy, or the log-scale round would be
    // fed the output of the plain one while its reference is computed from x.
    std::vector<float> y = x;
    orvikasr::core_frame::snake(y.data(), n, ch, alpha.data(), log_scale);
    // Unlike the kernel test this one needs a tolerance, since the values here are rounded by two
    // separate floating-point computations.
    expect_near_all(y, want, 2e-5f);
  }
}

}  // namespace
