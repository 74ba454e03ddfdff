/*
 * Checks how C++ types are turned into descriptions and how named ones gather in a collection.
 * Describing a named type returns a reference by name and stores the full description in the
 * collection once, pulling in the named types of its fields on the way. The tree records below
 * have describers that count their runs and note the collection's state midway, through globals
 * that the fixture resets before each test. Other tests cover the order of entries, the
 * self-referring JSON value, types that are described in place without an entry, and the stored
 * form of documentation.
 */
#include "types/named_types.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "type_notation.hpp"

namespace brelvo::types {
namespace {

using testing::notation;

// A node that holds nodes, and a snapshot that holds a list of them: the
// shape that makes registration recurse into a type still being described.
struct TreeNode {
  std::string id;
  // A vector of the enclosing, still incomplete type is allowed since C++17.
  std::vector<TreeNode> children;
};
struct TreeSnapshot {
  std::vector<TreeNode> nodes;
};

// The describers report through these globals, since they are plain functions whose one result is
// the description.
int node_descriptions = 0;
int snapshot_descriptions = 0;
// True if TreeNode already had its finished entry by the time the snapshot's fields were
// described.
bool node_finished_inside_snapshot = false;
// True if the snapshot was known to the collection but had no entry yet, the state that stops
// endless recursion.
bool snapshot_pending_inside_snapshot = false;

// Declared ahead because the macros name the describers, while the bodies below need the
// registrations that the macros make.
TypeDescription describe_tree_node(NamedTypeCollection& c);
TypeDescription describe_tree_snapshot(NamedTypeCollection& c);
BRELVO_NAMED_TYPE(TreeNode, describe_tree_node);
BRELVO_NAMED_TYPE(TreeSnapshot, describe_tree_snapshot, "A whole tree.\n\nWith an empty line.");

// Describing `children` asks for TreeNode again while this call is still running. The collection
// has to recognise the pending type and answer with a reference, or the call would recurse without
// end.
TypeDescription describe_tree_node(NamedTypeCollection& c) {
  ++node_descriptions;
  return RecordDescriber<TreeNode>(c).field<&TreeNode::id>("id").field<&TreeNode::children>("children").done();
}
TypeDescription describe_tree_snapshot(NamedTypeCollection& c) {
  ++snapshot_descriptions;
  // The fields must be described before the two checks below, as it is the `nodes` field that
  // brings TreeNode into the collection.
  auto d = RecordDescriber<TreeSnapshot>(c).field<&TreeSnapshot::nodes>("nodes").done();
  node_finished_inside_snapshot = c.find(named_type_info<TreeNode>().identity).entry != nullptr;
  auto self = c.find(named_type_info<TreeSnapshot>().identity);
  snapshot_pending_inside_snapshot = self.present && self.entry == nullptr;
  return d;
}

// Two empty records where one name is a prefix of the other, used to test the sort order.
struct Review {};
struct ReviewRow {};
TypeDescription describe_empty_review(NamedTypeCollection& c);
TypeDescription describe_empty_review_row(NamedTypeCollection& c);
BRELVO_NAMED_TYPE(Review, describe_empty_review);
BRELVO_NAMED_TYPE(ReviewRow, describe_empty_review_row);
TypeDescription describe_empty_review(NamedTypeCollection& c) { return RecordDescriber<Review>(c).done(); }
TypeDescription describe_empty_review_row(NamedTypeCollection& c) { return RecordDescriber<ReviewRow>(c).done(); }

class NamedTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Globals outlive a test, so counts from an earlier one in the same process would otherwise
    // add up.
    node_descriptions = snapshot_descriptions = 0;
    node_finished_inside_snapshot = snapshot_pending_inside_snapshot = false;
  }
  NamedTypeCollection collection;
};

TEST_F(NamedTypes, ARecursiveTypeIsDescribedOnceAndStoredBeforeItsHolder) {
  TypeDescription ref = describe<TreeSnapshot>(collection);
  EXPECT_EQ(notation(ref), "TreeSnapshot");
  // Asking again, through a list or directly, must reuse the stored entries and leave both
  // counters at 1.
  describe<std::vector<TreeNode>>(collection);
  describe<TreeSnapshot>(collection);

  EXPECT_EQ(node_descriptions, 1);
  EXPECT_EQ(snapshot_descriptions, 1);
  EXPECT_TRUE(node_finished_inside_snapshot);
  EXPECT_TRUE(snapshot_pending_inside_snapshot);
  // One entry each for node and snapshot; the list between them gets none.
  ASSERT_EQ(collection.size(), 2u);

  auto node = collection.find(named_type_info<TreeNode>().identity);
  ASSERT_NE(node.entry, nullptr);
  const auto& record = std::get<RecordType>(node.entry->description.form);
  EXPECT_EQ(record.name, "TreeNode");
  EXPECT_EQ(record.identity, node.entry->identity);
  ASSERT_EQ(record.fields.size(), 2u);
  EXPECT_EQ(record.fields[0].first, "id");
  EXPECT_EQ(notation(*record.fields[0].second.type), "string");
  EXPECT_EQ(record.fields[1].first, "children");
  // The field refers to the node by name instead of nesting its description, which keeps a
  // recursive type finite.
  EXPECT_EQ(notation(*record.fields[1].second.type), "list<TreeNode>");
}

