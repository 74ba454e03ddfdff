// Every record of the command boundary takes its form in the command
// descriptions (and so in the front end's generated types) from its JSON
// mapping, its one field list: the same members under the same names in the
// same order, each that reading may find absent and that writing may leave
// out marked so, and the documentation its mapping gives.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "commands/ai_correction/ai_correction_commands.hpp"
#include "commands/ai_review/ai_review_commands.hpp"
#include "commands/ai_settings/ai_settings_commands.hpp"
#include "commands/av_player/av_player_commands.hpp"
#include "commands/davinci/davinci_commands.hpp"
#include "commands/env/env_commands.hpp"
#include "commands/export/media_commands.hpp"
#include "commands/export/timeline_commands.hpp"
#include "commands/local_model/local_model_commands.hpp"
#include "commands/preferences/preferences_commands.hpp"
#include "commands/search/search_commands.hpp"
#include "commands/speaker_profiles/speaker_profile_commands.hpp"
#include "commands/task_queue/enqueue_commands.hpp"
#include "commands/transcription/transcription_types.hpp"
#include "commands/workspace/view_types.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "commands/workspace_speakers/workspace_speakers_commands.hpp"
#include "commands/zebone/zebone_commands.hpp"
#include "type_notation.hpp"
#include "types/named_types.hpp"

