// MeloTTS and Piper: the text tables and the phoneme-to-id map, the
// flow-index tables and their limits, the binding of every name (missing
// ones named), the upsampling bake against numpy, the F32 weight cache and
// its switch, the frame's sweep and the kit's edits, and both families
// through the session under their names (MeloTTS with its BERT side file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/melotts/melotts_tables.h"
#include "families/piper_tts/piper_tts_tables.h"
#include "session.h"
#include "testkit/testkit.hpp"
#include "vocoder_kit.hpp"

namespace vits_test {

namespace fs = std::filesystem;
namespace mt = orvikasr::melotts;
namespace pt = orvikasr::piper_tts;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using vocoder_kit::captured;
using vocoder_kit::count;
using vocoder_kit::has;

// ------------------------------------------------------------ base64 text

std::string base64(const std::vector<float>& v, bool pad, size_t wrap) {
  // Takes the floats as raw bytes in the machine's own order and encodes them as base64, with two
  // switches: pad adds the closing equals signs, and a wrap other than 0 breaks the text into
  // lines of that many characters.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Three bytes fill a 24-bit group with the first byte on top. A byte past the end is left as
    // zero bits, so the short last group still encodes correctly.
    uint32_t n = static_cast<uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) n |= static_cast<uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    // A last group of one byte needs two characters and one of two bytes needs three. Five floats
    // are 20 bytes: six full groups and two bytes left, so 6 * 4 + 3 = 27 characters, or 28 with
    // padding.
    const size_t chars = i + 2 < b.size() ? 4 : i + 1 < b.size() ? 3 : 2;
    for (size_t c = 0; c < chars; ++c) out.push_back(a[(n >> (18 - 6 * c)) & 63]);
    if (pad) out.append(4 - chars, '=');
  }
  if (wrap == 0) return out;
  std::string wrapped;
  // Every piece gets a newline, the last one too. With wrap 8 the 28 characters become three lines
  // of eight and one of four.
  for (size_t i = 0; i < out.size(); i += wrap) wrapped += out.substr(i, wrap) + "\n";
  return wrapped;
}

// Pins how far a malformed list is still read: the entries found before the reader stops are kept,
// and a text without a list gives an empty result rather than an error. Of the escapes, \n becomes
// a line feed while \t loses only its backslash and leaves a plain t.
TEST(MeloText, SymbolTableRules) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"[]", {}},
      {"no list", {}},
      {"[\"a\", \"b\",\n\"c\"]", {"a", "b", "c"}},
      {"[\"q\\\"x\", \"l\\nf\", \"t\\t\"]", {"q\"x", "l\nf", "tt"}},
      {"[\"a\" ; \"b\"]", {"a"}},  // a character the rules do not accept ends the list
      {"[\"end\\", {"end\\"}},     // a backslash as the last character stays
      {"junk [\"_\",\"x\"] [\"later\"]", {"_", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mt::parse_string_array(c.text), c.want) << c.text;
  mt::TextTables t;
  // Cleared by hand so that the 7 expected below must have been written by build_text_tables and
  // cannot be a leftover initial value.
  t.tone_offset = 0;
  // "a" stands at positions 1 and 9. The symbols vector keeps both, hence the size of ten, while
  // the id map holds one entry for it with the later position.
  mt::build_text_tables(t, "[\"_\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"a\"]", "{}", "", 0);
  EXPECT_EQ(t.symbol_ids.at("a"), 9) << "a repeated symbol maps to its later index";
  EXPECT_EQ(t.symbols.size(), 10u);
  EXPECT_EQ(t.tone_offset, 7);
  mt::TextTables e;
  mt::build_text_tables(e, "[]", "{}", "", 0);
  EXPECT_TRUE(e.symbols.empty());
  EXPECT_TRUE(e.symbol_ids.empty());
  // The offset is the same 7 for ten symbols and for none, so it does not follow from the length
  // of the list.
  EXPECT_EQ(e.tone_offset, 7);
  EXPECT_FALSE(e.g2p_ready);
}

// Each word maps to a list of pronunciations, and each pronunciation is a list of phonemes. The
// nesting matters when reading the expected values: {{"AH0"}, {"EY1"}} is two pronunciations of
// one phoneme, {{"B", "IY1"}} is one pronunciation of two.
TEST(MeloText, DictionaryRules) {
  using Prons = std::vector<std::vector<std::string>>;
  struct Case {
    const char* what;
    const char* text;
    std::map<std::string, Prons> want;
  };
  // Reading never fails as a whole; it stops, and what came before stays. In the line break case
  // "a" keeps the "X" already read and "b" is not reached. A repeated word replaces the earlier
  // list instead of adding to it, and an empty pronunciation is kept as an empty list.
  const Case cases[] = {
      {"two words", "{\"a\": [[\"AH0\"], [\"EY1\"]], \"b\": [[\"B\", \"IY1\"]]}",
       {{"a", {{"AH0"}, {"EY1"}}}, {"b", {{"B", "IY1"}}}}},
      {"a repeated word keeps the second", "{\"a\": [[\"X\"]],\n\t\"a\": [[\"Y\"], []]}", {{"a", {{"Y"}, {}}}}},
      {"a line break inside a list stops there", "{\"a\": [[\"X\",\n\"Y\"]], \"b\": [[\"Z\"]]}", {{"a", {{"X"}}}}},
      {"a value that is not a list stops the reading", "{\"a\": [[\"X\"]], \"b\": 3, \"c\": [[\"Z\"]]}",
       {{"a", {{"X"}}}}},
      {"no brace", "[\"a\"]", {}},
      {"an escaped quote in a word", "{\"o\\\"k\": [[\"OW\"]]}", {{"o\"k", {{"OW"}}}}},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, since words left from the case before would show up in the
    // comparison.
    std::map<std::string, Prons> got;
    mt::read_dictionary(c.text, got);
    EXPECT_EQ(got, c.want) << c.what;
  }
  mt::TextTables t;
  // The printed number counts the words in the finished map, not the members read: two members
  // named "a" give 1 entry.
  const std::string err = captured([&] { mt::build_text_tables(t, "[]", "{\"a\": [[\"X\"]], \"a\": [[\"Y\"]]}", "", 1); });
  EXPECT_TRUE(has(err, "melotts: CMU dict: 1 entries\n")) << err;
  mt::TextTables d;
  // Same verbosity as above, but with an empty dictionary, so the count line depends on there
  // being entries and not on the verbosity alone.
  EXPECT_EQ(captured([&] { mt::build_text_tables(d, "[]", "{}", "", 1); }), "") << "the default prints nothing";
}