TEST_F(NamedTypes, EntriesCarryDocumentationAndWhereTheTypeIsDeclared) {
  describe<TreeSnapshot>(collection);
  const NamedTypeEntry* e = collection.find(named_type_info<TreeSnapshot>().identity).entry;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "TreeSnapshot");
  EXPECT_EQ(e->documentation, " A whole tree.\n\n With an empty line.");
  EXPECT_FALSE(e->deprecation.has_value());
  // Just the path without its extension is compared, so edits that shift the macro's line do no
  // harm, but moving or renaming the file does.
  EXPECT_TRUE(e->location.starts_with("tests/src/bindings/named_types_test:")) << e->location;
  EXPECT_EQ(collection.find(named_type_info<TreeNode>().identity).entry->documentation, "");
}

TEST_F(NamedTypes, OrderIsByNameBytesWithAPrefixFirstThenById) {
  // Registered out of order on purpose, so that the sorted result cannot come from insertion
  // order.
  describe<ReviewRow>(collection);
  describe<Review>(collection);
  describe<TreeNode>(collection);
  std::vector<std::string> order;
  for (const auto& [key, entry] : collection.entries()) order.push_back(key.name);
  EXPECT_EQ(order, (std::vector<std::string>{"Review", "ReviewRow", "TreeNode"}));

  // The id decides between equal names alone: in the second pair "Same" sorts before "Samf"
  // although 99 is greater than 1.
  EXPECT_LT((TypeIdentity{"Same", 1}), (TypeIdentity{"Same", 2}));
  EXPECT_LT((TypeIdentity{"Same", 99}), (TypeIdentity{"Samf", 1}));
  EXPECT_NE(named_type_info<Review>().identity.id, named_type_info<ReviewRow>().identity.id);
}

TEST_F(NamedTypes, JsonValueIsAnUntaggedEnumerationThatRefersToItself) {
  EXPECT_EQ(notation(describe<std::optional<json::Value>>(collection)), "optional<JsonValue>");
  // A size of 1 shows that neither the optional nor the inner number enumeration became an entry.
  ASSERT_EQ(collection.size(), 1u);
  const NamedTypeEntry* e = collection.find(json_value_type_info().identity).entry;
  ASSERT_NE(e, nullptr);
  const auto& value = std::get<EnumType>(e->description.form);
  EXPECT_EQ(value.representation.kind, Representation::Kind::kUntagged);
  std::vector<std::string> variants;
  for (const auto& [name, v] : value.variants) variants.push_back(name);
  EXPECT_EQ(variants, (std::vector<std::string>{"Null", "Bool", "Number", "String", "Array", "Object"}));
  EXPECT_EQ(value.variants[0].second.shape, VariantDescription::Shape::kNone);
  // Variants 4 and 5, Array and Object, point back to JsonValue by name, which is where the type
  // refers to itself.
  EXPECT_EQ(notation(*value.variants[4].second.unnamed.at(0).type), "list<JsonValue>");
  EXPECT_EQ(notation(*value.variants[5].second.unnamed.at(0).type), "map<string,JsonValue>");

  // Number is nested in place as the content of variant 2. Having no identity, it cannot be looked
  // up in the collection.
  const auto& number = std::get<EnumType>(value.variants[2].second.unnamed.at(0).type->form);
  EXPECT_EQ(number.name, "Number");
  EXPECT_FALSE(number.identity.has_value());
  EXPECT_EQ(number.representation.kind, Representation::Kind::kUntagged);
  ASSERT_EQ(number.variants.size(), 3u);
  EXPECT_EQ(number.variants[0].first, "f64");
  EXPECT_EQ(number.variants[1].first, "i64");
  EXPECT_EQ(number.variants[2].first, "u64");
}

TEST_F(NamedTypes, InPlaceFormsOfTheCommandTables) {
  EXPECT_EQ(notation(describe<int32_t>(collection)), "i32");
  EXPECT_EQ(notation(describe<uint32_t>(collection)), "u32");
  EXPECT_EQ(notation(describe<double>(collection)), "f64");
  EXPECT_EQ(notation(describe<bool>(collection)), "bool");
  EXPECT_EQ(notation(describe<std::vector<std::pair<double, double>>>(collection)), "list<(f64, f64)>");
  EXPECT_EQ(notation(describe<std::map<std::string, std::string>>(collection)), "map<string,string>");
  EXPECT_EQ(notation(describe<void>(collection)), "unit");
  // Primitives, lists, pairs, maps and void are written out where they are used, so describing
  // them must leave the collection empty.
  EXPECT_EQ(collection.size(), 0u);
}

// The blank is added to lines that have text. An empty text therefore stays empty and does not
// turn into a single blank.
TEST(Documentation, EachLineKeepsOneLeadingBlankAndEmptyLinesStayEmpty) {
  EXPECT_EQ(documentation_text(""), "");
  EXPECT_EQ(documentation_text("One."), " One.");
  EXPECT_EQ(documentation_text("First.\n\nThird."), " First.\n\n Third.");
}

}  // namespace
}  // namespace brelvo::types