namespace brelvo::types::record_fields {
namespace {

using testing::notation;

// Registers the type if needed, then hands out its description. The reference points into the
// collection, so `c` has to stay alive while it is used.
const RecordType& record_of(NamedTypeCollection& c, const NamedTypeInfo& info) {
  reference_named_type(c, info);
  auto found = c.find(info.identity);
  EXPECT_NE(found.entry, nullptr) << info.identity.name;
  return std::get<RecordType>(found.entry->description.form);
}

// Seconds written as whole milliseconds: the form the descriptions give is
// the one its codec names.
struct MillisCodec : json::Codec<double> {
  using Described = std::int64_t;
  // The cast cuts off towards zero: 1.5 is written as 1500, and 0.0019 gives 1.9 and is written as
  // 1.
  static void write(json::Writer& w, const double& seconds) {
    json::Codec<std::int64_t>::write(w, static_cast<std::int64_t>(seconds * 1000.0));
  }
};

// One member for each combination of mapping options that affects whether a field may be left out,
// how it is typed or how it is documented.
struct Shapes {
  std::string plain;
  std::optional<std::string> optional_null;
  std::optional<std::string> optional_skipped;
  std::vector<std::string> defaulted;
  std::vector<std::string> skipped_when_empty;
  std::string read_only;
  std::optional<std::string> secret;
  std::string required_secret;
  double at = 0.0;
  std::int32_t documented = 0;
};
// The options act on different sides. skip_if_none and skip_if_empty leave a field out of the
// written JSON when it holds nothing, skip_write leaves it out regardless of its value, and
// or_default lets reading go on without it. The order of this list is the order of the described
// fields and of the written JSON, and both tests below depend on it.
BRELVO_JSON_RECORD(Shapes, json::field<&Self::plain>("plain"), json::field<&Self::optional_null>("optionalNull"),
                   json::field<&Self::optional_skipped>("optionalSkipped").skip_if_none(),
                   json::field<&Self::defaulted>("defaulted").or_default(),
                   json::field<&Self::skipped_when_empty>("skippedWhenEmpty").skip_if_empty().or_default(),
                   json::field<&Self::read_only>("readOnly").or_default().skip_write(),
                   json::field<&Self::secret>("secret").skip_write(),
                   json::field<&Self::required_secret>("requiredSecret").skip_write(),
                   json::field<&Self::at, MillisCodec>("atMs"),
                   json::field<&Self::documented>("documented").doc("First line.\nSecond line."));
// No describer is written by hand: the generic one derives the description from the mapping above,
// which is the behaviour under test.
BRELVO_NAMED_TYPE(Shapes, types::describe_record<Shapes>);

struct FieldCase {
  const char* name;
  const char* type;
  // Whether the described field is marked as one that can be missing, which is separate from its
  // type being optional.
  bool may_be_omitted;
};

TEST(RecordFields, EachShapeOfMemberTakesItsFormFromTheMapping) {
  NamedTypeCollection c;
  const RecordType& record = record_of(c, named_type_info<Shapes>());
  // The less obvious rows: optionalNull is not omittable, because an empty optional is written as
  // null and the key stays. secret and requiredSecret are both left out of writing, yet only the
  // optional one is omittable, since reading still demands the other. readOnly is omittable
  // through its default. atMs is i64 although the member is a double, because the codec names the
  // described type.
  const FieldCase want[] = {
      {"plain", "string", false},
      {"optionalNull", "optional<string>", false},
      {"optionalSkipped", "optional<string>", true},
      {"defaulted", "list<string>", true},
      {"skippedWhenEmpty", "list<string>", true},
      {"readOnly", "string", true},
      {"secret", "optional<string>", true},
      {"requiredSecret", "string", false},
      {"atMs", "i64", false},
      {"documented", "i32", false},
  };
  // Must hold before the loop, which indexes the described fields by position in this table.
  ASSERT_EQ(record.fields.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(record.fields[i].first, want[i].name);
    EXPECT_EQ(notation(*record.fields[i].second.type), want[i].type) << want[i].name;
    EXPECT_EQ(record.fields[i].second.may_be_omitted, want[i].may_be_omitted) << want[i].name;
  }
  // The last field has a two-line text and the first has none, so this covers both a documented
  // and an undocumented field.
  EXPECT_EQ(record.fields.back().second.documentation, documentation_text("First line.\nSecond line."));
  EXPECT_TRUE(record.fields.front().second.documentation.empty());
}

// The mapping's reading and writing do not change with the documentation.
TEST(RecordFields, TheDocumentationLeavesTheJsonAlone) {
  // Of the ten members five are written. optionalSkipped and skippedWhenEmpty drop out because
  // they are empty, and readOnly, secret and requiredSecret because of skip_write. defaulted stays
  // as `[]`, as its default concerns reading alone, and 1.5 seconds become 1500.
  Shapes s;
  s.documented = 7;
  s.at = 1.5;
  EXPECT_EQ(json::write_record(s),
            R"({"plain":"","optionalNull":null,"defaulted":[],"atMs":1500,"documented":7})");
}

// Compares the described form of one record with its JSON mapping, field by field and in order.
// Names and the omittable mark are checked; the types of the fields are not.
template <class T>
void expect_fields_of_mapping(NamedTypeCollection& c) {
  // The null pointer just selects the overload for T, so no record object has to be made.
  const json::RecordInfo& mapping = brelvo_json_record(static_cast<const T*>(nullptr));
  const RecordType& record = record_of(c, named_type_info<T>());
  // Guards the indexing below. A failed ASSERT returns from this function alone, so the records
  // after this one are still checked. The mapping's name goes into the message because the source
  // line is the same for each T.
  ASSERT_EQ(record.fields.size(), mapping.fields.size()) << mapping.name;
  for (std::size_t i = 0; i < mapping.fields.size(); ++i) {
    const json::FieldInfo& f = mapping.fields[i];
    EXPECT_EQ(record.fields[i].first, f.name) << mapping.name;
    // Worked out from the raw flags, apart from the description being tested. A default or
    // skipping when empty is enough by itself. A field that is not written counts only if it is
    // optional as well: with kFieldSkipWrite set and kFieldOptional clear the result is false,
    // since a reader must still be given the value.
    const bool omitted = (f.flags & (json::kFieldDefault | json::kFieldSkipIfEmpty)) != 0 ||
                         ((f.flags & json::kFieldSkipWrite) != 0 && (f.flags & json::kFieldOptional) != 0);
    EXPECT_EQ(record.fields[i].second.may_be_omitted, omitted) << mapping.name << "." << f.name;
  }
}

// The fold runs the check for the types from left to right on one shared collection. A record that
// an earlier one already brought in through a field is therefore found there and has to match its
// mapping all the same.
template <class... T>
void expect_every_mapping(NamedTypeCollection& c) {
  (expect_fields_of_mapping<T>(c), ...);
}

TEST(RecordFields, EveryRecordOfTheCommandsHasTheMembersOfItsMapping) {
  // The list below is kept by hand, so a new record of the command boundary has to be added to it
  // to be covered. Each type needs both a JSON mapping and a named type registration, because the
  // check asks for the two by type.
  NamedTypeCollection c;
  expect_every_mapping<
    ::brelvo::commands::ai_correction::CorrectionReviewRow,
    ::brelvo::commands::ai_correction::CorrectionReview,
    ::brelvo::ai_identify_duplicates::AiDuplicateSegmentInput,
    ::brelvo::ai_identify_duplicates::IdentifyDuplicateSegmentsRequest,
    ::brelvo::ai_identify_duplicates::AiDuplicateTextRange,
    ::brelvo::ai_identify_duplicates::IdentifyDuplicateSegmentsResult,
    ::brelvo::ai_settings::LlmEndpointSettings,
    ::brelvo::ai_settings::LlmEndpointSettingsInput,
    ::brelvo::ai_settings::LlmEndpointCheck,
    ::brelvo::commands::av_player::AvPlayerState,
    ::brelvo::commands::av_player::VideoMarginRatio,
    ::brelvo::commands::av_player::AvPlayerRange,
    ::brelvo::server::DavinciSubtitle,
    ::brelvo::server::DavinciClip,
    ::brelvo::server::DavinciTimelineHighlight,
    ::brelvo::server::DavinciCreateTimelineRequest,
    ::brelvo::server::DavinciInsertClipsRequest,
    ::brelvo::server::SocketSendResult,
    ::brelvo::davinci_plugin::DavinciPluginInstallation,
    ::brelvo::app_env::AppEnvSnapshot,
    ::brelvo::export_media::ExportMediaResult,
    ::brelvo::export_media::ExportVideoFrameRequest,
    ::brelvo::export_media::ExportShotsResult,
    ::brelvo::export_timeline::ExportTimelineRequest,
    ::brelvo::export_timeline::ExportTimelineResult,
    ::brelvo::transcription::RequiredModelStatus,
    ::brelvo::model_files::AddedModelFile,
    ::brelvo::model_files::LocalSpeechModel,
    ::brelvo::types::AppPreferences,
    ::brelvo::commands::search::WorkspaceSubtitleSearchRequest,
    ::brelvo::commands::search::WorkspaceSubtitleSearchAudioEvent,
    ::brelvo::commands::search::WorkspaceSubtitleSearchResult,
    ::brelvo::commands::search::WorkspaceSubtitleSearchResponse,
    ::brelvo::commands::search::WorkspaceSubtitleSearchSpeakerFacet,
    ::brelvo::commands::search::WorkspaceSubtitleSearchValueFacet,
    ::brelvo::commands::search::WorkspaceSubtitleSearchFacets,
    ::brelvo::speakers::RegisteredSpeakerProfile,
    ::brelvo::remote_transcribe::RemoteTranscriptionOptions,
    ::brelvo::export_media::ExportSegmentInput,
    ::brelvo::export_media::ExportMediaRequest,
    ::brelvo::export_media::ExportShotInput,
    ::brelvo::export_media::ExportShotsRequest,
    ::brelvo::models::transcript_marks::TranscriptTextRangeInput,
    ::brelvo::models::transcript_marks::TranscriptTextRangeRecord,
    ::brelvo::models::transcript_marks::TranscriptTimelineRegionTime,
    ::brelvo::models::transcripts::StoredSpeakerRecord,
    ::brelvo::models::transcripts::StoredTranscriptWord,
    ::brelvo::models::transcripts::StoredTranscriptSegment,
    ::brelvo::models::transcripts::StoredTranscriptRecord,
    ::brelvo::models::transcripts::SpeakerRecognitionContext,
    ::brelvo::models::transcripts::SubtitleSemanticSearchResult,
    ::brelvo::models::transcripts::SmartRemoveTranscriptWordsResult,
    ::brelvo::transcription::SubtitleTextEmbedding,
    ::brelvo::transcription::SubtitleVectorizationResult,
    ::brelvo::indexing::IndexedMediaAsset,
    ::brelvo::indexing::IndexStepNote,
    ::brelvo::indexing::IndexedMediaFile,
    ::brelvo::indexing::IndexingFailure,
    ::brelvo::indexing::BatchIndexResult,
    ::brelvo::commands::workspace::WaveformPeaksPayload,
    ::brelvo::commands::workspace::WorkspaceSoundEvent,
    ::brelvo::commands::workspace::WorkspaceEmotionClip,
    ::brelvo::commands::workspace::WorkspaceCategoryVideo,
    ::brelvo::commands::workspace::WorkspaceVideoShot,
    ::brelvo::commands::workspace::WorkspaceVideoHighlight,
    ::brelvo::commands::workspace::WorkspaceHighlightFile,
    ::brelvo::models::workspace::WorkspaceRecord,
    ::brelvo::file_tree::WorkspaceTreeNode,
    ::brelvo::file_tree::WorkspaceTreeSnapshot,
    ::brelvo::file_tree::WorkspaceTreeSearchResult,
    ::brelvo::commands::workspace::CreateWorkspaceResult,
    ::brelvo::models::speakers::WorkspaceSpeakerRecord,
    ::brelvo::models::face_embeddings::WorkspaceFaceClusterRecord,
    ::brelvo::commands::zebone::ZeboneHotwordSyncResult>(c);
}

}  // namespace
}  // namespace brelvo::types::record_fields
