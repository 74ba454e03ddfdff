// Face occurrences, clusters and person assignment.
#include "models/faces/face_occurrences.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "media_fixture.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::models::face_embeddings {
namespace {

using test::face;
using test::face_vector;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Expected at the front of errors from the replace and assign calls. The validate_* errors and the
// refusal to change the stored dimension are compared without it.
const std::string kWrap = "Face vector database operation failed: ";

// Folds a record into one line so that a whole listing can be compared in order. A cluster without
// a person prints a dash, as in "7/1 n=1 p=- /faces/2.jpg".
std::string fmt_row(const WorkspaceFaceClusterRecord& r) {
  return std::to_string(r.video_id) + "/" + std::to_string(r.cluster_id) + " n=" + std::to_string(r.occurrence_count) +
         " p=" + (r.person_id ? std::to_string(*r.person_id) : std::string("-")) + " " + r.thumbnail_path;
}

struct BoxCase {
  const char* name;
  double x, y, w, h;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its name
// instead of as the raw bytes of the struct.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class FaceBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(FaceBoxTest, BoxStaysInsideTheFrameWithinTheTolerance) {
  const BoxCase& c = GetParam();
  // The fixture's face is valid as built, so a refusal can come from nothing but the box set
  // below.
  VideoFaceOccurrenceInput f = face(0, 0);
  f.bbox_x = c.x;
  f.bbox_y = c.y;
  f.bbox_w = c.w;
  f.bbox_h = c.h;
  Status s = validate_video_occurrence(f);
  EXPECT_EQ(s.ok(), c.valid);
  if (!c.valid) {
    EXPECT_EQ(s.error(), "invalid face occurrence fields");
  }
}

// The tolerance applies to the far edge: 0.5 + 0.5000005 = 1.0000005 passes, while 1.0000015 fails
// on either axis. A limit moved below 5e-7 or above 1.5e-6 breaks one of these cases. The names
// become part of the test names, so they must be unique and use letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaceBoxTest,
    ::testing::Values(BoxCase{"WithinTolerance", 0.5, 0.0, 0.5000005, 0.5, true},
                      BoxCase{"PastTolerance", 0.5, 0.0, 0.51, 0.5, false},
                      BoxCase{"JustPastTolerance", 0.5, 0.0, 0.5000015, 0.5, false},
                      BoxCase{"TallPastTolerance", 0.0, 0.6, 0.5, 0.4000015, false},
                      BoxCase{"ZeroWidth", 0.1, 0.1, 0.0, 0.5, false}, BoxCase{"AtTheOrigin", 0.0, 0.0, 1.0, 1.0, true},
                      BoxCase{"NegativeX", -0.01, 0.0, 0.5, 0.5, false},
                      BoxCase{"NotFinite", 0.1, std::numeric_limits<double>::quiet_NaN(), 0.5, 0.5, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaceOccurrenceRules, VideoFieldsAndVectorAreChecked) {
  // Spoils one field of a valid face per call, so the message can be tied to that field. The
  // ASSERT leaves the lambda and not the test, so the later calls still run.
  auto fails_with = [](auto change, const std::string& message) {
    VideoFaceOccurrenceInput f = face(0, 0);
    change(f);
    Status s = validate_video_occurrence(f);
    ASSERT_FALSE(s.ok()) << message;
    EXPECT_EQ(s.error(), message);
  };
  fails_with([](auto& f) { f.shot_index = -1; }, "invalid video face occurrence fields");
  fails_with([](auto& f) { f.cluster_id = -1; }, "invalid video face occurrence fields");
  // A path made of blanks counts as missing.
  fails_with([](auto& f) { f.thumbnail_path = "  "; }, "invalid video face occurrence fields");
  // Score and time are fields that the general check also covers, so they give the general
  // message, without the word "video".
  fails_with([](auto& f) { f.detection_score = 1.5; }, "invalid face occurrence fields");
  fails_with([](auto& f) { f.timestamp_ms = -1; }, "invalid face occurrence fields");
  // Keeps the usual length of 512, so that the zero check is what refuses the vector.
  fails_with([](auto& f) { f.embedding.assign(512, 0.0f); }, "face embedding cannot be a zero vector");

  // The general check needs neither a shot nor a thumbnail, and accepts a vector of a single
  // value: the length is not tied to 512 here.
  FaceOccurrenceInput general;
  general.video_id = 1;
  general.bbox_w = general.bbox_h = 0.5;
  general.embedding = {1.0f};
  EXPECT_TRUE(validate_occurrence(general).ok());
  general.face_quality = 1.2;
  EXPECT_EQ(validate_occurrence(general).error(), "invalid face occurrence fields");
}

// Gives each test a database in which video 7 already has shots 0 to 2, because a face on a shot
// that is not stored is refused.
class FaceOccurrencesTest : public test::VectorDbTest {
 protected:
  void SetUp() override {
    // Must come first: it opens the pool that store_shots writes through.
    VectorDbTest::SetUp();
    store_shots(7, 3);
  }
  void replace(std::int64_t video, std::vector<VideoFaceOccurrenceInput> faces) {
    auto r = replace_video_face_occurrences(pool(), video, faces);
    ASSERT_TRUE(r.ok()) << r.error();
    // The call reports how many faces it stored, counting those without a cluster.
    EXPECT_EQ(*r, faces.size());
  }
  // A failed listing is recorded and turned into an empty vector, so the caller does not read the
  // value of a failed result.
  std::vector<WorkspaceFaceClusterRecord> clusters() {
    auto r = list_face_clusters(path());
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : std::vector<WorkspaceFaceClusterRecord>{};
  }
};

TEST_F(FaceOccurrencesTest, ReplacementWritesOccurrencesClustersAndVectors) {
  // The clusters table holds a row per clustered face, not per cluster: two faces in cluster 2
  // give a count of 2, and the face without a cluster adds none. All three still get an occurrence
  // and a vector.
  replace(7, {face(0, 2), face(1, 2), face(2, std::nullopt)});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_occurrences WHERE video_id = 7 AND person_id IS NULL"), "3");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_clusters"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_embeddings"), "3");
  // Joining through shot_id checks that the shot index given in the input was turned into the row
  // id of the stored shot.
  EXPECT_EQ(scalar("SELECT group_concat(s.shot_index) FROM face_occurrences fo JOIN shots s ON s.id = fo.shot_id"),
            "0,1,2");

  // A second call for the same video drops the whole earlier set, so one row is left in each
  // table, not four occurrences.
  replace(7, {face(1, 5)});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_occurrences"), "1");
  EXPECT_EQ(scalar("SELECT cluster_id FROM face_clusters"), "5");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_embeddings"), "1");
}

TEST_F(FaceOccurrencesTest, EmptyReplacementRemovesTheVideosFaces) {
  replace(7, {face(0, 1)});
  ASSERT_TRUE(ensure_face_embedding_dimension(pool(), 512).ok());
  replace(7, {});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_occurrences"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_clusters"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_embeddings"), "0");
  // Removing the last face leaves the configured dimension in place.
  EXPECT_EQ(scalar("SELECT dimension FROM face_embedding_config"), "512");
}

TEST_F(FaceOccurrencesTest, AFaceOnAnUnknownShotWritesNothing) {
  replace(7, {face(0, 1)});
  // Shots 0 to 2 exist, so the first face would pass alone. Shot 9 fails the call as a whole, and
  // the counts stay at the one face stored before.
  auto r = replace_video_face_occurrences(pool(), 7, std::vector{face(1, 1), face(9, 1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kWrap + "shot 9 does not belong to video 7");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_occurrences"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_embeddings"), "1");
}

TEST_F(FaceOccurrencesTest, FacesOfOneCallShareOneDimension) {
  // Either face is valid by itself, with 512 and 256 values. The refusal concerns the set, since
  // one vector table holds a single size.
  auto mixed = replace_video_face_occurrences(pool(), 7, std::vector{face(0, 1), face(1, 1, face_vector(256, {1.0f}))});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error(), kWrap + "face embeddings use mixed dimensions");
  EXPECT_EQ(replace_video_face_occurrences(pool(), 0, std::vector{face(0, 1)}).error(),
            kWrap + "video_id must be greater than zero");
}

TEST_F(FaceOccurrencesTest, TheFirstFacesFixTheDimension) {
  // The configuration starts at 512, but with no vectors stored yet the first faces may switch it
  // to 128.
  replace(7, {face(0, 1, face_vector(128, {1.0f}))});
  EXPECT_EQ(scalar("SELECT dimension FROM face_embedding_config"), "128");
  // Video 8 needs a shot of its own, so that the size of the vector and not an unknown shot causes
  // the refusal.
  store_shots(8, 1);
  auto other = replace_video_face_occurrences(pool(), 8, std::vector{face(0, 1)});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(),
            "Stored face vectors use 128 dimensions but the current AuraFace model outputs 512; rebuild the face "
            "index before changing dimensions");
}