TEST(MeloText, G2pArraysAndInventories) {
  // Five floats make 20 bytes, which is not a multiple of three. That gives the padded and the
  // unpadded encodings different texts, so both cases test something.
  const std::vector<float> emb = {1.0f, -2.5f, 3.25f, 1e-3f, 7.0f};
  const std::vector<float> fc = {0.5f, 0.25f};
  // Builds the G2P text with its members in a fixed order: enc_emb, dec_emb, enc_w_ih, then fc_w
  // if asked for. The order carries meaning, because the case without dec_emb data expects the
  // values of the member written right after it.
  auto g2p = [&](const std::string& emb_text, bool with_fc, bool dec_data) {
    std::string s = "{\"graphemes\": [\"<pad>\", \"a\", \"b\", \"a\"], \"phonemes\": [\"AA\", \"B\"],";
    s += "\"enc_emb\": {\"shape\": [5], \"data\": \"" + emb_text + "\"},";
    // With dec_data false the member has only a shape. The next "data" in the text is that of
    // enc_w_ih, which is why that case expects 9 and 8 for dec_emb.
    s += dec_data ? "\"dec_emb\": {\"data\": \"" + base64({2.0f}, true, 0) + "\"},"
                  : std::string("\"dec_emb\": {\"shape\": [1]},");
    s += "\"enc_w_ih\": {\"data\": \"" + base64({9.0f, 8.0f}, false, 0) + "\"}";
    // fc_w decides readiness here: leaving it out keeps the arrays that were read but leaves
    // g2p_ready false.
    if (with_fc) s += ", \"fc_w\": {\"data\": \"" + base64(fc, true, 0) + "\"}";
    return s + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<float> enc_emb, dec_emb;
    bool ready;
  };
  const Case cases[] = {
      {"padded base64", g2p(base64(emb, true, 0), true, true), emb, {2.0f}, true},
      {"unpadded base64", g2p(base64(emb, false, 0), true, true), emb, {2.0f}, true},
      {"base64 broken into lines", g2p(base64(emb, true, 8), true, true), emb, {2.0f}, true},
      {"no fc_w", g2p(base64(emb, true, 0), false, true), emb, {2.0f}, false},
      // A member without "data" takes the next member's.
      {"a member without data", g2p(base64(emb, true, 0), true, false), emb, {9.0f, 8.0f}, true},
  };
  for (const Case& c : cases) {
    mt::TextTables t;
    // Verbosity 1 is needed for the loaded line to be printed; the check below ties that line to
    // readiness, so a table that is not ready must not announce itself.
    const std::string err = captured([&] { mt::build_text_tables(t, "[]", "{}", c.text, 1); });
    EXPECT_EQ(t.g2p[0], c.enc_emb) << c.what;
    EXPECT_EQ(t.g2p[1], c.dec_emb) << c.what;
    EXPECT_EQ(t.g2p_ready, c.ready) << c.what;
    EXPECT_EQ(t.graphemes, (std::vector<std::string>{"<pad>", "a", "b", "a"})) << c.what;
    // "a" is at positions 1 and 3 of the graphemes, and as with the symbols the later one wins in
    // the id map.
    EXPECT_EQ(t.grapheme_ids.at("a"), 3) << c.what;
    EXPECT_EQ(t.phonemes.size(), 2u);
    EXPECT_EQ(has(err, "melotts: neural G2P loaded (4 graphemes, 2 phonemes)\n"), c.ready) << c.what << err;
    // The arrays here hold five values at most, so the hidden size of 256 is not worked out from
    // their lengths.
    EXPECT_EQ(t.g2p_hidden, 256);
  }
  // A final group of fewer than four bytes is dropped.
  EXPECT_EQ(mt::json_float_array("{\"fc_b\": {\"data\": \"AACAPwAA\"}}", "fc_b"), std::vector<float>{1.0f});
  // A "data" that is not a string gives an empty array, not an error, so callers have to look at
  // the size.
  EXPECT_TRUE(mt::json_float_array("{\"fc_b\": {\"data\": 3}}", "fc_b").empty());
  // The name asked for is absent and the one member present is no list; the answer is an empty
  // vector.
  EXPECT_TRUE(mt::json_string_array("{\"phonemes\": 3}", "graphemes").empty());
}

// Unlike the MeloTTS readers, this one reports refusal through its return value. Entries come back
// as a vector in text order, so a name that occurs twice gives two entries and nothing is merged.
TEST(PiperMap, ReaderAcceptsItsSubsetAndRefusesTheRest) {
  using E = std::vector<std::pair<std::string, std::vector<int32_t>>>;
  struct Case {
    const char* what;
    const char* text;
    bool ok;
    E want;
  };
  // Commas and the colon may be missing, and spaces separate values just as well. White space is
  // judged by place: line breaks and tabs pass between members but are refused inside a list.
  // Running out of text is accepted within a list or before the closing brace, but not within a
  // name. Values must fit a signed 32-bit integer, so 2147483647 passes and 2147483648 refuses the
  // whole map.
  const Case cases[] = {
      {"empty object", "{}", true, {}},
      {"an open brace alone", "{", true, {}},
      {"no brace", "[\"a\"]", false, {}},
      {"text around the object", "x {\"a\": [1, 2]} \"b\": [3]", true, {{"a", {1, 2}}}},
      {"no comma, no colon", "{\"a\"  [1]\"b\":[2]}", true, {{"a", {1}}, {"b", {2}}}},
      {"spaces between values", "{\"a\": [1 2  3]}", true, {{"a", {1, 2, 3}}}},
      {"a lone minus sign", "{\"a\": [-]}", true, {{"a", {0}}}},
      {"negative values", "{\"a\": [-5, 7]}", true, {{"a", {-5, 7}}}},
      {"an empty list", "{\"a\": []}", true, {{"a", {}}}},
      {"escapes in a name", "{\"q\\\"\\n\\\\\": [4]}", true, {{"q\"\n\\", {4}}}},
      {"line breaks between members", "{\n\t\"a\": [1],\r\n\"b\": [2]\n}", true, {{"a", {1}}, {"b", {2}}}},
      {"a line break inside a list", "{\"a\": [1,\n2]}", false, {}},
      {"a tab inside a list", "{\"a\": [1,\t2]}", false, {}},
      {"a decimal point", "{\"a\": [1.5]}", false, {}},
      {"a plus sign", "{\"a\": [+1]}", false, {}},
      {"a member not starting with a quote", "{a: [1]}", false, {}},
      {"a name without its closing quote", "{\"abc", false, {}},
      {"something before the list", "{\"a\" = [1]}", false, {}},
      {"the text ends inside a list", "{\"a\": [1, 2", true, {{"a", {1, 2}}}},
      {"no closing brace", "{\"a\": [1]", true, {{"a", {1}}}},
      {"a repeated name gives two entries", "{\"a\": [1], \"a\": [2]}", true, {{"a", {1}}, {"a", {2}}}},
      {"the largest value", "{\"a\": [2147483647, -2147483648]}", true, {{"a", {2147483647, INT32_MIN}}}},
      {"a value past 32 bits", "{\"a\": [2147483648]}", false, {}},
      {"a run of digits past any width", "{\"a\": [99999999999999999999999999]}", false, {}},
  };
  for (const Case& c : cases) {
    // The output starts with an entry that is in no case, so the parser must clear the vector
    // itself. Even "{}" has to leave it empty.
    std::vector<piper_tts_phoneme_entry> got = {{"stale", {9}}};
    EXPECT_EQ(pt::parse_phoneme_id_map(c.text, got), c.ok) << c.what;
    // After a refusal the contents of the vector are left unchecked; callers may rely only on the
    // false.
    if (!c.ok) continue;
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].phoneme, c.want[i].first) << c.what;
      EXPECT_EQ(got[i].ids, c.want[i].second) << c.what;
    }
  }
}

// ---------------------------------------------------------------- models

std::vector<std::string> encoder_layer(const std::string& p, uint32_t i) {
  // Yields 18 names for one transformer layer: ten for attention, four for the two norms and four
  // for the feed-forward part. The order is not the loader's: its slot 17 is the beta of
  // norm_layers_2, which comes fourteenth here. Look tensors up by name, not by position in this
  // list.
  const std::string n = std::to_string(i);
  std::vector<std::string> out;
  for (const char* e : {"conv_q.weight", "conv_q.bias", "conv_k.weight", "conv_k.bias", "conv_v.weight", "conv_v.bias",
                        "conv_o.weight", "conv_o.bias", "emb_rel_k", "emb_rel_v"}) {
    out.push_back(p + ".attn_layers." + n + "." + e);
  }
  for (const char* g : {"norm_layers_1", "norm_layers_2"}) {
    out.push_back(p + "." + g + "." + n + ".gamma");
    out.push_back(p + "." + g + "." + n + ".beta");
  }
  for (const char* e : {"conv_1.weight", "conv_1.bias", "conv_2.weight", "conv_2.bias"}) {
    out.push_back(p + ".ffn_layers." + n + "." + e);
  }
  return out;
}

