/*
 * Pins the exact text the JSON layer writes and the exact fault texts it returns, using small
 * record types bound to key names by macros. Text goes straight into a record through
 * `read_record`, whose faults end in a line and column, or first into a `json::Value` through
 * `parse` and from there through `from_value`, whose faults have no position. The record types at
 * the top are shared by the tests below and mix the field rules: defaults, aliases, skip rules,
 * per-member codecs and refusal of unknown keys. The tables compare whole strings, so renaming a
 * struct, retyping a member or reordering a binding changes expected texts as well.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

namespace json = brelvo::json;

// The spellings are matched by case, so "light" reads and "Light" is an unknown variant. Fault
// texts list them in the order of the binding.
enum class Mode { Deep, Light };
BRELVO_JSON_ENUM(Mode, {Mode::Deep, "deep"}, {Mode::Light, "light"});

// In object form an absent optional reads as empty, so `{"workspaceId":3}` is enough. In array
// form the optional still needs its place: `[3]` is refused, `[3,null]` is not.
struct IndexParams {
  int32_t workspace_id = 0;
  std::optional<std::string> relative_path;
  bool lightweight = false;
};
// The order of the fields here is both the order of the written keys and the positions of the
// array form. Swapping two of them would change what `[3,"a/b",true]` means.
BRELVO_JSON_RECORD(IndexParams, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::relative_path>("relativePath"),
                   json::field<&Self::lightweight>("lightweight").or_default());

// `run_analysis` starts as true to show that an absent member with a default keeps its initializer
// here, not the zero of its type.
struct LocalParams {
  int32_t workspace_id = 0;
  std::string media_file_path;
  bool run_analysis = true;
  std::string auth_token;
};
// `skip_write` works one way: the token is read from input but left out of output, so a record
// written and read back comes out with an empty token.
BRELVO_JSON_RECORD(LocalParams, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::run_analysis>("runPostTranscriptionAudioAnalysis").or_default(),
                   json::field<&Self::auth_token>("authToken").or_default().skip_write());

struct ShotParams {
  int32_t workspace_id = 0;
  Mode mode = Mode::Deep;
};
// The default covers an absent member alone. A mode that is present but not a known spelling is
// still a fault.
BRELVO_JSON_RECORD(ShotParams, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::mode>("analysisMode").or_default());

// Eight-bit members make the range check visible: 255 reads, while 256 and -1 are faults and do
// not wrap.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};
BRELVO_JSON_RECORD(Color, json::field<&Self::r>("r"), json::field<&Self::g>("g"), json::field<&Self::b>("b"),
                   json::field<&Self::a>("a"));

// Times are written rounded to milliseconds, read as they stand.
struct MillisCodec : json::Codec<double> {
  // This replaces writing alone; reading comes from the base codec. `std::round` takes halves away
  // from zero, so 1.0005 becomes 1000.5, then 1001, then 1.001. A small negative keeps its sign:
  // -0.0004 becomes -0.4 and then -0.0.
  static void write(json::Writer& w, double v) { w.f64(std::round(v * 1000.0) / 1000.0); }
};

struct Word {
  std::string word;
  double start = 0;
  double end = 0;
  // Kept as a float and written in float's own shortest form, so 0.55f gives 0.55. Widened to
  // double first, it would print the extra digits 0.550000011920929.
  std::optional<float> confidence;
};
// An alias is a second name for the same field when reading; writing uses the first name. A text
// holding both `word` and `text` is therefore a duplicate field, reported under the name `word`.
BRELVO_JSON_RECORD(Word, json::field<&Self::word>("word").alias("text"),
                   json::field<&Self::start, MillisCodec>("start"), json::field<&Self::end, MillisCodec>("end"),
                   json::field<&Self::confidence>("confidence").alias("probability"));

struct Segment {
  std::optional<std::string> speaker_id;
  double start = 0;
  double end = 0;
  std::string text;
  // No list and an empty list are different values: the first is written as null.
  std::optional<std::vector<Word>> words;
};
BRELVO_JSON_RECORD(Segment, json::field<&Self::speaker_id>("speakerId"),
                   json::field<&Self::start, MillisCodec>("start"), json::field<&Self::end, MillisCodec>("end"),
                   json::field<&Self::text>("text"), json::field<&Self::words>("words"));

struct Transcript {
  // Needs the full unsigned 64-bit range: the reading test passes 18446744073709551615 and expects
  // it back exactly, which a trip through double would not give.
  uint64_t processing_time_sec = 0;
  std::vector<Segment> segments;
  std::vector<Color> speakers;
  std::string srt;
};
// `srt` is the one member that may be missing. Leaving out `speakers` is a fault even though an
// empty list would be accepted.
BRELVO_JSON_RECORD(Transcript, json::field<&Self::processing_time_sec>("processingTimeSec"),
                   json::field<&Self::segments>("segments"), json::field<&Self::speakers>("speakers"),
                   json::field<&Self::srt>("srt").or_default());

// A strict binding turns an unknown key into a fault, where the plain binding steps over it. With
// two fields the text reads "expected `a` or `b`".
struct Strict2 {
  int a = 0;
  int b = 0;
};
BRELVO_JSON_RECORD_STRICT(Strict2, json::field<&Self::a>("a"), json::field<&Self::b>("b"));

// Three fields switch the same fault to its list wording, "expected one of `a`, `b`, `c`", so both
// strict types are needed to cover the two forms.
struct Strict3 {
  int a = 0, b = 0, c = 0;
};
BRELVO_JSON_RECORD_STRICT(Strict3, json::field<&Self::a>("a"), json::field<&Self::b>("b"), json::field<&Self::c>("c"));

struct Highlight {
  std::string clip_path;
  double in_seconds = 0;
  double out_seconds = 0;
};
// All three members are required, so the array form needs exactly three elements, as in
// `["p",0,3]`.
BRELVO_JSON_RECORD(Highlight, json::field<&Self::clip_path>("clipPath"), json::field<&Self::in_seconds>("inSeconds"),
                   json::field<&Self::out_seconds>("outSeconds"));

struct TimelineRequest {
  std::string name;
  std::vector<Highlight> highlights;
};
BRELVO_JSON_RECORD(TimelineRequest, json::field<&Self::name>("name"), json::field<&Self::highlights>("highlights"));

// Covers a member left out when unset, one left out when empty, and three that are written even
// when they hold nothing.
struct Skips {
  std::optional<int> maybe;
  std::vector<int> list;
  std::string note;
  std::map<std::string, double> extra;
  json::Value free;
};
// `list` pairs its skip rule with a default because an empty list leaves no key behind, and
// reading that output back must accept the absence. `maybe` needs no default, since an absent
// optional already reads as empty.
BRELVO_JSON_RECORD(Skips, json::field<&Self::maybe>("maybe").skip_if_none(),
                   json::field<&Self::list>("list").skip_if_empty().or_default(),
                   json::field<&Self::note>("note").or_default(), json::field<&Self::extra>("extra").or_default(),
                   json::field<&Self::free>("free").or_default());

// A single field checks the singular wording, "with 1 element".
struct Single {
  int only = 0;
};
BRELVO_JSON_RECORD(Single, json::field<&Self::only>("only"));

// Success comes back as "<ok>", so a table or a single check can compare one string whether the
// text should read or fail. It also takes types that are not records, such as `uint64_t` or a
// vector.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::read_record<T>(text);
  return r ? std::string("<ok>") : r.error();
}

// Takes the two-step path, parse and then convert. A syntax fault is wrapped in "<parse: ...>", so
// it can't pass for a conversion fault in a comparison.
template <class T>
std::string value_error_of(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<parse: " + v.error() + ">";
  auto r = json::from_value<T>(*v);
  return r ? std::string("<ok>") : r.error();
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWrite, DoubleTakesShortestFormWithFractionOrExponent) {
  // The rows sit on both sides of the switch between plain and exponent form: 0.00001 is plain and
  // 0.000001 is 1e-6; 9999999999999998.0, the last double below 1e16, is plain and 1e16 is not.
  // Whole numbers in plain form end in ".0" so they read back as floating point. NaN and the
  // infinities have no JSON spelling and become null.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {12.0, "12.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1234.5678, "1234.5678"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.v), c.text) << c.text;
}

TEST(JsonWrite, FloatTakesItsOwnShortestForm) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.55f, "0.55"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.v), c.text) << c.text;
}

TEST(JsonWrite, DoublesReadBackExactly) {
  // The fixed seed gives the same 20000 bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random values, spread the samples over the whole exponent range, subnormals
    // and both signs included.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities are written as null, which has nothing to read back.
    if (!std::isfinite(v)) continue;
    const std::string text = json::format_f64(v);
    // Without a point or an exponent the text would read as an integer and the value would change
    // its kind.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // Comparing bytes is stricter than `==`, which would let 0.0 stand for -0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

// An empty optional without a skip rule still gets its key, with null as the value.
TEST(JsonWrite, RecordKeepsDeclaredOrderAndWritesNone) {
  EXPECT_EQ(json::write_record(IndexParams{3, "clips/a.mp4", false}),
            R"({"workspaceId":3,"relativePath":"clips/a.mp4","lightweight":false})");
  EXPECT_EQ(json::write_record(IndexParams{3, std::nullopt, true}),
            R"({"workspaceId":3,"relativePath":null,"lightweight":true})");
}

TEST(JsonWrite, SkipRulesLeaveMembersOut) {
  // The token is set here, so its absence from the output comes from `skip_write` and not from an
  // empty value.
  EXPECT_EQ(json::write_record(LocalParams{1, "m.mp4", false, "secret"}),
            R"({"workspaceId":1,"mediaFilePath":"m.mp4","runPostTranscriptionAudioAnalysis":false})");
  Skips s;
  // A default record loses `maybe` and `list`, while the empty string, the empty map and the null
  // value stay, having no skip rule.
  EXPECT_EQ(json::write_record(s), R"({"note":"","extra":{},"free":null})");
  // Zero is a value: `skip_if_none` asks whether the optional is set, not what it holds.
  s.maybe = 0;
  s.list = {1};
  // Given as b then a, written as a then b, because `std::map` iterates in key order.
  s.extra = {{"b", 1.0}, {"a", 0.5}};
  // The inner list becomes an array because its elements are not key and value pairs. The object's
  // keys come out sorted, y before z.
  s.free = json::Value::object({{"z", 1}, {"y", {true, nullptr}}});
  EXPECT_EQ(json::write_record(s),
            R"({"maybe":0,"list":[1],"note":"","extra":{"a":0.5,"b":1.0},"free":{"y":[true,null],"z":1}})");
}

TEST(JsonWrite, NestedRecordsFloatsAndMemberCodecs) {
  Transcript t;
  t.processing_time_sec = 12;
  Segment seg;
  // A halfway case for the millisecond codec, expected as 1.001. In the words below, 1.0004 drops
  // to 1.0 and -0.0004 to -0.0.
  seg.start = 1.0005;
  seg.end = 2;
  seg.text = "hi";
  seg.words = std::vector<Word>{{"hi", 1.0004, 2.0, 0.55f}, {"x", -0.0004, 0.5, std::nullopt}};
  // The second segment is left at its defaults to show null for the unset speaker and word list
  // beside 0.0 times and an empty text.
  t.segments = {seg, Segment{}};
  t.speakers = {Color{1, 2, 3, 255}};
  EXPECT_EQ(json::write_record(t), R"({"processingTimeSec":12,"segments":[)"
                                   R"({"speakerId":null,"start":1.001,"end":2.0,"text":"hi","words":[)"
                                   R"({"word":"hi","start":1.0,"end":2.0,"confidence":0.55},)"
                                   R"({"word":"x","start":-0.0,"end":0.5,"confidence":null}]},)"
                                   R"({"speakerId":null,"start":0.0,"end":0.0,"text":"","words":null}],)"
                                   R"("speakers":[{"r":1,"g":2,"b":3,"a":255}],"srt":""})");
}

// The slash, the byte 0x7f and valid UTF-8 pass through unescaped. Bytes that are not valid UTF-8
// become U+FFFD: one for the cut-off sequence `\xe2\x82`, but three, one for each byte, for the
// encoded surrogate `\xed\xa0\x80`.
TEST(JsonWrite, StringsEscapeOnlyQuotesBackslashAndControls) {
  // The input is a `std::string` so that a row can hold a NUL byte, given with an explicit length.
  // Literals are split after `\xff` because a following b would count as another hex digit.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"é€😀中文", "\"é€😀中文\""},
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    json::Value v = c.in;
    EXPECT_EQ(json::to_string(v), c.out) << c.in;
  }
}

TEST(JsonWrite, FreeFormValueSortsKeysAndKeepsNumberKinds) {
  // Capitals sort before small letters, so B leads. The element 1.0 must stay floating point, and
  // the largest unsigned value must not turn into a double.
  auto v = json::parse(R"({"b":1,"a":[1.0,-2,18446744073709551615,"x"],"B":{}})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::to_string(*v), R"({"B":{},"a":[1.0,-2,18446744073709551615,"x"],"b":1})");
}

// The caller names keys and values and closes what it opened; the writer adds the commas and
// colons. The text is complete in `out` after the last `end_object`, with no flush.
TEST(JsonWrite, StreamingWriterPlacesSeparators) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("progress");
  w.key("list");
  w.begin_array();
  w.i64(-1);
  w.u64(2);
  // An empty object inside the array checks that closing a nested level restores the comma state
  // of the outer one: the null after it must still get its comma.
  w.begin_object();
  w.end_object();
  w.null();
  w.end_array();
  w.key("f");
  w.f32(0.55f);
  w.end_object();
  EXPECT_EQ(out, R"({"type":"progress","list":[-1,2,{},null],"f":0.55})");
}

TEST(JsonWrite, OrderedValueKeepsDeclaredOrder) {
  IndexParams p{7, "x", true};
  // An ordered value follows the binding and prints the same text as `write_record`. A plain value
  // sorts its keys, so `lightweight` comes first there.
  json::OrderedValue ov = json::to_ordered_value(p);
  EXPECT_EQ(json::to_string(ov), json::write_record(p));
  EXPECT_EQ(json::to_string(json::to_value(p)), R"({"lightweight":true,"relativePath":"x","workspaceId":7})");
}

// ---------------------------------------------------------------------------
// Reading records from text

TEST(JsonRead, ObjectFormWithDefaultsOptionalsAndStrayMembers) {
  auto p = json::read_record<IndexParams>(R"({"workspaceId":3})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->workspace_id, 3);
  EXPECT_FALSE(p->relative_path);
  EXPECT_FALSE(p->lightweight);

  // The keys come in another order than the binding, and the stray `taskId` has a nested value
  // that has to be skipped as a whole. A null optional reads like an absent one, and white space
  // around the record is allowed.
  p = json::read_record<IndexParams>(
      " {\"taskId\":[1,{\"x\":null}],\"lightweight\":true,\"relativePath\":null,\"workspaceId\":-4} \n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->workspace_id, -4);
  EXPECT_TRUE(p->lightweight);

  // Reading takes the token in although writing leaves it out. The absent analysis flag comes back
  // true, from the member's initializer.
  auto l = json::read_record<LocalParams>(R"({"workspaceId":1,"mediaFilePath":"m","authToken":"t"})");
  ASSERT_TRUE(l) << l.error();
  EXPECT_TRUE(l->run_analysis);
  EXPECT_EQ(l->auth_token, "t");

  auto s = json::read_record<ShotParams>(R"({"workspaceId":1})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->mode, Mode::Deep);
  s = json::read_record<ShotParams>(R"({"workspaceId":1,"analysisMode":"light"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->mode, Mode::Light);
}

TEST(JsonRead, ArrayFormIsPositional) {
  auto p = json::read_record<IndexParams>(R"([3,"a/b",true])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->workspace_id, 3);
  EXPECT_EQ(p->relative_path, "a/b");
  EXPECT_TRUE(p->lightweight);
  p = json::read_record<IndexParams>(R"([3,null])");  // trailing defaulted member may be left out
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->lightweight);

  // The array form nests: the outer array is the request, the next one the list, the innermost one
  // a highlight. The whole numbers 0 and 3 read into double members.
  auto t = json::read_record<TimelineRequest>(R"(["tl",[["p",0,3]]])");
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->highlights.size(), 1u);
  EXPECT_EQ(t->highlights[0].clip_path, "p");
  EXPECT_EQ(t->highlights[0].out_seconds, 3.0);
}

TEST(JsonRead, AliasesNumbersAndNesting) {
  // `probability` arrives in `confidence` through the alias, the unknown `id` is skipped, and 1
  // and 2 are accepted for doubles.
  auto w = json::read_record<Word>(R"({"text":"hi","start":1,"end":2,"probability":0.5,"id":9})");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->word, "hi");
  EXPECT_EQ(w->start, 1.0);
  EXPECT_EQ(w->end, 2.0);
  EXPECT_EQ(w->confidence, 0.5f);

  auto t = json::read_record<Transcript>(
      R"({"speakers":[],"segments":[{"start":0.25,"end":1e0,"text":"a","words":null,"speakerId":"S1"}],)"
      R"("processingTimeSec":18446744073709551615})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->processing_time_sec, std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].speaker_id, "S1");
  EXPECT_EQ(t->segments[0].end, 1.0);
  EXPECT_FALSE(t->segments[0].words);
  EXPECT_EQ(t->srt, "");

  auto c = json::read_record<Color>(R"({"r":255,"g":0,"b":0,"a":128})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->r, 255);

  // A repeated key in a map keeps the last value, unlike a repeated record field, which is a
  // fault.
  auto m = json::read_record<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at("b"), 3);

  // Each member of this record may be missing, so two keys are enough. The repeated `k` inside the
  // free value keeps its last value, even over one of another kind.
  auto f = json::read_record<Skips>(R"({"free":{"k":[1,2.5,"s"],"k":"last"},"extra":{"x":1}})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(json::to_string(f->free), R"({"k":"last"})");
  EXPECT_EQ(f->extra.at("x"), 1.0);
}

TEST(JsonRead, FaultsCarryTheReaderTextsAndPositions) {
  // Columns count from 1 and point at the last byte taken. `{"relativePath":"a"}` is 20 bytes long
  // and the missing field is noticed at its closing brace, column 20. A sequence or map of the
  // wrong kind is refused before its bracket is taken, hence column 15, the colon. Empty text has
  // taken nothing, so column 0.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"relativePath":"a"})", "missing field `workspaceId` at line 1 column 20"},
      {"{\n}", "missing field `workspaceId` at line 2 column 1"},
      {R"({"workspaceId":1,"workspaceId":2})", "duplicate field `workspaceId` at line 1 column 30"},
      {R"({"workspaceId":1,"workspaceId" :2})", "duplicate field `workspaceId` at line 1 column 31"},
      {R"({"workspaceId":1} x)", "trailing characters at line 1 column 19"},
      {R"({"workspaceId":1}{})", "trailing characters at line 1 column 18"},
      {R"({"workspaceId":"abc"})", "invalid type: string \"abc\", expected i32 at line 1 column 20"},
      {"{\n  \"workspaceId\": \"x\"\n}", "invalid type: string \"x\", expected i32 at line 2 column 20"},
      {R"({"workspaceId":null})", "invalid type: null, expected i32 at line 1 column 19"},
      {R"({"workspaceId":true})", "invalid type: boolean `true`, expected i32 at line 1 column 19"},
      {R"({"workspaceId":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 18"},
      {R"({"workspaceId":1e20})", "invalid type: floating point `1e20`, expected i32 at line 1 column 19"},
      {R"({"workspaceId":[1]})", "invalid type: sequence, expected i32 at line 1 column 15"},
      {R"({"workspaceId":{}})", "invalid type: map, expected i32 at line 1 column 15"},
      {R"({"workspaceId":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {R"({"workspaceId":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 26"},
      {R"({"workspaceId":1,"lightweight":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 35"},
      {R"({"workspaceId":1,"relativePath":5})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {"5", "invalid type: integer `5`, expected struct IndexParams at line 1 column 1"},
      {"null", "invalid type: null, expected struct IndexParams at line 1 column 4"},
      {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct IndexParams at line 1 column 6"},
      {"[3]", "invalid length 1, expected struct IndexParams with 3 elements at line 1 column 3"},
      {"[ ]", "invalid length 0, expected struct IndexParams with 3 elements at line 1 column 3"},
      {R"([3,null,false,1])", "trailing characters at line 1 column 15"},
      {R"([3,null,false,])", "trailing comma at line 1 column 15"},
      {R"(["3"])", "invalid type: string \"3\", expected i32 at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"workspaceId":1,})", "trailing comma at line 1 column 18"},
      {R"({"workspaceId" 1})", "expected `:` at line 1 column 16"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"workspaceId":1)", "EOF while parsing an object at line 1 column 16"},
      {R"({"workspaceId":1 "a":2})", "expected `,` or `}` at line 1 column 18"},
      {R"({"x":[1,,2],"workspaceId":3})", "expected value at line 1 column 9"},
      {R"({"x":{"a" 1},"workspaceId":3})", "expected `:` at line 1 column 11"},
      {R"({"x":tru,"workspaceId":3})", "expected ident at line 1 column 9"},
      {R"({"workspaceId":01})", "invalid number at line 1 column 17"},
      {R"({"workspaceId":-})", "invalid number at line 1 column 17"},
      {R"({"workspaceId":"a)", "EOF while parsing a string at line 1 column 17"},
      // Only the first fault in text order counts.
      {R"({"workspaceId":"x",)", "invalid type: string \"x\", expected i32 at line 1 column 18"},
      {R"({"lightweight":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
  };
  // The reader puts the struct's own name into some of these texts, so the table fits
  // `IndexParams` alone.
  for (const auto& c : cases) EXPECT_EQ(error_of<IndexParams>(c.text), c.error) << c.text;
}

TEST(JsonRead, FaultsOfOtherShapes) {
  EXPECT_EQ(error_of<ShotParams>(R"({"workspaceId":1,"analysisMode":"Light"})"),
            "unknown variant `Light`, expected `deep` or `light` at line 1 column 39");
  // The text reader answers a number in place of an enum with "expected value"; the same mistake
  // through `from_value` has its own wording, checked further down.
  EXPECT_EQ(error_of<ShotParams>(R"({"workspaceId":1,"analysisMode":5})"), "expected value at line 1 column 33");
  // An enum may also be written as an object with the spelling as its key and null as its value.
  // Anything but null there is refused as not being a unit.
  EXPECT_EQ(error_of<Mode>(R"({"light":null})"), "<ok>");
  EXPECT_EQ(error_of<Mode>(R"({"light":1})"), "invalid type: integer `1`, expected unit at line 1 column 10");
  EXPECT_EQ(error_of<Color>(R"({"r":256,"g":0,"b":0,"a":0})"),
            "invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(error_of<Color>(R"({"r":-1,"g":0,"b":0,"a":0})"),
            "invalid value: integer `-1`, expected u8 at line 1 column 7");
  EXPECT_EQ(error_of<Transcript>(R"({"processingTimeSec":-1,"segments":[],"speakers":[]})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 23");
  EXPECT_EQ(error_of<Transcript>(R"({"processingTimeSec":1.5,"segments":[],"speakers":[]})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 24");
  EXPECT_EQ(error_of<Transcript>(R"({"processingTimeSec":2,"segments":[]})"),
            "missing field `speakers` at line 1 column 37");
  EXPECT_EQ(error_of<Transcript>(R"({"processingTimeSec":2,"segments":{},"speakers":[]})"),
            "invalid type: map, expected a sequence at line 1 column 34");
  EXPECT_EQ(error_of<Transcript>(R"({"processingTimeSec":2,"segments":[{"start":0,"end":null}],"speakers":[]})"),
            "invalid type: null, expected f64 at line 1 column 56");
  // The second name is caught when its key has been read, at column 18, before its value is looked
  // at.
  EXPECT_EQ(error_of<Word>(R"({"word":"a","text":"b","start":1,"end":2})"),
            "duplicate field `word` at line 1 column 18");
  EXPECT_EQ(error_of<Word>(R"({"start":1,"end":2})"), "missing field `word` at line 1 column 19");
  EXPECT_EQ(error_of<Strict2>(R"({"a":1,"c":2})"), "unknown field `c`, expected `a` or `b` at line 1 column 10");
  EXPECT_EQ(error_of<Strict3>(R"({"d":1})"), "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 4");
  EXPECT_EQ(error_of<Single>("[1,2]"), "trailing characters at line 1 column 4");
  EXPECT_EQ(error_of<Single>("[]"), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
  // One above the unsigned 64-bit maximum no longer fits an integer, so it is read as floating
  // point and refused for its type, not for its range.
  EXPECT_EQ(error_of<uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(error_of<int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  // The lowest signed 64-bit value still fits, one step inside the case above.
  EXPECT_EQ(error_of<int64_t>("-9223372036854775808"), "<ok>");
  EXPECT_EQ(error_of<std::vector<int>>("[1,2"), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(error_of<std::vector<int>>("[1 2]"), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(error_of<std::string>("\"a\nb\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
}

// ---------------------------------------------------------------------------
// Free-form parsing

TEST(JsonParse, NumbersStringsAndLimits) {
  // Plain 5 is stored as unsigned and -5 as signed. Minus zero becomes a float, since an integer
  // would lose the sign. A number too small for a double, 1e-400, reads as 0.0, while 1e400 is a
  // fault in the next test.
  auto v = json::parse(R"([5,-5,5.0,-0,1e-400,"\u00e9\ud83d\ude00\/\n"])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE(std::signbit((*v)[3].get<double>()));
  EXPECT_EQ((*v)[4].get<double>(), 0.0);
  EXPECT_EQ((*v)[5].get<std::string>(), "é😀/\n");

  // The limit allows 127 open levels. The 128th bracket is the fault, so the column equals the
  // depth reached.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  EXPECT_TRUE(json::parse(deep));
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  auto r = json::parse(too_deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, SyntaxFaults) {
  // Pairs of rows tell text that stops too early from text that goes wrong: "1." is an end of
  // input, "1.x" an invalid number at the x. Likewise "nul" ends early, while "nulx" has a wrong
  // letter.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonParse, RepeatedKeysKeepLastUnlessStrict) {
  auto v = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["a"], 2);
  auto s = json::parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(s);
  // Column 10 is the closing quote of the second key, so strict parsing refuses the repeat before
  // reading its value.
  EXPECT_EQ(s.error(), "duplicate field `a` at line 1 column 10");
  // Repeats are judged within one object. The same key in a nested object or in neighbouring array
  // elements is accepted.
  EXPECT_TRUE(json::parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
}

// ---------------------------------------------------------------------------
// Reading records from parsed values

TEST(JsonFromValue, FaultsCarryNoPositionAndKeysComeInAscendingOrder) {
  // A parsed value holds sorted keys and no trace of where they stood in the text, so these faults
  // end without a line and column. Surplus array elements are also worded differently: "invalid
  // length 3, expected fewer elements in array" here, "trailing characters" in the text reader.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"highlights":[]})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"Name":"x","highlights":[]})", "missing field `name`"},
      {R"({"highlights":[{"clipPath":"p","inSeconds":"1","outSeconds":2}]})",
       "invalid type: string \"1\", expected f64"},
      {R"({"name":null,"highlights":[]})", "invalid type: null, expected a string"},
      {R"({"name":"n","highlights":{}})", "invalid type: map, expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct TimelineRequest"},
      {R"(["n"])", "invalid length 1, expected struct TimelineRequest with 2 elements"},
      {R"([])", "invalid length 0, expected struct TimelineRequest with 2 elements"},
      {R"(["n",[],0])", "invalid length 3, expected fewer elements in array"},
      {R"(["n",[["p",0]]])", "invalid length 2, expected struct Highlight with 3 elements"},
      {R"({"name":"n","highlights":[["p",0,1,2]]})", "invalid length 4, expected fewer elements in array"},
      {R"(["n",[["p",1,2.5]]])", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error_of<TimelineRequest>(c.text), c.error) << c.text;

  EXPECT_EQ(value_error_of<uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_error_of<int32_t>("2.5"), "invalid type: floating point `2.5`, expected i32");
  EXPECT_EQ(value_error_of<Mode>("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error_of<Mode>(R"("Light")"), "unknown variant `Light`, expected `deep` or `light`");
  // The map form of an enum must name one variant; two keys are refused even though both are
  // known.
  EXPECT_EQ(value_error_of<Mode>(R"({"deep":null,"light":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error_of<Word>(R"({"text":"a","word":"b","start":1,"end":2})"), "duplicate field `word`");
}

TEST(JsonFromValue, ReadsValuesFromAnyNumberKind) {
  json::Value v = json::Value::object();
  v["name"] = "tl";
  // Values built in code hold signed integers, where parsed text such as 1 is stored as unsigned.
  // Double members must accept both kinds.
  v["highlights"] =
      json::Value::array({json::Value::object({{"clipPath", "a"}, {"inSeconds", 1}, {"outSeconds", -2}})});
  auto r = json::from_value<TimelineRequest>(v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->highlights[0].in_seconds, 1.0);
  EXPECT_EQ(r->highlights[0].out_seconds, -2.0);

  auto i = json::from_value<int32_t>(json::Value(int64_t{7}));
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, 7);
  // Two layers: the outer result says the conversion worked, and the optional inside it is empty
  // because the value is null.
  auto o = json::from_value<std::optional<std::string>>(json::Value());
  ASSERT_TRUE(o);
  EXPECT_FALSE(*o);
}

TEST(JsonRoundTrip, RecordsReadBackAsWritten) {
  Transcript t;
  t.processing_time_sec = 3;
  Segment seg;
  seg.speaker_id = "SPEAKER_00";
  // Both times are whole milliseconds, so the rounding codec changes nothing and an exact round
  // trip is possible.
  seg.start = 0.5;
  seg.end = 1.25;
  seg.text = "\"quoted\"\n中文";
  seg.words = std::vector<Word>{{"w", 0.5, 1.25, 0.9f}};
  t.segments = {seg};
  t.speakers = {Color{0, 128, 255, 1}};
  t.srt = "1\n00:00:00,500 --> 00:00:01,250\n";
  const std::string text = json::write_record(t);
  auto back = json::read_record<Transcript>(text);
  ASSERT_TRUE(back) << back.error();
  // The records have no comparison operator, so both sides are compared as text. The direct check
  // on `confidence` adds that 0.9 reads back to the same float.
  EXPECT_EQ(json::write_record(*back), text);
  EXPECT_EQ(back->segments[0].words->at(0).confidence, 0.9f);
}

}  // namespace
