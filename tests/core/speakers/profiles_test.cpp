/*
 * Exercises the on-disk store of registered speakers: one folder of voiceprints and one of audio
 * samples per model, with a JSON map from file stem to display name beside the voiceprints.
 * Listing, renaming and deleting look a speaker up by display name and then work on files named by
 * code, so the tests check both the returned values and what is left on disk. The last test covers
 * a separate plain folder, from which profiles are loaded and matched against an embedding.
 */
#include "core/speakers/profiles.hpp"

#include <gtest/gtest.h>

#include "core/speakers/embedder.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::speakers {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Writes the same layout that the functions under test read. The last folder level is the key of
// the default model, so calls with `std::nullopt` as the model reach it too.
struct Store {
  TempDir dir;
  fs::path voiceprints() const { return dir.path() / "speaker-voiceprints" / "wespeaker-resnet34-voxceleb"; }
  fs::path samples() const { return dir.path() / "speaker-samples" / "wespeaker-resnet34-voxceleb"; }
  // The default body is no real voiceprint; it is enough because listing, renaming and deleting go
  // by file names and the name map.
  void voiceprint(const std::string& code, const std::string& body = "{}") const {
    testkit::write_file(voiceprints() / (code + ".spkr"), body);
  }
  void names(const std::string& json) const { testkit::write_file(voiceprints() / "speaker-names.json", json); }
};

std::vector<std::string> names_of(const std::vector<RegisteredSpeakerProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name);
  return out;
}

TEST(SpeakerProfiles, SanitisedStems) {
  // Replacement works by character, not by byte: "ë" takes two bytes in UTF-8 but becomes one
  // underscore, and the space becomes the other.
  EXPECT_EQ(sanitize_speaker_file_stem("Zoë Li"), "Zo__Li");
  EXPECT_EQ(sanitize_speaker_file_stem("!!!"), "speaker");
  // Dots and slashes are replaced as well, and what they leave at the front is dropped. When
  // nothing is left, as with "!!!", the stem is "speaker".
  EXPECT_EQ(sanitize_speaker_file_stem("../../etc/passwd"), "etc_passwd");
  EXPECT_TRUE(is_speaker_code("speaker-18c2f-9a0b3"));
  // A code is "speaker-" and two groups of lower-case hex digits. The rejected ones lack a group,
  // contain a path separator or use capitals.
  for (const char* bad : {"speaker-1a2b", "speaker-../x-1", "../speaker-1-2", "speaker-1-2/x", "speaker-AB-1"}) {
    EXPECT_FALSE(is_speaker_code(bad)) << bad;
  }
}

TEST(SpeakerProfiles, ListingReadsOnlySpkrFilesAndTheNameMap) {
  Store s;
  // A store whose folders do not exist yet is an empty list, not an error.
  EXPECT_TRUE(list_registered_speaker_profiles(s.dir.path(), std::nullopt)->empty());
  s.voiceprint("speaker-1a-2b");
  s.voiceprint("Zed");
  // The extension must be exactly ".spkr", in lower case and at the end, so neither this file nor
  // the backup is listed.
  testkit::write_file(s.voiceprints() / "a.SPKR", "{}");
  testkit::write_file(s.voiceprints() / "a.spkr.bak", "{}");
  s.names(R"({"speaker-1a-2b": "Anna"})");
  testkit::write_file(s.samples() / "speaker-1a-2b.wav", "RIFF");
  auto list = list_registered_speaker_profiles(s.dir.path(), "wespeaker-resnet34-voxceleb");
  ASSERT_TRUE(list.ok()) << list.error();
  // "Zed" has no entry in the map and is listed under its file stem.
  EXPECT_EQ(names_of(*list), (std::vector<std::string>{"Anna", "Zed"}));
  EXPECT_EQ((*list)[0].sample_path, (s.samples() / "speaker-1a-2b.wav").string());
  EXPECT_FALSE((*list)[1].sample_path);
  EXPECT_EQ((*list)[0].speaker_model, "wespeaker-resnet34-voxceleb");
  // A model path names the same store as the bare name.
  EXPECT_EQ(names_of(*list_registered_speaker_profiles(s.dir.path(), "/models/wespeaker-resnet34-voxceleb.gguf")),
            names_of(*list));
}

TEST(SpeakerProfiles, RenameKeepsSamplesOfOtherSpeakers) {
  Store s;
  s.voiceprint("speaker-1a-2b");
  s.voiceprint("speaker-3c-4d");
  s.names(R"({"speaker-1a-2b": "Anna", "speaker-3c-4d": "Bob!"})");
  testkit::write_file(s.samples() / "Anna.wav", "anna");  // named by display name, as older stores did
  // This recording belongs to the other speaker. If the rename named Anna's sample after her new
  // name, it would overwrite this file; moving it to the speaker code avoids the clash.
  testkit::write_file(s.samples() / "Bob.wav", "bob");
  auto renamed = rename_registered_speaker(s.dir.path(), "Anna", "  Bob  ", std::nullopt);
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed->name, "Bob");
  EXPECT_EQ(renamed->sample_path, (s.samples() / "speaker-1a-2b.wav").string());
  EXPECT_EQ(testkit::read_file(s.samples() / "speaker-1a-2b.wav"), "anna");
  EXPECT_EQ(testkit::read_file(s.samples() / "Bob.wav"), "bob");
  // The new name is stored without its outer spaces, under the unchanged code.
  EXPECT_NE(testkit::read_file(s.voiceprints() / "speaker-names.json").find("\"speaker-1a-2b\": \"Bob\""),
            std::string::npos);
  // Spaces alone are empty once trimmed, so the rename is refused.
  auto empty = rename_registered_speaker(s.dir.path(), "Bob", "   ", std::nullopt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Speaker name cannot be empty");
}