// The eight tensors of one convolution layer: weight and bias of the separable and the 1x1
// convolution, then gamma and beta of the two norms. Both families use it, for the duration
// predictor's main stack and inside each of its flows.
std::vector<std::string> dds_layer(const std::string& d, uint32_t j) {
  const std::string n = "." + std::to_string(j);
  return {d + ".convs_sep" + n + ".weight", d + ".convs_sep" + n + ".bias", d + ".convs_1x1" + n + ".weight",
          d + ".convs_1x1" + n + ".bias",   d + ".norms_1" + n + ".gamma",  d + ".norms_1" + n + ".beta",
          d + ".norms_2" + n + ".gamma",    d + ".norms_2" + n + ".beta"};
}

// Sorts a model's tensors by what the tests expect when one is absent: a required one is reported
// by name, an optional one passes in silence. Required does not mean fatal, since most of these
// models still load with one gone. The upsampling weights are kept apart because the model
// builders give them three dimensions and a type of their own.
struct Names {
  std::vector<std::string> required, optional;
  std::vector<std::string> ups;  // the upsampling weights
};

// MeloTTS with 1 encoder layer, 2 flow blocks of 1 layer, 2 duration flows
// with 1 convolution layer, 2 upsampling stages and one residual kernel.
Names melo_names(uint32_t sdp_flows = 2, uint32_t blocks = 2, uint32_t stages = 2, uint32_t kernels = 1) {
  Names n;
  // Appends to the required list, so the groups can be written in blocks below.
  auto req = [&](const std::vector<std::string>& v) { n.required.insert(n.required.end(), v.begin(), v.end()); };
  req({"enc_p.emb.weight", "enc_p.tone_emb.weight", "enc_p.language_emb.weight", "enc_p.proj.weight",
       "enc_p.proj.bias"});
  // The loader must stay silent about each of these. The sweep takes this list as its set of
  // silent tensors, so moving a name between here and the required list changes what the sweep
  // demands.
  n.optional = {"enc_p.bert_proj.weight", "enc_p.bert_proj.bias", "enc_p.ja_bert_proj.weight",
                "enc_p.ja_bert_proj.bias", "enc_p.encoder.spk_emb_linear.weight", "enc_p.encoder.spk_emb_linear.bias",
                "sdp.cond.weight", "sdp.cond.bias", "sdp.flows.0.logs", "dp.cond.weight", "dp.cond.bias",
                "dec.cond.weight", "dec.cond.bias"};
  req(encoder_layer("enc_p.encoder", 0));
  req({"emb_g.weight", "sdp.pre.weight", "sdp.pre.bias", "sdp.proj.weight", "sdp.proj.bias", "sdp.flows.0.m"});
  req(dds_layer("sdp.convs", 0));
  // Duration flows with weights sit at the odd indices from 3 to 11. The table has five entries,
  // so sdp_flows must not exceed 5, the same limit the loader is tested for.
  const int sdp_index[5] = {3, 5, 7, 9, 11};
  for (uint32_t f = 0; f < sdp_flows; ++f) {
    const std::string p = "sdp.flows." + std::to_string(sdp_index[f]);
    req({p + ".pre.weight", p + ".pre.bias", p + ".proj.weight", p + ".proj.bias"});
    req(dds_layer(p + ".convs", 0));
  }
  req({"dp.conv_1.weight", "dp.conv_1.bias", "dp.norm_1.gamma", "dp.norm_1.beta", "dp.conv_2.weight", "dp.conv_2.bias",
       "dp.norm_2.gamma", "dp.norm_2.beta", "dp.proj.weight", "dp.proj.bias"});
  for (uint32_t b = 0; b < blocks; ++b) {
    // Coupling blocks take the even indices, so block 1 is flow.flows.2 and block 3 is
    // flow.flows.6.
    const std::string p = "flow.flows." + std::to_string(2 * b);
    req({p + ".pre.weight", p + ".pre.bias", p + ".post.weight", p + ".post.bias"});
    n.optional.push_back(p + ".enc.spk_emb_linear.weight");
    n.optional.push_back(p + ".enc.spk_emb_linear.bias");
    req(encoder_layer(p + ".enc", 0));
  }
  req({"dec.conv_pre.weight", "dec.conv_pre.bias", "dec.conv_post.weight"});
  for (uint32_t s = 0; s < stages; ++s) {
    n.ups.push_back("dec.ups." + std::to_string(s) + ".weight");
    req({"dec.ups." + std::to_string(s) + ".bias"});
  }
  // Residual blocks are numbered straight through all stages. Two stages with ten kernels give
  // dec.resblocks.0 to dec.resblocks.19.
  for (uint32_t r = 0; r < stages * kernels; ++r) {
    for (const char* c : {"convs1", "convs2"}) {
      // Always three convolutions in each list, whatever dilations the metadata names.
      for (int k = 0; k < 3; ++k) {
        const std::string p = "dec.resblocks." + std::to_string(r) + "." + c + "." + std::to_string(k);
        req({p + ".weight", p + ".bias"});
      }
    }
  }
  return n;
}

GgufModel melo_model(const Names& n, ggml_type ups_type = GGML_TYPE_F16) {
  // The counts written here match the default arguments of melo_names. A test that asks melo_names
  // for other counts must set or drop the keys as well, or names and metadata disagree.
  GgufModel m("melotts");
  m.set_u32("melotts.n_layers_enc", 1).set_u32("melotts.n_layers_trans_flow", 1).set_u32("melotts.n_flow_blocks", 2);
  m.set_u32("melotts.n_sdp_flows", 2).set_u32("melotts.n_sdp_dds_layers", 1).set_u32("melotts.n_upsample_stages", 2);
  m.set_u32("melotts.resblock_kernel.0", 3);
  // Four values in one dimension for each ordinary tensor, whatever its real shape. That is enough
  // because these tests only load and bind by name and run no synthesis.
  for (const auto& s : n.required) m.add_tensor(s, {4});
  for (const auto& s : n.optional) m.add_tensor(s, {4});
  // The first dimension is 32 because Q8_0 stores values in blocks of 32, so a row fits every type
  // the tests store it in.
  for (const auto& s : n.ups) m.add_tensor(s, {32, 3, 2}, ups_type);
  return m;
}

// Owns one context from an init function and hands it to the matching free function at the end of
// the scope, also when an ASSERT leaves the test early. Free is a function type, hence the pointer
// to it. Declare the object after its TempDir, so that the context is released before the
// directory goes.
template <typename Ctx, typename Params, typename Init, typename Free>
struct Loaded {
  Ctx* c = nullptr;
  std::string err;
  Free* free_fn;
  explicit Loaded(Free* f) : free_fn(f) {}
  // Also runs when loading failed and c is still null, so both free functions have to accept null.
  ~Loaded() { free_fn(c); }
  // Use it once per object, as it overwrites c without freeing it. The ASSERT inside returns from
  // open alone, not from the calling test; c is then still null, so tests check c before they use
  // it.
  void open(const fs::path& p, const GgufModel& m, Params prm, Init* init) {
    ASSERT_TRUE(m.write(p));
    err = captured([&] { c = init(p.string().c_str(), prm); });
  }
};
using Melo = Loaded<melotts_context, melotts_params, decltype(melotts_init_from_file), decltype(melotts_free)>;
using Piper = Loaded<piper_tts_context, piper_tts_params, decltype(piper_tts_init_from_file), decltype(piper_tts_free)>;

// At verbosity 0 a load without problems prints nothing, which lets tests compare the captured
// text with the empty string. One thread keeps many loads in a row cheap.
melotts_params melo_quiet() {
  melotts_params p = melotts_default_params();
  p.n_threads = 1;
  p.verbosity = 0;
  return p;
}