TEST_F(FaceOccurrencesTest, ClustersListByVideoDescendingWithTheirPerson) {
  store_shots(3, 2);
  replace(3, {face(0, 0), face(1, 1)});
  VideoFaceOccurrenceInput other_thumb = face(1, 0);
  // Cluster 0 of video 7 now has two thumbnails, /faces/0.jpg and this one. The listing is
  // expected to show this one.
  other_thumb.thumbnail_path = "/faces/z.jpg";
  // The last face has no cluster, so it must neither add a row nor raise the count of cluster 1,
  // which shares its shot.
  replace(7, {face(0, 0), other_thumb, face(2, 1), face(2, std::nullopt)});
  ASSERT_TRUE(assign_face_cluster_person(path(), 7, 0, 4).ok());
  {
    // Sets the person straight on one face of video 3, so the listing must read it from the
    // occurrence rows. The block closes the connection before the listing runs.
    db::Connection c = conn();
    ASSERT_TRUE(c.execute("UPDATE face_occurrences SET person_id = 5 WHERE video_id = 3 AND id = "
                          "(SELECT MIN(id) FROM face_occurrences WHERE video_id = 3)")
                    .ok());
  }

  std::vector<WorkspaceFaceClusterRecord> list = clusters();
  std::vector<std::string> seen;
  for (const auto& r : list) {
    seen.push_back(fmt_row(r));
  }
  // Videos run from high to low, but the clusters within a video run from low to high.
  EXPECT_THAT(seen, ElementsAre("7/0 n=2 p=4 /faces/z.jpg", "7/1 n=1 p=- /faces/2.jpg", "3/0 n=1 p=5 /faces/0.jpg",
                                "3/1 n=1 p=- /faces/1.jpg"));
  EXPECT_EQ(json::write_record(list[0]),
            R"({"videoId":7,"clusterId":0,"thumbnailPath":"/faces/z.jpg","occurrenceCount":2,"personId":4})");
  // A missing person is written as null; the key is not left out.
  EXPECT_EQ(json::write_record(list[1]),
            R"({"videoId":7,"clusterId":1,"thumbnailPath":"/faces/2.jpg","occurrenceCount":1,"personId":null})");
}

