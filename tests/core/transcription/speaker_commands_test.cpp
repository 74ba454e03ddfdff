// The workspace speaker commands through brelvo-invoke on a stored
// transcript: the rows of `speakers` and the speaker ids of the segments
// change as each command says.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/transcripts/persistence.hpp"
#include "core/transcripts/store_fixture.hpp"
#include "models/speakers/speakers.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace {
namespace tt = brelvo::transcripts_test;

// Changes go through `call`, which sends one command line to brelvo-invoke, while the checks read
// the `content` database directly, so both the answer and the stored rows are tested. `media` must
// be set, by `store_transcript` or by the test itself, before `media_arg` is used.
class SpeakerCommands : public tt::StoreTest {
 protected:
  // Ten segments with the speakers A A B A B A A B A A.
  void store_transcript() {
    media = add_media("talk.wav");
    std::vector<brelvo::transcript::Segment> segments;
    const char* who = "AABABAABAA";
    for (int i = 0; i < 10; ++i) {
      // Segment i runs from i to i + 0.9 seconds and takes the i-th letter as its speaker. The
      // one-letter names are what lets `segment_speakers` show the transcript as a string with one
      // character per segment.
      segments.push_back(tt::segment(i, i + 0.9, fmt::format("line {}", i), std::string(1, who[i])));
    }
    auto s = brelvo::transcripts::persist_transcript(*content, *vectors, workspace_id, checked(media),
                                                                 tt::transcript_of(segments), std::nullopt);
    // A failed ASSERT leaves this helper only, not the test that called it, and it needs a
    // function returning void.
    ASSERT_TRUE(s) << s.error();
  }
  // Joins the speaker names in segment order, so the character at position i belongs to segment i:
  // "AA-ADAABAA" says that segment 2 has no speaker. The left join keeps segments without a
  // speaker, shown as "-". A name longer than one letter would shift the positions after it.
  std::string segment_speakers() {
    std::string out;
    for (const auto& name :
         content_column("SELECT COALESCE(sp.display_name, '-') FROM transcript_segments ts LEFT JOIN speakers sp ON "
                        "sp.id = ts.speaker_id ORDER BY ts.segment_index")) {
      out += name;
    }
    return out;
  }
  // Looks the id up by index alone, with no filter on the media file, so it relies on the test
  // having stored a single transcript.
  std::string segment_id(int index) {
    return content_scalar(fmt::format("SELECT id FROM transcript_segments WHERE segment_index = {}", index));
  }
  // `args` is the inside of a JSON object and goes after `workspaceId` and a comma, so it must
  // hold at least one member. The answer is the last line printed, or an empty string when there
  // is none.
  std::string call(const std::string& cmd, const std::string& args) {
    auto lines =
        invoke(fmt::format(R"({{"cmd":"{}","args":{{"workspaceId":{},{}}}}})", cmd, workspace_id, args) + "\n");
    return lines.empty() ? "" : lines.back();
  }
  std::string media_arg() { return fmt::format(R"("mediaFilePath":"{}")", media.string()); }
  std::filesystem::path media;
};

