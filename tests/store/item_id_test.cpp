/*
 * Checks that item ids are recognised by their form alone, and that newly made ids have that form,
 * carry the version 4 marks and don't repeat.
 */
#include "store/item_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace glimra::store {
namespace {

TEST(ItemId, RecognisesItemIdForm) {
  // The path, the upload name and the misplaced dashes are all 36 characters long, so length alone
  // can't reject them. The all-zero id passes because version and variant are not examined.
  const std::pair<const char*, bool> cases[] = {
      {"0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0F8A1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B", false},  // upper case
      {"0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2", false},   // 35 characters
      {"0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2bb", false},
      {"0f8a1b2c3d4e-4f50-8a6b-7c8d9e0f1a2b-", false},  // dashes misplaced
      {"0f8a1b2g-3d4e-4f50-8a6b-7c8d9e0f1a2b", false},
      {"../../../../../../../../etc/passwd00", false},
      {".upload-0f8a1b2c3d4e4f508a6b7c8d9e0f", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsItemId(text), valid) << text;
}

TEST(ItemId, NewIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> id = NewItemId();
    ASSERT_TRUE(id.ok());
    // Must be an ASSERT: it guarantees 36 characters before positions 14 and 19, the first digits
    // of the third and fourth groups, are read.
    ASSERT_TRUE(IsItemId(id.value())) << id.value();
    EXPECT_EQ(id.value()[14], '4');
    EXPECT_NE(std::string("89ab").find(id.value()[19]), std::string::npos) << id.value();
    seen.insert(id.value());
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace glimra::store