TEST_F(FaceOccurrencesTest, AssigningAMissingClusterChangesNothing) {
  replace(7, {face(0, 0)});
  // Video 7 has cluster 0 but no cluster 2. The error names the pair as video:cluster.
  auto r = assign_face_cluster_person(path(), 7, 2, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kWrap + "face cluster 7:2 was not found");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_occurrences WHERE person_id IS NOT NULL"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings"), "0");
  // Each call has one bad id: video 0, cluster -1, person 0. Cluster 0 and person 0 differ here,
  // as cluster numbers start at zero and person ids at one.
  for (auto bad : {assign_face_cluster_person(path(), 0, 0, 4), assign_face_cluster_person(path(), 7, -1, 4),
                   assign_face_cluster_person(path(), 7, 0, 0)}) {
    EXPECT_EQ(bad.error(), kWrap + "invalid face cluster assignment");
  }
}

TEST_F(FaceOccurrencesTest, AssigningAndClearingRefreshTheAffectedPersons) {
  // Both vectors have length 2. Their sum, 4 on the first axis, is scaled to length one, which
  // gives the 1.000000 expected below.
  replace(7, {face(0, 0, face_vector(512, {2.0f})), face(1, 0, face_vector(512, {2.0f}))});
  auto assigned = assign_face_cluster_person(path(), 7, 0, 4);
  ASSERT_TRUE(assigned.ok()) << assigned.error();
  EXPECT_EQ(*assigned, 2);
  EXPECT_EQ(scalar("SELECT substr(vec_to_json(embedding), 1, 10) FROM person_embeddings WHERE person_id = 4"),
            "[1.000000,");

  // Moving the cluster to person 6 takes it away from person 4.
  ASSERT_TRUE(assign_face_cluster_person(path(), 7, 0, 6).ok());
  // Person 4 has no faces left after the move, so its vector row must be gone, not just out of
  // date.
  EXPECT_EQ(scalar("SELECT group_concat(person_id) FROM person_embeddings"), "6");

  // Passing no person clears the cluster. The result is again the number of faces changed, and
  // person 6 loses its vector with its last face.
  auto cleared = assign_face_cluster_person(path(), 7, 0, std::nullopt);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_EQ(*cleared, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM face_occurrences WHERE person_id IS NOT NULL"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM person_embeddings"), "0");
  EXPECT_EQ(clusters().at(0).person_id, std::nullopt);
}

