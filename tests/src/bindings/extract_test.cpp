/*
 * Checks how a command argument is taken out of a payload: which payloads yield a value, and the
 * exact error text of those that do not. One helper parses the JSON text and a second wraps
 * payload, command and key into the item that the extraction reads, so a test states just its
 * inputs. Required integers run as a parameterised suite; optional, bytes, nameless and record
 * arguments have tests of their own. An error is the prefix "invalid args `key` for command
 * `command`: " plus a reason, and it is compared in full, so rewording a message breaks these
 * tests.
 */
#include "bindings/extract.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brelvo::bindings {
namespace {

// The parser throws on malformed text, so a slip in a test's literal shows up as an exception and
// not as an extraction error.
Payload payload_of(const char* text) { return Payload{nlohmann::json::parse(text)}; }

// The item keeps the payload's address. Callers may still pass a temporary, because it lives until
// the end of the full expression that makes the call, and the value types asked for here own their
// data.
template <class T>
Result<T> extract(const Payload& payload, std::string_view command, std::string_view key) {
  return extract_argument<T>(CommandArgumentItem{command, key, &payload});
}

struct Int32Case {
  // Also becomes the test's name, so it must be unique in the suite and hold just letters, digits
  // and blanks.
  const char* label;
  const char* payload;
  const char* reason;  // after "invalid args `workspaceId` for command `delete_workspace`: "
};

// GoogleTest finds this by argument-dependent lookup; without it a parameter would be printed as
// raw bytes.
void PrintTo(const Int32Case& c, std::ostream* os) { *os << c.label; }

class RequiredInt32 : public ::testing::TestWithParam<Int32Case> {};

TEST_P(RequiredInt32, FailsWithTheWrappedReason) {
  const Int32Case& c = GetParam();
  auto r = extract<int32_t>(payload_of(c.payload), "delete_workspace", "workspaceId");
  ASSERT_FALSE(r.ok()) << c.label;
  // The prefix becomes a std::string first because a literal and a const char pointer cannot be
  // added.
  EXPECT_EQ(r.error(), std::string("invalid args `workspaceId` for command `delete_workspace`: ") + c.reason);
}

// Absence, kind and range are told apart. A null member counts as present for a required argument
// and fails on its type, while an array or string payload is reported as a missing key. 2147483648
// is one above the largest i32, so it is an invalid value, whereas 1.5 is an invalid type.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredInt32,
    ::testing::Values(
        Int32Case{"missing key", R"({})", "command delete_workspace missing required key workspaceId"},
        Int32Case{"other keys only", R"({"workspace_id": 1})",
                  "command delete_workspace missing required key workspaceId"},
        Int32Case{"null", R"({"workspaceId": null})", "invalid type: null, expected i32"},
        Int32Case{"string of digits", R"({"workspaceId": "1"})", "invalid type: string \"1\", expected i32"},
        Int32Case{"above the range", R"({"workspaceId": 2147483648})",
                  "invalid value: integer `2147483648`, expected i32"},
        Int32Case{"fraction", R"({"workspaceId": 1.5})", "invalid type: floating point `1.5`, expected i32"},
        Int32Case{"boolean", R"({"workspaceId": true})", "invalid type: boolean `true`, expected i32"},
        Int32Case{"array payload", R"([1])", "command delete_workspace missing required key workspaceId"},
        Int32Case{"string payload", R"("workspaceId")", "command delete_workspace missing required key workspaceId"}),
    [](const auto& info) {
      // Parameterised test names may not contain blanks: "missing key" becomes "missing_key".
      std::string name = info.param.label;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST(ExtractArgument, ReadsInRangeValuesAndIgnoresOtherMembers) {
  // The lowest i32 must still be accepted; with the rejected 2147483648 above, this pins both ends
  // of the range.
  auto r =
      extract<int32_t>(payload_of(R"({"workspaceId": -2147483648, "extra": "x"})"), "delete_workspace", "workspaceId");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, INT32_MIN);
}

TEST(ExtractArgument, NegativeNumberForUnsignedFails) {
  // -1 must be refused, not wrapped round to 4294967295.
  auto r = extract<uint32_t>(payload_of(R"({"limit": -1})"), "search_subtitle_segments_by_embedding", "limit");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `limit` for command `search_subtitle_segments_by_embedding`: "
            "invalid value: integer `-1`, expected u32");
}