// The file holds few keys, so most values checked here are the loader's defaults. The test then
// follows the three sources of a setting: the caller's parameter, the file, and the default.
TEST(MeloTts, DefaultsFlowIndicesResblocksAndSettings) {
  const melotts_params d = melotts_default_params();
  EXPECT_EQ(d.n_threads, 4);
  EXPECT_EQ(d.verbosity, 1);
  EXPECT_FALSE(d.use_gpu);
  EXPECT_EQ(d.noise_scale, -1.0f);
  TempDir dir;
  const Names n = melo_names();
  Melo l(melotts_free);
  melotts_params p = melotts_default_params();
  p.n_threads = 1;
  // Zero is a real request and must reach the context. Only a value such as the default -1 or a
  // NaN leaves the model's own setting in place.
  p.noise_scale = 0.0f;
  p.sdp_ratio = std::nanf("");
  p.param_u32_1 = 7;
  l.open(dir / "m.gguf", melo_model(n), p, melotts_init_from_file);
  ASSERT_NE(l.c, nullptr) << l.err;
  const melotts_context& c = *l.c;
  EXPECT_EQ(c.noise_scale, 0.0f);
  EXPECT_FLOAT_EQ(c.length_scale, 1.0f);
  EXPECT_FLOAT_EQ(c.noise_w, 0.8f);
  EXPECT_EQ(c.sdp_ratio, 0.0f) << "NaN keeps the model's value";
  EXPECT_EQ(c.param_u32_1, 7u);
  EXPECT_EQ(c.missing, 0) << l.err;
  EXPECT_EQ(c.resblock_kernels, std::vector<uint32_t>{3});
  EXPECT_EQ(c.resblock_dilations, (std::vector<std::vector<uint32_t>>{{1, 3, 5}})) << "no dilation key: 1, 3, 5";
  // Two stages times one kernel.
  EXPECT_EQ(c.resblocks.size(), 2u);
  EXPECT_EQ(c.upsample_rates, (std::vector<uint32_t>{8, 8}));
  EXPECT_EQ(c.upsample_kernels, (std::vector<uint32_t>{16, 16}));
  ASSERT_EQ(c.sdp_flows.size(), 2u);
  // The second duration flow is index 5 in the file, not 1, which shows that the index table was
  // used.
  EXPECT_STREQ(c.sdp_flows[1].pre_w->name, "sdp.flows.5.pre.weight");
  ASSERT_EQ(c.flow.size(), 2u);
  EXPECT_STREQ(c.flow[1].layers[0].t[17]->name, "flow.flows.2.enc.norm_layers_2.0.beta");
  EXPECT_STREQ(c.enc[9]->name, "enc_p.encoder.spk_emb_linear.weight");
  ASSERT_NE(c.ups[1].baked, nullptr);
  // The stored weight is {32, 3, 2}. The bake brings the last dimension to the front and joins the
  // other two: 32 * 3 = 96, giving 2 by 96.
  EXPECT_EQ(c.ups[1].baked->ne[0], 2);
  EXPECT_EQ(c.ups[1].baked->ne[1], 96);
  EXPECT_TRUE(has(l.err, "melotts: loaded " + (dir / "m.gguf").string() +
                             " (hidden=192, enc=1 layers, flow=2 blocks (tf=1 layers), ups=2, sr=44100, speakers=256)\n"))
      << l.err;
  EXPECT_TRUE(c.cache.enabled);
  EXPECT_TRUE(has(l.err, "melotts: cached " + std::to_string(c.cache.count) + " tensors")) << l.err;
  // Without use_gpu the main backend is the CPU backend itself, not a second one, and the
  // scheduler is given it once.
  EXPECT_EQ(c.frame.main, c.frame.cpu.get());
  EXPECT_EQ(ggml_backend_sched_get_n_backends(c.frame.sched.get()), 1);
}