TEST_F(FaceOccurrencesTest, ReplacingFacesTakesThemFromTheirPersons) {
  store_shots(8, 1);
  // Video 8's face points along the second axis and video 7's along the first, so the centroid
  // shows which of them still count. With both it would be 0.707107 on each axis.
  replace(8, {face(0, 0, face_vector(512, {0.0f, 1.0f}))});
  replace(7, {face(0, 0)});
  ASSERT_TRUE(assign_face_cluster_person(path(), 7, 0, 4).ok());
  ASSERT_TRUE(assign_face_cluster_person(path(), 8, 0, 4).ok());
  // The new face reuses cluster number 0 but does not inherit person 4. The person's vector is
  // recomputed from video 8's face alone, giving [0, 1].
  replace(7, {face(1, 0)});
  EXPECT_EQ(scalar("SELECT substr(vec_to_json(embedding), 1, 19) FROM person_embeddings WHERE person_id = 4"),
            "[0.000000,1.000000,");
}

// A person's vector is the centroid of the faces of one model: that of the
// person's newest face; faces that record no model join no centroid.
struct PersonFaces {
  const char* name;
  std::vector<std::string> models;  // video 8's face, then video 7's (newer); "": none recorded
  // No value means that the person gets no vector row at all.
  std::optional<std::string> centroid;  // the first two values of the person's vector
};

void PrintTo(const PersonFaces& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would add a second Test base.
class PersonOfOneModel : public FaceOccurrencesTest, public ::testing::WithParamInterface<PersonFaces> {};

TEST_P(PersonOfOneModel, TheCentroidKeepsToTheNewestFacesModel) {
  const PersonFaces& c = GetParam();
  store_shots(8, 1);
  VideoFaceOccurrenceInput older = face(0, 0, face_vector(512, {0.0f, 1.0f}));
  VideoFaceOccurrenceInput newer = face(0, 0, face_vector(512, {1.0f, 0.0f}));
  older.model.name = c.models[0];
  newer.model.name = c.models[1];
  // The order makes the ages: video 8 is stored first, so its face is the older one despite the
  // higher video id.
  replace(8, {older});
  replace(7, {newer});
  ASSERT_TRUE(assign_face_cluster_person(path(), 8, 0, 4).ok());
  ASSERT_TRUE(assign_face_cluster_person(path(), 7, 0, 4).ok());
  // IFNULL turns a missing row into the text 'none', so the case without a centroid can be
  // compared like the others.
  const std::string got = scalar("SELECT IFNULL((SELECT substr(vec_to_json(embedding), 1, 19) FROM person_embeddings "
                                 "WHERE person_id = 4), 'none')");
  EXPECT_EQ(got, c.centroid.value_or("none"));
}

// With one model, [0, 1] + [1, 0] = [1, 1], which scaled by 1/1.414214 gives 0.707107 twice. In
// NewestKnownDecides the newer face has no model and is passed over, so the older face sets the
// model and its [0, 1] stands alone.
INSTANTIATE_TEST_SUITE_P(
    Models, PersonOfOneModel,
    ::testing::Values(PersonFaces{"OneModel", {"face-model.gguf", "face-model.gguf"}, "[0.707107,0.707107,"},
                      PersonFaces{"NewerModelAlone", {"old-face.gguf", "face-model.gguf"}, "[1.000000,0.000000,"},
                      PersonFaces{"UnknownOlderLeftOut", {"", "face-model.gguf"}, "[1.000000,0.000000,"},
                      PersonFaces{"NewestKnownDecides", {"face-model.gguf", ""}, "[0.000000,1.000000,"},
                      PersonFaces{"NoneKnown", {"", ""}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brelvo::models::face_embeddings