TEST(SpeakerProfiles, DeleteRemovesVoiceprintSampleAndName) {
  Store s;
  s.voiceprint("speaker-1a-2b");
  s.names(R"({"speaker-1a-2b": "Anna"})");
  testkit::write_file(s.samples() / "speaker-1a-2b.wav", "x");
  ASSERT_TRUE(delete_registered_speaker(s.dir.path(), "Anna", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(s.voiceprints() / "speaker-1a-2b.spkr"));
  EXPECT_FALSE(fs::exists(s.samples() / "speaker-1a-2b.wav"));
  // The entry is removed from the map but the map file stays, as an empty object.
  EXPECT_EQ(testkit::read_file(s.voiceprints() / "speaker-names.json"), "{}");
  auto missing = delete_registered_speaker(s.dir.path(), "Nobody", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Speaker profile not found: Nobody");
}

TEST(SpeakerProfiles, NameMapKeysAndModelKeysNeverLeaveTheirFolders) {
  Store s;
  const fs::path victim = s.dir.path() / "victim.spkr";
  testkit::write_file(victim, "keep");
  s.voiceprint("speaker-1a-2b");
  // Keys of the map are data from a file, so one that climbs out of the folder must not be turned
  // into a path: the name counts as unknown and nothing is deleted.
  s.names(R"({"../../../victim": "Eve"})");
  auto gone = delete_registered_speaker(s.dir.path(), "Eve", std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Speaker profile not found: Eve");
  EXPECT_TRUE(fs::exists(victim));
  // The model key becomes a folder name, so ".." is rejected before anything is listed.
  auto outside = list_registered_speaker_profiles(s.dir.path(), "..");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "Invalid speaker model: ..");
}

TEST(SpeakerProfiles, BrokenNameMapIsAnError) {
  Store s;
  s.voiceprint("speaker-1a-2b");
  s.names("not json");
  auto list = list_registered_speaker_profiles(s.dir.path(), std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().rfind("Failed to parse speaker name map ", 0), 0u) << list.error();

  // A name map larger than any workspace's (sparse: no disk) is not read.
  const fs::path map = s.voiceprints() / "speaker-names.json";
  // One byte over the limit of 16 << 20 = 16777216. The content still does not parse, yet the
  // error is now about reading, which shows that the size is checked first.
  fs::resize_file(map, (std::uintmax_t{16} << 20) + 1);
  list = list_registered_speaker_profiles(s.dir.path(), std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "Failed to read speaker name map " + map.string() + ": cannot read " + map.string() +
                              ": the file is larger than 16777216 bytes");
}

// Builds an embedding along the first axis: `first` followed by `dim` - 1 zeros, so `dim` must be
// at least 1. The name is inserted without escaping and must not contain quotes or backslashes.
std::string voiceprint_json(const std::string& name, std::size_t dim, float first) {
  std::string out = "{\"name\": \"" + name + "\", \"embedding\": [" + std::to_string(first);
  for (std::size_t i = 1; i < dim; ++i) out += ", 0";
  return out + "]}";
}

TEST(SpeakerProfiles, LoadingAndMatchingWorkspaceVoiceprints) {
  TempDir dir;
  const fs::path folder = dir.path() / "speakers";
  testkit::write_file(folder / "speaker-1-1.spkr", voiceprint_json(" Bob ", 256, 2.0f));
  testkit::write_file(folder / "speaker-2-2.spkr", voiceprint_json("x", 256, 1.0f));
  // Has 192 values where 256 are asked for, so it cannot be compared and is left out.
  testkit::write_file(folder / "speaker-3-3.spkr", voiceprint_json("Titan", 192, 1.0f));
  // Repeats a key and has no embedding; such a file is passed over and does not fail the whole
  // load.
  testkit::write_file(folder / "speaker-4-4.spkr", "{\"name\": \"a\", \"name\": \"b\", \"embedding\": []}");
  testkit::write_file(folder / "speaker-names.json", R"({"speaker-2-2": "Anna"})");
  // Far larger than a voiceprint (sparse: no disk): passed over unread.
  testkit::write_file(folder / "speaker-5-5.spkr", "");
  fs::resize_file(folder / "speaker-5-5.spkr", std::uintmax_t{1} << 40);
  auto loaded = load_generic_speaker_profiles(folder, 256);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Only the first two files remain of the five.
  ASSERT_EQ(loaded->size(), 2u);
  std::vector<float> query(256, 0.0f);
  query[0] = 1.0f;
  auto best = match_generic_speaker_profiles(*loaded, query, 0.7f);
  ASSERT_TRUE(best);
  // " Bob " starts with a space, which sorts before "A", so Anna can win the tie only if the name
  // was trimmed beforehand. Bob's length of 2 gives him no higher score, as cosine ignores it.
  EXPECT_EQ(best->first, "Anna");  // equal scores: the name that sorts first
  EXPECT_FLOAT_EQ(best->second, 1.0f);
  query[0] = 0.0f;
  query[1] = 1.0f;
  // The query is now orthogonal to both profiles: a score of 0 is below 0.7, and no name is better
  // than a wrong one.
  EXPECT_FALSE(match_generic_speaker_profiles(*loaded, query, 0.7f));
  EXPECT_TRUE(load_generic_speaker_profiles(std::nullopt, 256)->empty());
  EXPECT_TRUE(load_generic_speaker_profiles(dir.path() / "none", 256)->empty());
}

}  // namespace
}  // namespace brelvo::speakers