// Counts that size the loader's loops are refused when out of range, while a missing tensor is
// only reported and the context is still returned. The later parts cover how the numbered list
// keys end and what stands in when they are absent.
TEST(MeloTts, KeyListsAndRefusals) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    bool loads;
    const char* line;
  };
  const Case cases[] = {
      {"six duration flows run past the index table", [](GgufModel& m) { m.set_u32("melotts.n_sdp_flows", 6); }, false,
       "melotts: melotts.n_sdp_flows = 6 is outside [0, 5]\n"},
      {"seven flow blocks", [](GgufModel& m) { m.set_u32("melotts.n_flow_blocks", 7); }, false,
       "melotts: melotts.n_flow_blocks = 7 is outside [0, 6]\n"},
      {"three million layers", [](GgufModel& m) { m.set_u32("melotts.n_layers_enc", 3000000); }, false,
       "melotts.n_layers_enc = 3000000"},
      {"a required tensor missing", [](GgufModel& m) { m.drop_tensor("flow.flows.2.enc.attn_layers.0.emb_rel_v"); },
       true, "melotts: missing tensor 'flow.flows.2.enc.attn_layers.0.emb_rel_v'\n"},
      {"an optional tensor missing", [](GgufModel& m) { m.drop_tensor("dec.cond.bias"); }, true, nullptr},
      {"no metadata at all", [](GgufModel&) {}, true, nullptr},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = melo_model(melo_names());
    k.edit(m);
    Melo l(melotts_free);
    l.open(dir / "m.gguf", m, melo_quiet(), melotts_init_from_file);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    }
    if (k.line == nullptr) {
      // With no line expected the output must be empty, so a message about an optional tensor
      // would fail the case.
      EXPECT_EQ(l.err, "") << k.what;
    }
  }
  // Kernel and dilation lists end at a 0 or at ten entries.
  TempDir dir;
  // Ten kernels in two stages need 20 residual blocks, so the names are made for that count before
  // the keys are set.
  GgufModel m = melo_model(melo_names(2, 2, 2, 10));
  // Eleven keys holding 3, 5 and so on up to 23. The loader takes ten, so the 23 must not appear.
  for (int i = 0; i < 11; ++i) m.set_u32("melotts.resblock_kernel." + std::to_string(i), 3 + 2 * i);
  for (int j = 0; j < 11; ++j) m.set_u32("melotts.resblock_dilation.1." + std::to_string(j), j + 1);
  // Index 1 is not set and counts as 0, which ends the list. The 9 at index 2 is therefore never
  // reached and the result is just {2}.
  m.set_u32("melotts.resblock_dilation.2.0", 2).set_u32("melotts.resblock_dilation.2.2", 9);
  // Only stage 1 gets a rate; stage 0 keeps its default of 8, so defaults apply per entry and not
  // to the list as a whole.
  m.set_u32("melotts.upsample_rate.1", 4);
  Melo l(melotts_free);
  l.open(dir / "m.gguf", m, melo_quiet(), melotts_init_from_file);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_EQ(l.c->resblock_kernels.size(), 10u);
  EXPECT_EQ(l.c->resblock_dilations[1].size(), 10u);
  EXPECT_EQ(l.c->resblock_dilations[2], std::vector<uint32_t>{2});
  EXPECT_EQ(l.c->resblock_dilations[0], (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(l.c->resblocks.size(), 20u);
  EXPECT_EQ(l.c->upsample_rates, (std::vector<uint32_t>{8, 4}));
  // Dilation list 1 has ten entries while the file has three convolutions per list, yet nothing is
  // missing: the number of tensors bound does not follow the length of the dilation list.
  EXPECT_EQ(l.c->missing, 0) << l.err;
  // No kernel key: 3, 7, 11 and three blocks per stage; no stage: nothing baked.
  GgufModel z = melo_model(melo_names(2, 2, 0, 3));
  // The key has to be dropped because melo_model sets one kernel; only without it do the defaults
  // 3, 7 and 11 apply. Three blocks for each of zero stages make no block at all.
  z.set_u32("melotts.n_upsample_stages", 0).drop_key("melotts.resblock_kernel.0");
  Melo lz(melotts_free);
  lz.open(dir / "z.gguf", z, melo_quiet(), melotts_init_from_file);
  ASSERT_NE(lz.c, nullptr) << lz.err;
  EXPECT_EQ(lz.c->resblock_kernels, (std::vector<uint32_t>{3, 7, 11}));
  EXPECT_TRUE(lz.c->resblocks.empty());
  EXPECT_EQ(lz.c->baked.buf, nullptr);
}

TEST(MeloTts, DefaultFlowCountsBindTheirIndices) {
  GgufModel m = melo_model(melo_names(4, 4));
  // Removes the counts melo_model wrote, so the loader falls back to its own. The names were made
  // for four of each; a different default would show up as missing tensors or as a shorter list.
  m.drop_key("melotts.n_sdp_flows").drop_key("melotts.n_flow_blocks");
  TempDir dir;
  Melo l(melotts_free);
  l.open(dir / "m.gguf", m, melo_quiet(), melotts_init_from_file);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_EQ(l.c->missing, 0) << l.err;
  std::vector<std::string> sdp, flow;
  // Reads the names back from the bound tensors, which proves the order of the flows as well as
  // their number.
  for (const auto& f : l.c->sdp_flows) sdp.push_back(f.pre_w->name);
  for (const auto& b : l.c->flow) flow.push_back(b.pre_w->name);
  EXPECT_EQ(sdp, (std::vector<std::string>{"sdp.flows.3.pre.weight", "sdp.flows.5.pre.weight", "sdp.flows.7.pre.weight",
                                           "sdp.flows.9.pre.weight"}));
  EXPECT_EQ(flow, (std::vector<std::string>{"flow.flows.0.pre.weight", "flow.flows.2.pre.weight",
                                            "flow.flows.4.pre.weight", "flow.flows.6.pre.weight"}));
}

// The baked matrix of each stored type against numpy's re-layout of the
// values the file holds, for both families.
TEST(VitsBake, UpsamplingMatricesMatchNumpyForEveryStoredType) {
  if (!vocoder_kit::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed";
  struct Case {
    ggml_type type;
    const char* name;
    float tol;
  };
  // F32 and F16 must match exactly, since every half-precision value has an exact F32 form. Q8_0
  // values come from a multiplication by the block's scale, so a small rounding difference is
  // allowed.
  const Case cases[] = {{GGML_TYPE_F32, "f32", 0.0f}, {GGML_TYPE_F16, "f16", 0.0f}, {GGML_TYPE_Q8_0, "q8_0", 1e-6f}};
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = melo_model(melo_names(), k.type);
    Melo l(melotts_free);
    l.open(dir / "m.gguf", m, melo_quiet(), melotts_init_from_file);
    ASSERT_NE(l.c, nullptr) << l.err;
    // The reference gets the source floats together with the type name, because an F16 or Q8_0
    // file holds rounded values and the comparison must be with those.
    vocoder_kit::write_floats(dir / "src.f32", m.values("dec.ups.1.weight"));
    ASSERT_TRUE(vocoder_kit::reference("upsample " + (dir / "src.f32").string() + " 32 3 2 " + k.name + " " +
                                       (dir / "want.f32").string()));
    vocoder_kit::expect_near_all(vocoder_kit::tensor_f32(l.c->ups[1].baked), vocoder_kit::read_floats(dir / "want.f32"),
                                 k.tol, std::string("melotts ") + k.name);
  }
}

TEST(MeloTts, AnIntegerUpsamplingWeightSkipsTheBakeAndTheFileStillLoads) {
  TempDir dir;
  GgufModel m = melo_model(melo_names());
  // I32 has no float conversion to bake from. The load names the tensor and goes on, but the bake
  // is given up for all stages: stage 1 stays null as well, though its own weight is a usable F16.
  m.retype_tensor("dec.ups.0.weight", GGML_TYPE_I32);
  Melo l(melotts_free);
  l.open(dir / "m.gguf", m, melo_quiet(), melotts_init_from_file);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_EQ(l.c->ups[0].baked, nullptr);
  EXPECT_EQ(l.c->ups[1].baked, nullptr);
  EXPECT_TRUE(has(l.err, "dec.ups.0.weight")) << l.err;
}

// The value's first character decides: "0" and "00" turn the cache off, while unset, empty, "1"
// and "no" leave it on. Do not read it as a yes or no word.
TEST(MeloTts, WeightCacheSwitchAndItsCopies) {
  if (!vocoder_kit::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed";
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"no", true}, {"0", false}, {"00", false}};
  TempDir dir;
  GgufModel m = melo_model(melo_names());
  // No part of the model binds this tensor. It is in the cache all the same, which shows that the
  // cache is filled from the file's tensor list and not from the bound pointers. Its 64 values per
  // row are two Q4_0 blocks of 32.
  m.add_tensor("extra.q4", {64, 2}, GGML_TYPE_Q4_0);
  for (const Case& k : cases) {
    ScopedEnv env("ORVIKASR_MELOTTS_WEIGHT_CACHE", k.value);
    // Set to 0 in every case, so the cases that expect the cache on also prove that the name
    // without its prefix is ignored.
    ScopedEnv bare("MELOTTS_WEIGHT_CACHE", "0");
    Melo l(melotts_free);
    l.open(dir / "m.gguf", m, melo_quiet(), melotts_init_from_file);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.c->cache.enabled, k.on) << (k.value ? k.value : "unset");
    EXPECT_EQ(l.c->cache.map.empty(), !k.on);
    if (!k.on) continue;
    EXPECT_EQ(l.c->cache.count, static_cast<int32_t>(m.tensors().size()));
    // The Q4_0 tensor's copy is its dequantisation.
    const ggml_tensor* q = nullptr;
    // The map is keyed by tensor pointer, so finding one by name takes a walk through all entries.
    for (const auto& [t, v] : l.c->cache.map) {
      if (std::string(t->name) == "extra.q4") q = t;
    }
    ASSERT_NE(q, nullptr);
    vocoder_kit::write_floats(dir / "q.f32", m.values("extra.q4"));
    ASSERT_TRUE(vocoder_kit::reference("stored " + (dir / "q.f32").string() + " q4_0 " + (dir / "qw.f32").string()));
    vocoder_kit::expect_near_all(*l.c->cache.find(q), vocoder_kit::read_floats(dir / "qw.f32"), 1e-6f, "q4_0 copy");
  }
}

// A one-layer encoder in miniature: width 8 with two heads of 4, and a feed-forward width of 16.
// Unlike the vocoder models above, its tensors carry shapes that agree with the metadata.
GgufModel bert_model() {
  GgufModel m("bert");
  m.set_u32("bert.n_layers", 1).set_u32("bert.hidden_size", 8).set_u32("bert.n_heads", 2);
  m.set_u32("bert.intermediate_size", 16).set_u32("bert.vocab_size", 24).set_u32("bert.max_position_embeddings", 16);
  m.set_str("bert.vocab_json", "{\"[CLS]\": 101, \"hello\": 7}");
  m.add_tensor("embeddings.word_embeddings.weight", {8, 24}).add_tensor("embeddings.position_embeddings.weight", {8, 16});
  m.add_tensor("embeddings.token_type_embeddings.weight", {8, 2}).add_tensor("embeddings.LayerNorm.weight", {8});
  m.add_tensor("embeddings.LayerNorm.bias", {8});
  const std::string p = "encoder.layer.0";
  for (const char* w : {".attention.self.query", ".attention.self.key", ".attention.self.value", ".attention.output.dense"}) {
    m.add_tensor(p + w + ".weight", {8, 8}).add_tensor(p + w + ".bias", {8});
  }
  m.add_tensor(p + ".attention.output.LayerNorm.weight", {8}).add_tensor(p + ".attention.output.LayerNorm.bias", {8});
  // ggml lists the input dimension first: {8, 16} takes 8 values to 16, so the bias has 16
  // entries. The output layer below goes back from 16 to 8.
  m.add_tensor(p + ".intermediate.dense.weight", {8, 16}).add_tensor(p + ".intermediate.dense.bias", {16});
  m.add_tensor(p + ".output.dense.weight", {16, 8}).add_tensor(p + ".output.dense.bias", {8});
  m.add_tensor(p + ".output.LayerNorm.weight", {8}).add_tensor(p + ".output.LayerNorm.bias", {8});
  return m;
}

