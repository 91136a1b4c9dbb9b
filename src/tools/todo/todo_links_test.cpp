// The todo list's file in a project as a clone carries it: a folder on its way that is a link to outside
// is refused, and nothing is read or written where it leads.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "tools/todo/todo.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/uuid/generator.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TodoLinks, AClonedLinkOnTheWayToTheListIsRefused) {
  const std::string theirs = R"({"todos":[{"id":"x","content":"outside"}]})";
  for (const std::string linked : {".ostrane", ".ostrane/products/tarnwick/todos"}) {
    SCOPED_TRACE(linked);
    testsupport::TempDir dir;
    const std::string project = dir.path() + "/project", outside = dir.path() + "/outside";
    const std::string seeded =
        linked == ".ostrane" ? "/products/tarnwick/todos/current_session.json" : "/current_session.json";
    fs::create_directories(fs::path(outside + seeded).parent_path());
    testsupport::write_file(outside + seeded, theirs);
    fs::create_directories(fs::path(project + "/" + linked).parent_path());
    fs::create_symlink(outside, project + "/" + linked);
    auto list =
        tools::todo::Todo::create(std::make_shared<trelmont::uuid::CounterSource>(1), nullptr, project);
    EXPECT_THROW(platform::block_on(list.load()), trelmont::fsx::RefusedEntry);
    EXPECT_THROW(platform::block_on(list.save()), trelmont::fsx::RefusedEntry);
    EXPECT_EQ(testsupport::read_file(outside + seeded), theirs);
  }
}

}  // namespace