TEST(ExtractArgument, OptionalIsAbsentWhenLeftOutNullOrPayloadIsNotAnObject) {
  for (const char* text : {R"({})", R"({"relativePath": null})", R"([])", R"(null)"}) {
    // Two layers are checked: the extraction succeeds, and the optional inside the result is
    // empty. The same `[]` shape that gives a required argument a missing key is plain absence
    // here.
    auto r = extract<std::optional<std::string>>(payload_of(text), "enqueue_workspace_index_task", "relativePath");
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << text;
  }
  auto given = extract<std::optional<std::string>>(payload_of(R"({"relativePath": "a/b.mp4"})"),
                                                   "enqueue_workspace_index_task", "relativePath");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->value_or(""), "a/b.mp4");
}

TEST(ExtractArgument, OptionalOfTheWrongFormStillFails) {
  // Being optional excuses absence and null, not a wrong type: 5 is present, so it is decoded as a
  // string and fails.
  auto r = extract<std::optional<std::string>>(payload_of(R"({"relativePath": 5})"), "enqueue_workspace_index_task",
                                               "relativePath");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `relativePath` for command `enqueue_workspace_index_task`: "
            "invalid type: integer `5`, expected a string");
}

// A bytes payload has no keys to look up, and that is an error even for an optional argument,
// unlike a JSON payload that is not an object. Both forms must give the same text.
TEST(ExtractArgument, BytesPayloadFailsRequiredAndOptionalAlike) {
  Payload bytes{RawBytes{1, 2, 3}};
  const std::string want =
      "invalid args `shortcut` for command `update_quick_pane_shortcut`: command update_quick_pane_shortcut "
      "expected a value for key shortcut but the IPC call used a bytes payload";
  auto optional = extract<std::optional<std::string>>(bytes, "update_quick_pane_shortcut", "shortcut");
  ASSERT_FALSE(optional.ok());
  EXPECT_EQ(optional.error(), want);
  auto required = extract<std::string>(bytes, "update_quick_pane_shortcut", "shortcut");
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error(), want);
}

TEST(ExtractArgument, RequiredArgumentWithoutAName) {
  // A required argument with no name has a reason of its own, distinct from that of a missing key.
  auto r = extract<std::string>(payload_of(R"({"": "x"})"), "greet", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `` for command `greet`: command greet has an argument with no name with a "
            "non-optional value");
}

struct ShotsRequest {
  std::string media_file_path;
  std::vector<int32_t> shots;
};
// Ties each member to its JSON name; decoding the record and the name in a missing field error
// both rest on this list.
BRELVO_JSON_RECORD(ShotsRequest, json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::shots>("shots"));

TEST(ExtractArgument, RecordsDecodeFromTheirCamelCaseForm) {
  // The members arrive in the reverse of the mapping's order, so they have to be matched by name.
  auto ok = extract<ShotsRequest>(payload_of(R"({"request": {"shots": [3, 4], "mediaFilePath": "a.mp4"}})"),
                                  "export_shots", "request");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->media_file_path, "a.mp4");
  EXPECT_EQ(ok->shots, (std::vector<int32_t>{3, 4}));

  // The empty list is acceptable; what fails is the absent member, named by its JSON form and not
  // its C++ one.
  auto missing = extract<ShotsRequest>(payload_of(R"({"request": {"shots": []}})"), "export_shots", "request");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "invalid args `request` for command `export_shots`: missing field `mediaFilePath`");

  // The reason gives the offending element and the wanted type, but neither `shots` nor the index.
  auto mistyped = extract<ShotsRequest>(payload_of(R"({"request": {"mediaFilePath": "a", "shots": ["1"]}})"),
                                        "export_shots", "request");
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error(),
            "invalid args `request` for command `export_shots`: invalid type: string \"1\", expected i32");
}

}  // namespace
}  // namespace brelvo::bindings