TEST(MeloTts, BertSideFileIsLoadedReplacedAndDropped) {
  TempDir dir;
  ASSERT_TRUE(bert_model().write(dir / "bert.gguf"));
  Melo l(melotts_free);
  melotts_params p = melotts_default_params();
  p.n_threads = 1;
  l.open(dir / "m.gguf", melo_model(melo_names()), p, melotts_init_from_file);
  ASSERT_NE(l.c, nullptr) << l.err;
  // Init alone leaves the encoder empty. Attaching it takes a call to melotts_load_bert, which the
  // session makes by itself when it opens a model.
  EXPECT_EQ(l.c->bert, nullptr);
  const std::string bert = (dir / "bert.gguf").string();
  std::string err = captured([&] { EXPECT_EQ(melotts_load_bert(l.c, bert.c_str()), 1); });
  EXPECT_TRUE(has(err, "melotts: BERT conditioning enabled (" + bert + ")\n")) << err;
  EXPECT_NE(l.c->bert, nullptr);
  // A null path and a null context both return 0, like a failed load, but a null path leaves the
  // present encoder untouched. The return value alone does not tell whether there is still an
  // encoder.
  EXPECT_EQ(melotts_load_bert(l.c, nullptr), 0);
  EXPECT_NE(l.c->bert, nullptr) << "a null path keeps the encoder";
  EXPECT_EQ(melotts_load_bert(nullptr, bert.c_str()), 0);
  // A path that cannot be loaded costs the encoder that was there before: the old one is not kept
  // as a fallback, and synthesis would go on without BERT.
  err = captured([&] { EXPECT_EQ(melotts_load_bert(l.c, (dir / "none.gguf").string().c_str()), 0); });
  EXPECT_TRUE(has(err, "melotts: failed to load BERT model '" + (dir / "none.gguf").string() + "'\n")) << err;
  EXPECT_EQ(l.c->bert, nullptr) << "a failed load leaves none";
}

// ------------------------------------------------------------------ Piper

Names piper_names(uint32_t sdp_flows = 3, uint32_t blocks = 4, uint32_t stages = 3, uint32_t kernels = 3) {
  Names n;
  auto req = [&](const std::vector<std::string>& v) { n.required.insert(n.required.end(), v.begin(), v.end()); };
  req({"enc_p.emb.weight", "enc_p.proj.weight", "enc_p.proj.bias"});
  req(encoder_layer("enc_p.encoder", 0));
  req({"dp.pre.weight", "dp.pre.bias", "dp.proj.weight", "dp.proj.bias", "dp.flows.0.m"});
  n.optional = {"dp.flows.0.logs"};
  req(dds_layer("dp.convs", 0));
  // The index is computed as 2k + 3, so three flows are 3, 5 and 7, the start of the same odd
  // sequence MeloTTS uses.
  for (uint32_t k = 0; k < sdp_flows; ++k) {
    const std::string p = "dp.flows." + std::to_string(2 * k + 3);
    req({p + ".pre.weight", p + ".pre.bias", p + ".proj.weight", p + ".proj.bias"});
    req(dds_layer(p + ".convs", 0));
  }
  for (uint32_t k = 0; k < blocks; ++k) {
    const std::string p = "flow.flows." + std::to_string(2 * k);
    // Piper's coupling blocks hold a convolution stack with in_layers and res_skip_layers where
    // those of MeloTTS hold an encoder layer. Only layer 0 is made, to match the n_wn_layers of 1
    // in piper_model.
    req({p + ".pre.weight", p + ".pre.bias", p + ".post.weight", p + ".post.bias", p + ".enc.in_layers.0.weight",
         p + ".enc.in_layers.0.bias", p + ".enc.res_skip_layers.0.weight", p + ".enc.res_skip_layers.0.bias"});
  }
  req({"dec.conv_pre.weight", "dec.conv_pre.bias", "dec.conv_post.weight"});
  for (uint32_t s = 0; s < stages; ++s) {
    n.ups.push_back("dec.ups." + std::to_string(s) + ".weight");
    req({"dec.ups." + std::to_string(s) + ".bias"});
  }
  // Three stages times three kernels give blocks 0 to 8, each with one list of two convolutions.
  for (uint32_t r = 0; r < stages * kernels; ++r) {
    const std::string p = "dec.resblocks." + std::to_string(r) + ".convs.";
    req({p + "0.weight", p + "0.bias", p + "1.weight", p + "1.bias"});
  }
  return n;
}

GgufModel piper_model(const Names& n, ggml_type ups_type = GGML_TYPE_F16) {
  GgufModel m("piper");
  // Only the layer counts are written. The numbers of flows, blocks, stages and kernels are left
  // to the loader's defaults, so the default arguments of piper_names must equal those.
  m.set_u32("piper.n_layers_enc", 1).set_u32("piper.n_wn_layers", 1).set_u32("piper.n_sdp_dds_layers", 1);
  m.set_u32("piper.n_sdp_main_dds_layers", 1);
  m.set_str("piper.phoneme_id_map", "{\"_\": [0], \"a\": [14, 15]}").set_str("piper.espeak_voice", "de");
  for (const auto& s : n.required) m.add_tensor(s, {4});
  for (const auto& s : n.optional) m.add_tensor(s, {4});
  for (const auto& s : n.ups) m.add_tensor(s, {32, 3, 2}, ups_type);
  return m;
}

// Verbosity 0 drops the summary, so that a clean load has no output at all.
piper_tts_params piper_quiet() {
  piper_tts_params p = piper_tts_default_params();
  p.n_threads = 1;
  p.verbosity = 0;
  return p;
}

