// The conversation store in a project as a clone carries it: its folder, or a conversation file, a link to
// outside. The folder is refused when the store opens, a file link is never read, and a folder swapped for
// a link after the store opened does not lead its saves elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "conversation/manager.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace fs = std::filesystem;

namespace {

const trelmont::uuid::Uuid kLinked = trelmont::uuid::parse("1a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
const std::string kOutside = R"({"name":"outside","id":"1a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3","events":[],)"
                             R"("created_at":1,"updated_at":2,"cwd":"/w","web_search":false})";

// A project folder and an outside folder holding a conversation file, with the store's path in between.
struct Project {
  testsupport::TempDir dir;
  std::string project = dir.path() + "/project";
  std::string outside = dir.path() + "/outside";
  std::string root = conversation::conversation_root(project);
  support::LogFile log{dir.file("store.log")};

  Project() {
    fs::create_directories(outside);
    testsupport::write_file(outside + "/" + kLinked.to_string() + ".json", kOutside);
  }
  std::shared_ptr<conversation::Manager> open() const {
    return platform::block_on(conversation::Manager::open(std::make_shared<trelmont::uuid::CounterSource>(1),
                                                          nullptr, project, log.logger()));
  }
  std::map<std::string, std::string> outside_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(outside))
      out[e.path().filename().string()] = testsupport::read_file(e.path().string());
    return out;
  }
};

TEST(ConversationStoreLinks, AFolderLinkedOutIsRefusedWhenTheStoreOpens) {
  for (const std::string linked : {".ostrane", ".ostrane/products/tarnwick/conversations"}) {
    SCOPED_TRACE(linked);
    Project p;
    fs::create_directories(fs::path(p.project + "/" + linked).parent_path());
    fs::create_symlink(p.outside, p.project + "/" + linked);
    const auto before = p.outside_files();
    EXPECT_THROW(p.open(), trelmont::fsx::RefusedEntry);
    EXPECT_EQ(p.outside_files(), before);
  }
}

TEST(ConversationStoreLinks, AFileLinkIsNotReadAndASwappedFolderLeadsNoSaveOut) {
  Project p;
  auto store = p.open();
  fs::create_symlink(p.outside + "/" + kLinked.to_string() + ".json",
                     p.root + "/" + kLinked.to_string() + ".json");
  const auto before = p.outside_files();
  EXPECT_EQ(platform::block_on(store->load(kLinked)), nullptr);
  EXPECT_TRUE(platform::block_on(store->list()).empty());
  // The folder moved away and a link to outside put in its place: the next save goes to the folder that
  // was checked.
  fs::rename(p.root, p.root + ".moved");
  fs::create_symlink(p.outside, p.root);
  auto fresh = store->new_conversation("n", std::nullopt, "/w", false);
  platform::block_on(store->save(*fresh));
  EXPECT_TRUE(fs::exists(p.root + ".moved/" + fresh->id.to_string() + ".json"));
  EXPECT_EQ(p.outside_files(), before);
}

}  // namespace
