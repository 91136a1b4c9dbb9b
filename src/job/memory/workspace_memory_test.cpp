#include "job/memory/workspace_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/engine/test_harness.hpp"
#include "job/memory/service.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;
using platform::json::write;

const std::string kStart = "<!-- tarnwick:memory:start -->";
const std::string kEnd = "<!-- tarnwick:memory:end -->";

TEST(ManualMemoryContent, LeavesOutTheFirstMarkedRegionOnly) {
  struct Case {
    std::string text, content;
  };
  const Case cases[] = {
      {"  just notes \n", "just notes"},
      {"intro\n" + kStart + "\ngenerated\n" + kEnd + "\nnotes\n", "intro\n\nnotes"},
      {"\n" + kStart + "\ngenerated\n" + kEnd + "\n\n", ""},
      {kEnd + " a " + kStart, kEnd + " a " + kStart},
      {"a " + kStart + " b", "a " + kStart + " b"},
      {"a" + kStart + "x" + kEnd + "b" + kStart + "y" + kEnd, "ab" + kStart + "y" + kEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(job::manual_memory_content(c.text), c.content) << c.text;
}

class WorkspaceMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace);
    definition.id = "job";
    definition.kind = "job.proposal";
    definition.config = boost::json::object{{"workspace", " /src/ws "}};
    run.id = "r1";
    run.job_id = "job";
    run.workspace_dir = workspace;
    run.started_at = 500;
  }
  void sync() { block_on(job::refresh_run_workspace_memory(store, definition, run)); }
  std::optional<job::MemoryRecord> note() const { return store.get_memory("workspace-memory:r1"); }
  void write_memory_file(const std::string& text) const {
    testsupport::write_file(workspace + "/MEMORY.md", text);
  }

  testsupport::TempDir dir;
  std::string workspace = dir.file("runs/r1");
  job::SystemStore store{dir.file("jobs")};
  job::JobDefinition definition;
  job::JobRun run;
};

TEST_F(WorkspaceMemoryTest, NoteIsWrittenReplacedArchivedAndRevived) {
  write_memory_file("intro\n" + kStart + "\ngenerated\n" + kEnd + "\nnotes\n");
  sync();
  ASSERT_TRUE(note());
  EXPECT_EQ(
      write(note()->to_json()),
      R"({"id":"workspace-memory:r1","kind":"workspace.note","title":"Workspace memory for r1",)"
      R"("content":"intro\n\nnotes","metadata":{"job_id":"job","run_id":"r1","source_workspace":"/src/ws"},)"
      R"("tags":["workspace","run","memory"],"scope":["run:r1","job:job"],"workspace":")" +
          workspace + R"(","status":"Active","created_at":500,"updated_at":500})");

  // Unchanged text: nothing is saved again.
  const auto stamp = std::filesystem::last_write_time(store.memories_file());
  const std::string before = testsupport::read_file(store.memories_file());
  std::filesystem::last_write_time(store.memories_file(), stamp - std::chrono::seconds(10));
  sync();
  EXPECT_EQ(std::filesystem::last_write_time(store.memories_file()), stamp - std::chrono::seconds(10));
  EXPECT_EQ(testsupport::read_file(store.memories_file()), before);

  run.finished_at = 900;
  write_memory_file("second text");
  sync();
  EXPECT_EQ(note()->content, "second text");
  EXPECT_EQ(note()->created_at, 500);
  EXPECT_EQ(note()->updated_at, 500);

  write_memory_file(kStart + "\nonly generated\n" + kEnd + "\n");
  sync();
  EXPECT_EQ(note()->status, job::MemoryStatus::Archived);
  EXPECT_EQ(note()->archived_at, 900);
  EXPECT_EQ(note()->created_at, 500);
  const std::string archived = testsupport::read_file(store.memories_file());
  std::filesystem::remove(workspace + "/MEMORY.md");
  sync();  // already archived: nothing happens
  EXPECT_EQ(testsupport::read_file(store.memories_file()), archived);

  write_memory_file("back");
  sync();
  EXPECT_EQ(note()->status, job::MemoryStatus::Active);
  EXPECT_EQ(note()->created_at, 500);
  EXPECT_EQ(note()->updated_at, 500);
  EXPECT_FALSE(note()->archived_at);
  EXPECT_EQ(store.list_memories().size(), 1u);
}

TEST_F(WorkspaceMemoryTest, UnreadableFilesCountAsEmptyAndSourceWorkspaceFollowsTheParent) {
  write_memory_file("notes");
  sync();
  ASSERT_EQ(note()->status, job::MemoryStatus::Active);
  std::filesystem::remove(workspace + "/MEMORY.md");
  std::filesystem::create_directory(workspace + "/MEMORY.md");  // not a file
  sync();
  EXPECT_EQ(note()->status, job::MemoryStatus::Archived);
  std::filesystem::remove(workspace + "/MEMORY.md");
  // A file that is not UTF-8 is read as text allows (each bad byte a U+FFFD), not as none.
  testsupport::write_file(workspace + "/MEMORY.md", std::string("\xff\xfe bad utf-8"));
  sync();
  EXPECT_EQ(note()->status, job::MemoryStatus::Active);

  job::JobRun parent;
  parent.id = "parent";
  parent.job_id = "job";
  parent.workspace_dir = "/runs/parent";
  block_on(store.save_run(parent));
  run.parent_run_id = "parent";
  write_memory_file("child notes");
  sync();
  EXPECT_EQ(write(note()->metadata.at("source_workspace")), R"("/runs/parent")");

  run.parent_run_id = "missing";
  definition.config = boost::json::object();
  sync();
  EXPECT_EQ(write(note()->metadata.at("source_workspace")), R"(".")");

  job::JobRun no_workspace = run;
  no_workspace.id = "r2";
  no_workspace.workspace_dir.reset();
  block_on(job::refresh_run_workspace_memory(store, definition, no_workspace));
  EXPECT_FALSE(store.get_memory("workspace-memory:r2"));
}

class WorkspaceMemoryEngineTest : public enginetest::EngineHarness {};

TEST_F(WorkspaceMemoryEngineTest, AWorkflowRunMirrorsItsMemoryFileIntoOneNote) {
  define({enginetest::step("write"), enginetest::step("rewrite")});
  job::run_workspace_services().refresh_memory = job::refresh_run_workspace_memory;
  during_step = [](const job::WorkflowStepContext& context) {
    ASSERT_TRUE(context.run.workspace_dir);
    testsupport::write_file(*context.run.workspace_dir + "/MEMORY.md",
                            "notes of " + context.step.id + "\n" + kStart + "\nx\n" + kEnd + "\n");
  };
  prepare();
  auto outcome = execute();
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_EQ(run().status, job::RunStatus::Succeeded);

  job::SystemStore reloaded(case_dir() + "/jobs");
  block_on(reloaded.load());
  std::vector<std::string> notes;
  for (const auto& m : reloaded.list_memories())
    if (m.kind == "workspace.note") notes.push_back(m.id + "|" + m.content);
  EXPECT_EQ(notes, (std::vector<std::string>{"workspace-memory:r1|notes of rewrite"}));
}

}  // namespace