TEST(PiperTts, DefaultsIndicesMapAndSettings) {
  TempDir dir;
  Piper l(piper_tts_free);
  piper_tts_params p = piper_tts_default_params();
  EXPECT_FALSE(p.use_gpu);
  // A thread count of 0 is not replaced by a default at load time; the context stores it as given.
  p.n_threads = 0;
  // As in MeloTTS, a zero is taken over as a setting. noise_scale is left alone and shows the
  // default of 0.667.
  p.noise_w = 0.0f;
  l.open(dir / "m.gguf", piper_model(piper_names()), p, piper_tts_init_from_file);
  ASSERT_NE(l.c, nullptr) << l.err;
  const piper_tts_context& c = *l.c;
  EXPECT_EQ(c.missing, 0) << l.err;
  EXPECT_EQ(c.n_threads, 0) << "handed on unchanged";
  EXPECT_EQ(c.noise_w, 0.0f);
  EXPECT_FLOAT_EQ(c.noise_scale, 0.667f);
  EXPECT_EQ(c.voice, "de");
  ASSERT_EQ(c.phoneme_id_map.size(), 2u);
  // One symbol may map to several ids, and their order in the file is kept.
  EXPECT_EQ(c.phoneme_id_map[1].ids, (std::vector<int32_t>{14, 15}));
  EXPECT_EQ(c.resblock_kernels, (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_EQ(c.resblocks.size(), 9u);
  std::vector<std::string> dp, flow;
  for (const auto& f : c.dp_flows) dp.push_back(f.pre_w->name);
  for (const auto& b : c.flow) flow.push_back(b.pre_w->name);
  EXPECT_EQ(dp, (std::vector<std::string>{"dp.flows.3.pre.weight", "dp.flows.5.pre.weight", "dp.flows.7.pre.weight"}));
  EXPECT_EQ(flow, (std::vector<std::string>{"flow.flows.0.pre.weight", "flow.flows.2.pre.weight",
                                            "flow.flows.4.pre.weight", "flow.flows.6.pre.weight"}));
  for (const auto& s : c.ups) EXPECT_NE(s.baked, nullptr);
  EXPECT_TRUE(has(l.err, "piper_tts: loaded " + (dir / "m.gguf").string() +
                             " (hidden=192, enc=1 layers, flow=4 blocks, sr=22050, speakers=1)\n"))
      << l.err;
  EXPECT_TRUE(c.weight_cache_enabled);
}

// Only the embedding and the projection weight stop a Piper load. Other missing tensors are
// reported and counted, and the context is returned. A map that is present but cannot be parsed is
// fatal, while a file without the map key loads silently.
TEST(PiperTts, FatalTensorsMapFailuresAndLimits) {
  struct Case {
    const char* what;
    void (*edit)(GgufModel&);
    bool loads;
    std::vector<std::string> lines;
  };
  // The number cases guard against values that look harmless once cut down: the low 32 bits of
  // 2^32 + 1 are 1, a valid layer count, and the same holds for the map value 4294967297. A signed
  // -1 read as unsigned would be 4294967295.
  const Case cases[] = {
      {"no projection weight",
       [](GgufModel& m) { m.drop_tensor("enc_p.proj.weight"); },
       false,
       {"piper_tts: missing tensor 'enc_p.proj.weight'\n"}},
      {"no embedding",
       [](GgufModel& m) { m.drop_tensor("enc_p.emb.weight"); },
       false,
       {"piper_tts: missing tensor 'enc_p.emb.weight'\n"}},
      {"no projection bias",
       [](GgufModel& m) { m.drop_tensor("enc_p.proj.bias"); },
       true,
       {"piper_tts: missing tensor 'enc_p.proj.bias'\n"}},
      {"a stack layer missing",
       [](GgufModel& m) { m.drop_tensor("flow.flows.6.enc.res_skip_layers.0.bias"); },
       true,
       {"piper_tts: missing tensor 'flow.flows.6.enc.res_skip_layers.0.bias'\n"}},
      {"the silent one", [](GgufModel& m) { m.drop_tensor("dp.flows.0.logs"); }, true, {}},
      {"no map key", [](GgufModel& m) { m.drop_key("piper.phoneme_id_map"); }, true, {}},
      {"a map without a brace",
       [](GgufModel& m) { m.set_str("piper.phoneme_id_map", "[]"); },
       false,
       {"piper_tts: failed to parse phoneme_id_map\n"}},
      {"a map value past 32 bits",
       [](GgufModel& m) { m.set_str("piper.phoneme_id_map", "{\"a\": [4294967297]}"); },
       false,
       {"piper_tts: failed to parse phoneme_id_map\n"}},
      {"six duration flows",
       [](GgufModel& m) { m.set_u32("piper.n_sdp_flows", 6); },
       false,
       {"piper.n_sdp_flows = 6 is outside [0, 5]"}},
      {"seven blocks",
       [](GgufModel& m) { m.set_u32("piper.n_flow_blocks", 7); },
       false,
       {"piper.n_flow_blocks = 7 is outside [0, 6]"}},
      {"three million stack layers",
       [](GgufModel& m) { m.set_u32("piper.n_wn_layers", 3000000); },
       false,
       {"piper.n_wn_layers = 3000000"}},
      // A stored -1 is no rate of four billion, a 64-bit count no count of
      // its low bits.
      {"an upsampling rate of -1",
       [](GgufModel& m) { m.set_i32("piper.upsample_rate.0", -1); },
       false,
       {"piper.upsample_rate.0 = -1 is outside"}},
      {"an upsampling kernel of 0",
       [](GgufModel& m) { m.set_u32("piper.upsample_kernel.1", 0); },
       false,
       {"piper.upsample_kernel.1 = 0 is outside"}},
      {"stack layers of 2^32 + 1",
       [](GgufModel& m) { m.set_u64("piper.n_wn_layers", (uint64_t{1} << 32) + 1); },
       false,
       {"key 'piper.n_wn_layers' = 4294967297 does not fit 32 bits"}},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = piper_model(piper_names());
    k.edit(m);
    Piper l(piper_tts_free);
    l.open(dir / "m.gguf", m, piper_quiet(), piper_tts_init_from_file);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    for (const auto& s : k.lines) EXPECT_TRUE(has(l.err, s)) << k.what << "\n" << l.err;
    if (k.lines.empty()) {
      EXPECT_EQ(l.err, "") << k.what;
    }
    if (k.loads && l.c != nullptr) {
      // For cases that load, the lines do double duty: their number must equal the loader's count
      // of missing tensors. A new loading case therefore needs exactly one line for each tensor it
      // drops.
      EXPECT_EQ(static_cast<size_t>(l.c->missing), k.lines.size()) << k.what;
    }
  }
  // A missing projection binds nothing more: no other line is printed.
  TempDir dir;
  GgufModel m = piper_model(piper_names());
  // Both tensors are absent, but the load gives up at the projection before it looks for
  // dec.conv_pre.weight, so one message is expected and not two.
  m.drop_tensor("enc_p.proj.weight").drop_tensor("dec.conv_pre.weight");
  Piper l(piper_tts_free);
  l.open(dir / "m.gguf", m, piper_quiet(), piper_tts_init_from_file);
  EXPECT_EQ(l.c, nullptr);
  EXPECT_EQ(count(l.err, "missing tensor"), 1u) << l.err;
}

TEST(PiperTts, WeightCacheSwitchAndTheBakedStages) {
  TempDir dir;
  GgufModel m = piper_model(piper_names());
  m.drop_tensor("dec.ups.1.weight");
  {
    // Any value that begins with 0 turns the cache off, here "0x", the same rule as for MeloTTS.
    ScopedEnv off("ORVIKASR_PIPER_WEIGHT_CACHE", "0x");
    Piper l(piper_tts_free);
    piper_tts_params p = piper_quiet();
    // The cache line would not be printed at verbosity 0 anyway. Raising it to 1 makes its absence
    // mean something.
    p.verbosity = 1;
    l.open(dir / "m.gguf", m, p, piper_tts_init_from_file);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_FALSE(l.c->weight_cache_enabled);
    EXPECT_TRUE(l.c->cache.map.empty());
    EXPECT_FALSE(has(l.err, "cached")) << l.err;
    EXPECT_TRUE(has(l.err, "piper_tts: loaded ")) << "the summary stays";
    EXPECT_NE(l.c->ups[0].baked, nullptr);
    // An absent weight costs only its own stage; 0 and 2 are baked as usual. That differs from the
    // integer weight in the MeloTTS test, which stops the bake for every stage.
    EXPECT_EQ(l.c->ups[1].baked, nullptr) << "an absent stage stays null";
    EXPECT_NE(l.c->ups[2].baked, nullptr);
  }
  // The prefixed variable went back to its earlier state at the end of the block above, so only
  // the bare name is set by this test now.
  ScopedEnv bare("PIPER_WEIGHT_CACHE", "0");
  Piper l(piper_tts_free);
  l.open(dir / "m.gguf", m, piper_quiet(), piper_tts_init_from_file);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_TRUE(l.c->weight_cache_enabled) << "the bare name has no effect";
  // The expected count comes from the edited model, so it already leaves out the dropped
  // upsampling weight.
  EXPECT_EQ(l.c->cache.count, static_cast<int32_t>(m.tensors().size()));
}

TEST(VitsBake, PiperStagesMatchNumpy) {
  if (!vocoder_kit::numpy_available()) GTEST_SKIP() << "python3-numpy is not installed";
  // One tolerance serves both types here, although F16 converts exactly; the exact comparison is
  // made in the MeloTTS version of this test.
  for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    TempDir dir;
    GgufModel m = piper_model(piper_names(), t);
    Piper l(piper_tts_free);
    l.open(dir / "m.gguf", m, piper_quiet(), piper_tts_init_from_file);
    ASSERT_NE(l.c, nullptr) << l.err;
    vocoder_kit::write_floats(dir / "src.f32", m.values("dec.ups.2.weight"));
    ASSERT_TRUE(vocoder_kit::reference("upsample " + (dir / "src.f32").string() + " 32 3 2 " +
                                       (t == GGML_TYPE_F16 ? "f16" : "q8_0") + " " + (dir / "want.f32").string()));
    vocoder_kit::expect_near_all(vocoder_kit::tensor_f32(l.c->ups[2].baked), vocoder_kit::read_floats(dir / "want.f32"),
                                 1e-6f, "piper");
  }
}

// ---------------------------------------------------- sweeps and session

GgufModel melo_default() { return melo_model(melo_names()); }
// The sweep and the session test share these two plain models, one per family.
GgufModel piper_default() { return piper_model(piper_names()); }

// Removes each tensor in turn and opens the file through the session, so the loader's rules are
// checked from outside. A tensor added to the name lists is covered without further work, but one
// whose absence is fatal or silent must also be listed in the table below.
TEST(VitsSweep, EachTensorDroppedAndEachKitEditIsRefusedOrLoadedNeverAborted) {
  struct Fam {
    const char* backend;
    GgufModel model;
    std::vector<std::string> fatal, silent;
  };
  // MeloTTS has no fatal tensor: whichever one is gone, the session opens. Its silent set is the
  // whole optional list, while Piper has a single silent tensor.
  const Fam fams[] = {{"melotts", melo_default(), {}, melo_names().optional},
                      {"piper", piper_default(), {"enc_p.emb.weight", "enc_p.proj.weight"}, {"dp.flows.0.logs"}}};
  for (const Fam& f : fams) {
    TempDir dir;
    for (const auto& t : f.model.tensors()) {
      // A fresh copy each time, so that exactly one tensor is missing in each file.
      GgufModel m = f.model;
      m.drop_tensor(t.name);
      ASSERT_TRUE(m.write(dir / "m.gguf"));
      testing::internal::CaptureStderr();
      orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), f.backend, 1);
      const std::string err = testing::internal::GetCapturedStderr();
      const bool fatal = std::find(f.fatal.begin(), f.fatal.end(), t.name) != f.fatal.end();
      EXPECT_EQ(s == nullptr, fatal) << f.backend << " without " << t.name << "\n" << err;
      const bool silent = std::find(f.silent.begin(), f.silent.end(), t.name) != f.silent.end();
      // The name is searched for with its quotes, so a longer name that merely contains this one
      // does not count. Fatal tensors have to be named as well, not just refused.
      EXPECT_EQ(has(err, "'" + t.name + "'"), !silent) << f.backend << " names " << t.name << "\n" << err;
      // The session is null for the fatal tensors, so closing must accept null.
      orvikasr_session_close(s);
    }
    for (const auto& e : orvikasr_testkit::kit_edits(f.model)) {
      GgufModel m = f.model;
      e.apply(m);
      ASSERT_TRUE(m.write(dir / "e.gguf")) << e.name;
      testing::internal::CaptureStderr();
      orvikasr_session* s = orvikasr_session_open_explicit((dir / "e.gguf").string().c_str(), f.backend, 1);
      // The output and the result are both dropped. An edited file may be refused or loaded; what
      // is tested is that neither opening nor closing ends the process.
      testing::internal::GetCapturedStderr();
      orvikasr_session_close(s);
    }
  }
}

