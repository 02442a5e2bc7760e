// Store file information to the agent's.
#include "store_to_agent/file_info.h"

#include <gtest/gtest.h>

namespace tarvex::proto::store_to_agent {
namespace {

TEST(ConvertFileInfo, KeepsIdSizeAndNameAndDropsCreationTime) {
  tarvex::store::v1::FileInfo stored;
  stored.set_id("f1");
  stored.set_size(4096);
  stored.set_filename("agent.tar.gz");
  stored.mutable_created_at()->set_seconds(1700000000);
  auto converted = convert_file_info(stored);
  EXPECT_EQ(converted.id(), "f1");
  EXPECT_EQ(converted.size(), 4096u);
  EXPECT_EQ(converted.filename(), "agent.tar.gz");
  // The agent message has no field for the creation time: its encoding is the three fields only.
  EXPECT_EQ(converted.SerializeAsString(), std::string("\x0a\x02" "f1\x10\x80\x20\x1a\x0c" "agent.tar.gz", 21));
}

}  // namespace
}  // namespace tarvex::proto::store_to_agent