TEST_F(SpeakerCommands, CreateRenameDeleteAndList) {
  // Built by hand because `call` puts a comma after the workspace id, which would be invalid JSON
  // with no further argument.
  EXPECT_EQ(
      invoke(fmt::format(R"({{"cmd":"list_workspace_speakers","args":{{"workspaceId":{}}}}})", workspace_id) + "\n")
          .back(),
      R"({"ok":[]})");
  // The name ends in a full-width space (U+3000), so trimming has to cover more than ASCII blanks.
  auto anna = tt::ok_value<brelvo::models::speakers::WorkspaceSpeakerRecord>(
      call("create_workspace_speaker", R"("displayName":"  Anna　")"));
  EXPECT_EQ(anna.display_name, "Anna");
  EXPECT_EQ(anna.segment_count, 0);
  EXPECT_EQ(call("create_workspace_speaker", R"("displayName":"Anna")"), R"({"error":"Speaker name already exists"})");
  EXPECT_EQ(call("create_workspace_speaker", R"("displayName":"   ")"), R"({"error":"Speaker name cannot be empty"})");
  // Names differ by case: "anna" is accepted beside "Anna", which makes two rows.
  auto lower = tt::ok_value<brelvo::models::speakers::WorkspaceSpeakerRecord>(
      call("create_workspace_speaker", R"("displayName":"anna")"));
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM speakers"), "2");

  // The duplicate check applies to a rename as well, here against the other speaker's name.
  EXPECT_EQ(call("rename_workspace_speaker", fmt::format(R"("speakerId":{},"nextName":"Anna")", lower.id)),
            R"({"error":"Speaker name already exists"})");
  auto bea = tt::ok_value<brelvo::models::speakers::WorkspaceSpeakerRecord>(
      call("rename_workspace_speaker", fmt::format(R"("speakerId":{},"nextName":" Bea ")", lower.id)));
  EXPECT_EQ(bea.display_name, "Bea");
  EXPECT_EQ(content_scalar(fmt::format("SELECT display_name FROM speakers WHERE id = {}", lower.id)), "Bea");
  EXPECT_EQ(call("rename_workspace_speaker", R"("speakerId":999,"nextName":"Cy")"),
            R"({"error":"Speaker 999 was not found"})");

  EXPECT_EQ(call("delete_workspace_speaker", fmt::format(R"("speakerId":{})", anna.id)), R"({"ok":null})");
  // Deleting is not idempotent: the second call with the same id reports the speaker as missing.
  EXPECT_EQ(call("delete_workspace_speaker", fmt::format(R"("speakerId":{})", anna.id)),
            fmt::format(R"({{"error":"Speaker {} was not found"}})", anna.id));
  EXPECT_EQ(content_scalar("SELECT GROUP_CONCAT(display_name) FROM speakers"), "Bea");
}

TEST_F(SpeakerCommands, AssignOneSegmentAndClearIt) {
  store_transcript();
  auto record = tt::ok_value<brelvo::models::transcripts::StoredTranscriptRecord>(
      call("assign_transcript_segment_speaker",
           media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":" D ")", segment_id(2))));
  EXPECT_EQ(record.segments.at(2).speaker_name, std::optional<std::string>("D"));
  EXPECT_EQ(segment_speakers(), "AADABAABAA");
  // A second call with the same name reuses the speaker.
  call("assign_transcript_segment_speaker",
       media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"D")", segment_id(4)));
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM speakers WHERE display_name = 'D'"), "1");
  // Blank clears and makes no speaker.
  call("assign_transcript_segment_speaker",
       media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"  ")", segment_id(2)));
  EXPECT_EQ(segment_speakers(), "AA-ADAABAA");
  // A failed assignment must not create the speaker it names, which the count of "Eve" checks
  // next.
  EXPECT_EQ(call("assign_transcript_segment_speaker", media_arg() + R"(,"segmentId":99999,"speakerName":"Eve")"),
            R"({"error":"Transcript segment 99999 was not found for this media file"})");
  EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM speakers WHERE display_name = 'Eve'"), "0");
}