TEST(VitsSession, BothFamiliesOpenUnderTheirNamesMeloWithItsBert) {
  TempDir dir;
  ASSERT_TRUE(melo_default().write(dir / "melo.gguf"));
  ASSERT_TRUE(piper_default().write(dir / "piper.gguf"));
  // Placed in the model's directory and never passed to the session, which has to find it there by
  // itself.
  ASSERT_TRUE(bert_model().write(dir / "bert-base-uncased.gguf"));
  for (const char* name : {"melotts", "melo-tts", "melo"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "melo.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << err;
    // All three spellings lead to one backend name. This also has to hold for the cast below,
    // which treats the slot's context as a MeloTTS one.
    EXPECT_STREQ(orvikasr_session_backend(s), "melotts");
    const auto* c = static_cast<const melotts_context*>(s->ctx(s->filled_slot()));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->bert, nullptr) << "the BERT file beside the model";
    orvikasr_session_close(s);
  }
  {
    // Names a file that does not exist while the good one still lies beside the model. The
    // variable takes precedence, and its failure does not fall back to the neighbour: the session
    // opens with no encoder.
    ScopedEnv bert("ORVIKASR_MELOTTS_BERT", (dir / "elsewhere.gguf").string().c_str());
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "melo.gguf").string().c_str(), "melo", 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << "a BERT file that fails does not fail the open\n" << err;
    EXPECT_TRUE(has(err, "melotts: failed to load BERT model")) << err;
    EXPECT_EQ(static_cast<const melotts_context*>(s->ctx(s->filled_slot()))->bert, nullptr);
    orvikasr_session_close(s);
  }
  for (const char* name : {"piper", "piper-tts"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "piper.gguf").string().c_str(), name, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << err;
    EXPECT_STREQ(orvikasr_session_backend(s), "piper");
    orvikasr_session_close(s);
  }
  // The GPU switch: with use_gpu the engine's choice (a CPU backend on a
  // machine without a GPU) becomes a second, distinct backend.
  for (bool gpu : {false, true}) {
    melotts_params p = melo_quiet();
    p.use_gpu = gpu;
    melotts_context* c = nullptr;
    captured([&] { c = melotts_init_from_file((dir / "melo.gguf").string().c_str(), p); });
    ASSERT_NE(c, nullptr);
    // The expected number is taken from the frame itself, so the test holds on machines with and
    // without a GPU. Only the run without use_gpu is pinned to one backend, just below.
    const int want = c->frame.main == c->frame.cpu.get() ? 1 : 2;
    EXPECT_EQ(ggml_backend_sched_get_n_backends(c->frame.sched.get()), want);
    if (!gpu) {
      EXPECT_EQ(want, 1);
    }
    melotts_free(c);
  }
  melotts_params two = melo_quiet();
  reinterpret_cast<unsigned char*>(&two.use_gpu)[0] = 2;
  melotts_context* c = melotts_init_from_file((dir / "melo.gguf").string().c_str(), two);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->frame.main, c->frame.cpu.get()) << "a byte of 2 asks for no GPU";
  melotts_free(c);
  melotts_free(nullptr);
  piper_tts_free(nullptr);
  // A null path gives a null context, not a crash, just like a path with no file behind it.
  EXPECT_EQ(melotts_init_from_file(nullptr, melo_quiet()), nullptr);
  const std::string err = captured([&] {
    EXPECT_EQ(melotts_init_from_file((dir / "none.gguf").string().c_str(), melo_quiet()), nullptr);
    EXPECT_EQ(piper_tts_init_from_file((dir / "none.gguf").string().c_str(), piper_quiet()), nullptr);
  });
  // One line from each family. Both loaders report the failed open even at verbosity 0, as errors
  // do not depend on that setting.
  EXPECT_EQ(count(err, "core_gguf: failed to open"), 2u) << err;
}

}  // namespace vits_test