// An edit that removes the segment right after the assignment has made the
// speaker for its new name (a trigger on the new row stands in for it): the
// assignment fails and leaves no unused speaker behind.
TEST_F(SpeakerCommands, AnAssignmentWhoseSegmentVanishesLeavesNoSpeakerBehind) {
  store_transcript();
  const std::string last = segment_id(9);
  // The trigger fires inside the insert of the speaker row, after the command has had its chance
  // to find the segment and before it can finish assigning it. Naming 'Late' in the condition
  // keeps other new speakers from setting it off.
  content_exec(
      "CREATE TRIGGER segment_vanishes AFTER INSERT ON speakers WHEN NEW.display_name = 'Late' BEGIN "
      "DELETE FROM transcript_segments WHERE id = " +
      last + "; END");
  // Both commands use the same segment, so the second one tests the same case only if the first
  // one's failure also took back the trigger's delete.
  for (const char* cmd : {"assign_transcript_segment_speaker", "assign_transcript_speaker_from_segment"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(call(cmd, media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"Late")", last)),
              fmt::format(R"({{"error":"Transcript segment {} was not found for this media file"}})", last));
    EXPECT_EQ(content_scalar("SELECT COUNT(*) FROM speakers WHERE display_name = 'Late'"), "0");
  }
  content_exec("DROP TRIGGER segment_vanishes");
  // All ten letters are back, the last segment included: the failure undid the delete along with
  // the new speaker.
  EXPECT_EQ(segment_speakers(), "AABABAABAA");
}

// An undo gives a speaker back as a recognition run had set it, so the next
// run may label that segment again; a person's choice is kept from runs.
TEST_F(SpeakerCommands, AnAssignmentSaysWhetherAPersonChoseIt) {
  store_transcript();
  // A missing or null `setByHand` counts as true. A blank name clears the speaker, and then the
  // flag is stored as false even when true was sent, since no choice remains.
  const struct {
    const char* extra;
    const char* name;
    bool by_hand;
  } cases[] = {
      {"", "D", true},
      {R"(,"setByHand":null)", "D", true},
      {R"(,"setByHand":true)", "D", true},
      {R"(,"setByHand":false)", "D", false},
      {R"(,"setByHand":true)", " ", false},
  };
  // The rows run in order on segment 2 without a reset, so the `false` row also shows that an
  // earlier 1 is overwritten.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + " " + c.name);
    auto record = tt::ok_value<brelvo::models::transcripts::StoredTranscriptRecord>(
        call("assign_transcript_segment_speaker",
             media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"{}"{})", segment_id(2), c.name, c.extra)));
    EXPECT_EQ(record.segments.at(2).speaker_set_by_hand, c.by_hand);
    EXPECT_EQ(content_scalar(fmt::format("SELECT speaker_set_by_hand FROM transcript_segments WHERE id = {}",
                                         segment_id(2))),
              c.by_hand ? "1" : "0");
  }
}

TEST_F(SpeakerCommands, AssignFromSegmentCarriesForward) {
  store_transcript();
  auto record = tt::ok_value<brelvo::models::transcripts::StoredTranscriptRecord>(
      call("assign_transcript_speaker_from_segment",
           media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"C")", segment_id(3))));
  // Segment 3 was A, so it and the later A segments (5, 6, 8, 9) become C. The A segments before
  // it and the B segments keep their speakers.
  EXPECT_EQ(segment_speakers(), "AABCBCCBCC");
  EXPECT_EQ(record.segments.at(9).speaker_name, std::optional<std::string>("C"));

  // Segments without a speaker: the chosen one and later ones without.
  content_exec("UPDATE transcript_segments SET speaker_id = NULL WHERE segment_index IN (4, 5, 6, 8)");
  call("assign_transcript_speaker_from_segment",
       media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"D")", segment_id(5)));
  // Starting at segment 5, the empty segments 5, 6 and 8 get D. Segment 4 is empty too but comes
  // earlier, so it stays "-".
  EXPECT_EQ(segment_speakers(), "AABC-DDBDC");

  // Deleting a speaker leaves its segments without one.
  const std::string d = content_scalar("SELECT id FROM speakers WHERE display_name = 'D'");
  call("delete_workspace_speaker", fmt::format(R"("speakerId":{})", d));
  EXPECT_EQ(segment_speakers(), "AABC---B-C");
}

// A choice of a speaker that is gone is no choice: its segments are left
// without a speaker and free for the next recognition run, while the
// choices of every other speaker stay.
TEST_F(SpeakerCommands, DeletingASpeakerForgetsTheChoicesOfItOnly) {
  store_transcript();
  call("assign_transcript_segment_speaker",
       media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"D")", segment_id(2)));
  call("assign_transcript_segment_speaker",
       media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"D")", segment_id(4)));
  call("assign_transcript_segment_speaker",
       media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"E")", segment_id(6)));
  // From the eighth on, A's segments are A by the user's choice.
  call("assign_transcript_speaker_from_segment",
       media_arg() + fmt::format(R"(,"segmentId":{},"speakerName":"A")", segment_id(8)));
  ASSERT_EQ(segment_speakers(), "AADADAEBAA");
  // One digit per segment in the same order as `segment_speakers`, so the two strings can be
  // compared position by position.
  auto marks = [&] {
    std::string out;
    for (const auto& m : content_column("SELECT speaker_set_by_hand FROM transcript_segments ORDER BY segment_index")) {
      out += m;
    }
    return out;
  };
  // Segments 2, 4 and 6 were chosen singly, 8 and 9 by the carry-forward. Those two were A
  // already, so only the flag shows that the last call did something.
  ASSERT_EQ(marks(), "0010101011");
  auto id_of = [&](const char* name) {
    return content_scalar(fmt::format("SELECT id FROM speakers WHERE display_name = '{}'", name));
  };
  // The ids are looked up while the table is built, before the loop deletes any speaker.
  const struct {
    std::string speaker;
    std::string answer;
    const char* speakers;
    const char* marks;
  } cases[] = {
      {"999", R"({"error":"Speaker 999 was not found"})", "AADADAEBAA", "0010101011"},
      {id_of("D"), R"({"ok":null})", "AA-A-AEBAA", "0000001011"},
      {id_of("A"), R"({"ok":null})", "------EB--", "0000001000"},
  };
  // Each row starts from what the row before left. The unknown id changes nothing, deleting D
  // clears segments 2 and 4 with their flags, and deleting A clears 0, 1, 3, 5, 8 and 9, so E's
  // choice on segment 6 is the one flag left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speaker);
    EXPECT_EQ(call("delete_workspace_speaker", fmt::format(R"("speakerId":{})", c.speaker)), c.answer);
    EXPECT_EQ(segment_speakers(), c.speakers);
    EXPECT_EQ(marks(), c.marks);
  }
  // The page reads the same.
  auto record =
      tt::ok_value<brelvo::models::transcripts::StoredTranscriptRecord>(call("get_media_transcript", media_arg()));
  ASSERT_EQ(record.segments.size(), 10u);
  for (std::size_t i = 0; i < record.segments.size(); ++i) {
    EXPECT_EQ(record.segments[i].speaker_set_by_hand, i == 6) << i;
  }
}

TEST_F(SpeakerCommands, MissingTranscriptAndFaceClusters) {
  media = add_media("silent.wav");
  // The file is known but has no transcript, and the error names the transcript rather than the
  // segment.
  EXPECT_EQ(call("assign_transcript_segment_speaker", media_arg() + R"(,"segmentId":1,"speakerName":"A")"),
            R"({"error":"Transcript was not found for this media file"})");
  // The extra member is there because `call` needs a non-empty argument list.
  EXPECT_EQ(call("list_workspace_face_clusters", R"("unused":0)"), R"({"ok":[]})");
  // Neither the speaker nor the cluster exists, and the speaker is the one reported.
  EXPECT_EQ(call("assign_face_cluster_speaker", R"("videoId":1,"clusterId":0,"speakerId":42)"),
            R"({"error":"Speaker 42 was not found in this workspace"})");
  // With a null speaker there is none to look up, so the same request now gets as far as the
  // missing cluster. The check looks for a part of the answer, not the whole line.
  EXPECT_NE(call("assign_face_cluster_speaker", R"("videoId":1,"clusterId":0,"speakerId":null)")
                .find("face cluster 1:0 was not found"),
            std::string::npos);
}

}  // namespace
