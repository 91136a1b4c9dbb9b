#include "job/store/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "job/metadata.hpp"
#include "job/paths.hpp"
#include "job/store/test_records.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/lock_holder_test.hpp"

extern char** environ;

namespace {

using jobtest::error_text_of;
namespace fs = std::filesystem;
using platform::block_on;
using platform::json::parse;
using platform::json::write;

job::JobDefinition definition(const std::string& id, std::optional<std::int32_t> interval = std::nullopt) {
  job::JobDefinition d;
  d.id = id;
  d.kind = "job.proposal";
  d.config = boost::json::object{{"workspace", "/w"}};
  if (interval) d.schedule = job::SchedulePolicy{"interval", interval, std::nullopt};
  d.created_at = 1;
  d.updated_at = 2;
  return d;
}

using storetest::note;
using storetest::run;
using storetest::step;

template <class Raw>
Raw raw(std::string_view json) {
  return Raw::from_json(parse(json));
}

std::string note_json(const std::string& id) { return platform::json::write(note(id).to_json()); }

std::vector<std::string> ids(const std::vector<job::JobRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.id);
  return out;
}

// A fork()ed child that takes the store lock and keeps it until the test ends it.
using trelmont::fsx::testing::LockHolder;

class StoreTest : public storetest::StoreFilesTest {
 protected:
  StoreTest() : StoreFilesTest("suite/.ostrane/products/tarnwick/jobs") {}
};

TEST_F(StoreTest, FirstLoadMakesTheTreeAndAnEmptyIndex) {
  job::SystemStore store(root());
  EXPECT_FALSE(fs::exists(root()));  // creating the object touches nothing
  block_on(store.load());
  for (const char* entry : {"runs", "artifacts", "index"})
    EXPECT_TRUE(fs::is_directory(file(entry))) << entry;
  EXPECT_TRUE(fs::is_regular_file(file(".store.lock")));
  EXPECT_EQ(fs::file_size(file(".store.lock")), 0u);
  EXPECT_EQ(read("index/runs.json"), R"({"runs":[],"steps":[]})");
  EXPECT_TRUE(store.list_definitions().empty());
  EXPECT_TRUE(store.list_runs().empty());
  EXPECT_EQ(store.get_run("missing"), std::nullopt);
  // Nothing but the tree, the lock and the index.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root()))
    entries.push_back(fs::relative(e.path(), root()).string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{".store.lock", "artifacts", "index", "index/runs.json", "runs"}));
}

TEST_F(StoreTest, ARootUnderAPlainFileFailsWithTheLockFilesOpenError) {
  testsupport::write_file(dir_.file("plain"), "x");
  job::SystemStore store(dir_.file("plain/jobs"));
  EXPECT_NE(error_text_of([&] { block_on(store.load()); }).find("plain/jobs/.store.lock"), std::string::npos);
}

TEST_F(StoreTest, EntityFilesAreRebuiltFromTheirMapsInInsertionOrder) {
  job::SystemStore store(root());
  block_on(store.save_definition(definition("b")));
  block_on(store.save_definition(definition("a")));
  auto changed = definition("b");
  changed.enabled = false;
  block_on(store.save_definition(changed));
  std::string definitions_before = parse(read("definitions.json")).at("definitions").as_array().size() == 2
                                       ? write(parse(read("definitions.json")).at("definitions"))
                                       : "";
  block_on(store.save_workflow(job::WorkflowDefinition{"w", "job.proposal", {}, {}}));
  auto file = parse(read("definitions.json")).as_object();
  EXPECT_EQ(write(file.at("definitions")), definitions_before);
  EXPECT_EQ(file.at("definitions").as_array()[0].at("id"), "b");
  EXPECT_EQ(file.at("definitions").as_array()[0].at("enabled"), false);
  EXPECT_EQ(write(file.at("workflows")),
            R"([{"id":"w","kind":"job.proposal","steps":[],"output_bindings":[]}])");

  // Proposals are written in their record form and read back into it.
  constexpr std::string_view kProposal =
      R"({"id":"p1","title":"T","request_text":"r","summary":"","revision_history":[],)"
      R"("profile_metadata":{"x":[1,2.5,null]},"status":"Draft","steps":[],"tags":[],)"
      R"("presented_message_id":"m1","created_at":-5,"updated_at":7})";
  block_on(store.save_job_proposal(raw<job::JobProposal>(kProposal)));
  EXPECT_EQ(read("job_proposals.json"), std::string(R"({"proposals":[)") + std::string(kProposal) + "]}");
  clear_map(store.chat_bindings);
  block_on(store.save_chat_bindings());
  EXPECT_EQ(read("chat_bindings.json"), R"({"bindings":[]})");
  constexpr std::string_view kState =
      R"({"controller_job_id":"j","controller_run_id":"r","family":"generic","objective":"o",)"
      R"("active_iteration_ids":[],"accepted_iteration_ids":[],"rejected_iteration_ids":[],"frontier":[],)"
      R"("metadata":null,"created_at":1,"updated_at":2})";
  block_on(store.save_controller_state(raw<job::JobControllerState>(kState)));
  EXPECT_TRUE(store.controller_states.contains("r"));
  EXPECT_EQ(read("controller_states.json"), std::string(R"({"states":[)") + std::string(kState) + "]}");

  job::SystemStore reloaded(root());
  block_on(reloaded.load());
  std::vector<std::string> definition_ids;
  for (const auto& d : reloaded.list_definitions()) definition_ids.push_back(d.id);
  EXPECT_EQ(definition_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(reloaded.get_definition("b"), changed);
  ASSERT_TRUE(reloaded.get_workflow("w"));
  EXPECT_EQ(write(reloaded.get_job_proposal("p1")->to_json()), kProposal);
  EXPECT_EQ(reloaded.get_job_proposal("p1")->created_at, -5);
  EXPECT_EQ(reloaded.find_job_proposal_by_message_id("m1")->store_key(), "p1");
  EXPECT_EQ(reloaded.find_job_proposal_by_message_id(" m1"), std::nullopt);
}

TEST_F(StoreTest, RunAndStepSavesWriteTheirFilesAndTheIndex) {
  job::SystemStore store(root());
  block_on(store.save_run(run("r1")));
  EXPECT_TRUE(fs::is_directory(file("runs/r1/steps")));
  EXPECT_EQ(read("runs/r1/meta.json"), write(run("r1").to_json()));

  // A step of a run that was never saved gets its directory and file, but no meta.json.
  block_on(store.save_step_run(step("r2", "Collect Sources!")));
  EXPECT_TRUE(fs::exists(file("runs/r2/steps/" + job::safe_step_file_segment("Collect Sources!") + ".json")));
  EXPECT_FALSE(fs::exists(file("runs/r2/meta.json")));

  // Same run and step: one key, replaced in place.
  auto again = step("r2", "Collect Sources!", job::RunStatus::Succeeded);
  again.id = "other-id";
  block_on(store.save_step_run(again));
  EXPECT_EQ(store.list_step_runs("r2"), std::vector<job::JobStepRun>{again});
  block_on(store.save_step_run(step("r22", "a")));
  EXPECT_EQ(store.list_step_runs("r2").size(),
            1u);  // a run id that is a prefix of another matches only itself
  EXPECT_EQ(store.get_step_run("r2", "Collect Sources!"), again);

  block_on(store.flush());  // the index rewrite the saves held back
  auto index = job::RunsIndexFile::from_json(parse(read("index/runs.json")));
  EXPECT_EQ(ids(index.runs), (std::vector<std::string>{"r1"}));
  ASSERT_EQ(index.steps.size(), 2u);
  EXPECT_EQ(index.steps[0], again);
}

TEST_F(StoreTest, ColonsInIdsShareOneStepRunKey) {
  job::SystemStore store(root());
  block_on(store.save_step_run(step("x:y", "z")));
  block_on(store.save_step_run(step("x", "y:z")));
  EXPECT_EQ(store.step_runs.size(), 1u);
  EXPECT_EQ(store.get_step_run("x:y", "z")->run_id, "x");
  EXPECT_EQ(job::RunsIndexFile::from_json(parse(read("index/runs.json"))).steps.size(), 1u);
}

TEST_F(StoreTest, RunIdsThatAreNotOnePathComponentAreRefusedBeforeAnyFileIsTouched) {
  job::SystemStore store(root());
  block_on(store.load());
  for (std::string bad : {"..", "../escape", "", "."}) {
    EXPECT_THROW(block_on(store.save_run(run(bad))), job::InvalidStoreId) << bad;
    EXPECT_TRUE(store.runs.contains(bad));  // the map keeps the record, as for any failed save
  }
  auto bad_step = step("../escape", "s");
  EXPECT_THROW(block_on(store.save_step_run(bad_step)), job::InvalidStoreId);
  EXPECT_FALSE(fs::exists(root() + "/escape"));
  EXPECT_FALSE(fs::exists(root() + "/runs/meta.json"));
  EXPECT_FALSE(fs::exists(root() + "/meta.json"));
}

TEST_F(StoreTest, ScheduleIntervalsBeyondWhat32BitTimesHoldAreRefused) {
  job::SystemStore store(root());
  EXPECT_THROW(block_on(store.save_definition(definition("far", 35792))), job::InvalidDefinition);
  EXPECT_FALSE(store.definitions.contains("far"));
  EXPECT_FALSE(fs::exists(file("definitions.json")));
  block_on(store.save_definition(definition("ok", 35791)));
  EXPECT_EQ(store.get_definition("ok")->schedule->interval_minutes, 35791);
  // 35791 minutes in milliseconds is still a positive 32-bit difference.
  EXPECT_GT(job::job_time_diff(job::job_time_add(0, 35791 * 60000), 0), 0);
}

TEST_F(StoreTest, ALockHeldByAnotherProcessFailsRunAndStepSavesAtOnce) {
  job::SystemStore store(root());
  store.lock_wait_ms = 0;  // the refusal itself, without the wait
  block_on(store.load());
  block_on(store.save_run(run("r1", 10)));  // a save after this one takes the lock in one call
  std::string before = read("runs/r1/meta.json");
  {
    LockHolder holder(file(".store.lock"));
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0)
          block_on(store.save_run(run("r1", 20)));
        else
          block_on(store.save_step_run(step("r1", "s")));
        ADD_FAILURE() << "save " << i << " went through a lock held by another process";
      } catch (const trelmont::fsx::LockBusy& busy) {
        EXPECT_EQ(busy.owner(), holder.pid());
      }
    }
    EXPECT_EQ(read("runs/r1/meta.json"), before);
    EXPECT_FALSE(fs::exists(file("runs/r1/steps/s.json")));
  }
  block_on(store.save_step_run(step("r1", "s")));
  block_on(store.save_run(run("r1", 30)));
  block_on(store.flush());
  EXPECT_EQ(parse(read("runs/r1/meta.json")).at("started_at"), 30);
  auto index = parse(read("index/runs.json"));
  ASSERT_EQ(index.at("runs").as_array().size(), 1u);
  EXPECT_EQ(index.at("runs").as_array()[0].at("started_at"), 30);
  EXPECT_EQ(index.at("steps").as_array().size(), 1u);
}

TEST_F(StoreTest, ALockHeldByAnotherProcessFailsSavesAtOnceAndLeavesTheFileUnchanged) {
  job::SystemStore store(root());
  store.lock_wait_ms = 0;  // the refusal itself, without the wait
  block_on(store.save_memory(note("m1", "first")));
  std::string before = read("memories.json");

  {
    LockHolder holder(file(".store.lock"));
    try {
      block_on(store.save_memory(note("m2", "second")));
      FAIL() << "the save went through a lock held by another process";
    } catch (const trelmont::fsx::LockBusy& busy) {
      EXPECT_EQ(busy.owner(), holder.pid());
      // Refused at its one attempt, not after the wait a store gives a held lock unless told otherwise.
      EXPECT_EQ(busy.attempts(), 1);
    }
    EXPECT_EQ(read("memories.json"), before);
    ASSERT_TRUE(store.get_memory("m2"));  // queries see the record at once
    EXPECT_THROW(block_on(store.load()), trelmont::fsx::LockBusy);
    EXPECT_TRUE(store.get_memory("m2"));  // a load that cannot lock changes nothing
  }

  block_on(store.save_memory(note("m3", "third")));
  auto memories = parse(read("memories.json")).at("memories").as_array();
  ASSERT_EQ(memories.size(), 3u);
  EXPECT_EQ(memories[1].at("id"), "m2");
  EXPECT_TRUE(fs::exists(file(".store.lock")));
}

// A definition whose save failed is not kept: a new one is gone, a changed one is back as it was, so no
// scheduler acts on a definition the caller was told was refused, and a later save does not write it.
TEST_F(StoreTest, ADefinitionWhoseSaveFailedIsNotKept) {
  job::SystemStore store(root());
  store.lock_wait_ms = 0;  // the refusal itself, without the wait
  auto kept = definition("kept", 5);
  block_on(store.save_definition(kept));
  std::string before = read("definitions.json");
  {
    LockHolder holder(file(".store.lock"));
    auto changed = kept;
    changed.updated_at = 99;
    EXPECT_THROW(block_on(store.save_definition(changed)), trelmont::fsx::LockBusy);
    EXPECT_THROW(block_on(store.save_definition(definition("refused", 1))), trelmont::fsx::LockBusy);
  }
  EXPECT_FALSE(store.get_definition("refused"));
  ASSERT_TRUE(store.get_definition("kept"));
  EXPECT_EQ(store.get_definition("kept")->updated_at, 2);
  EXPECT_EQ(read("definitions.json"), before);
  block_on(store.save_definition(definition("later")));
  auto saved = parse(read("definitions.json")).at("definitions").as_array();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].at("id"), "kept");
  EXPECT_EQ(saved[0].at("updated_at"), 2);
  EXPECT_EQ(saved[1].at("id"), "later");
}

// With a lock wait set, loads and saves wait for a lock another process holds briefly, then land.
TEST_F(StoreTest, ALockWaitLetsSavesWaitForAnotherProcessesBriefLock) {
  job::SystemStore store(root());
  // A lock wait only a hung run reaches: the save goes on once the holder lets the lock go, whenever a
  // loaded machine gets the holder there.
  store.lock_wait_ms = testsupport::kLoadedMachineBoundMs;
  block_on(store.load());
  block_on(store.save_run(run("r1")));
  auto holder = std::make_unique<LockHolder>(file(".store.lock"));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->end();
    released = true;
  });
  EXPECT_NO_THROW(block_on(store.save_run(run("r2"))));  // the one-call form, then the waiting path
  EXPECT_TRUE(released) << "the save went on before the lock was let go";
  EXPECT_NO_THROW(block_on(store.save_memory(note("m1", "first"))));
  EXPECT_NO_THROW(block_on(store.load()));
  releaser.join();
  EXPECT_TRUE(fs::exists(file("runs/r2/meta.json")));
  EXPECT_EQ(parse(read("memories.json")).at("memories").as_array().size(), 1u);
}

// A controller save within the interval of the last controller rewrite is held back; its write waits for a
// lock another process holds and lands once that process lets it go.
TEST_F(StoreTest, AHeldBackDecisionSaveWaitsForAnotherProcessesLockThenLands) {
  constexpr std::string_view kState =
      R"({"controller_job_id":"j","controller_run_id":"r","family":"generic","objective":"o",)"
      R"("active_iteration_ids":[],"accepted_iteration_ids":[],"rejected_iteration_ids":[],"frontier":[],)"
      R"("metadata":null,"created_at":1,"updated_at":2})";
  constexpr std::string_view kDecision =
      R"({"id":"r:decision:s","controller_job_id":"j","controller_run_id":"r","iteration_id":"r:iter:s",)"
      R"("step_id":"s","verdict":"accepted","metadata":{},"created_at":3,"updated_at":3})";
  job::SystemStore store(root());
  block_on(store.load());
  std::unique_ptr<LockHolder> holder;
  block_on([&]() -> platform::Task<void> {
    co_await store.save_controller_state(raw<job::JobControllerState>(kState));  // written at once
    holder = std::make_unique<LockHolder>(file(".store.lock"));
    co_await store.save_controller_decision(raw<job::JobControllerDecision>(kDecision));  // held back
  }());
  ASSERT_TRUE(store.controller_decisions.contains("r:decision:s"));
  block_on(platform::sleep_ms(4 * job::kControllerFilesIntervalMs));
  EXPECT_FALSE(fs::exists(file("controller_decisions.json"))) << "written through the other process's lock";

  holder->end();
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  while (!fs::exists(file("controller_decisions.json")) && std::chrono::steady_clock::now() < deadline)
    block_on(platform::sleep_ms(10));
  ASSERT_TRUE(fs::exists(file("controller_decisions.json")));
  EXPECT_EQ(read("controller_decisions.json"),
            std::string(R"({"decisions":[)") + std::string(kDecision) + "]}");
  EXPECT_EQ(read("controller_states.json"), std::string(R"({"states":[)") + std::string(kState) + "]}");
}

TEST_F(StoreTest, ACorruptEntityFileLoadsTheRestAndIsNeverOverwritten) {
  {
    job::SystemStore store(root());
    block_on(store.save_definition(definition("d1")));
    block_on(store.save_run(run("r1")));
    block_on(store.save_chat_binding(raw<job::ChatBinding>(
        R"({"id":"b1","artifact_query":{},"scope":[],"created_at":1,"updated_at":1})")));
    block_on(store.save_job_proposal(storetest::proposal("p1")));
  }
  write_file("memories.json", R"({"memories":[{"id":"m1"},)");  // cut off mid-write by some other tool

  job::SystemStore store(root());
  std::string failure = error_text_of([&] { block_on(store.load()); });
  EXPECT_NE(failure.find("job::load_json_file FAILED: Failed to load job memories: "), std::string::npos)
      << failure;
  EXPECT_TRUE(store.get_definition("d1"));
  EXPECT_TRUE(store.get_run("r1"));
  EXPECT_TRUE(store.get_chat_binding("b1"));  // files after the bad one are loaded too
  EXPECT_TRUE(store.get_job_proposal("p1"));
  EXPECT_TRUE(store.list_memories().empty());
  EXPECT_EQ(store.refused_files().count(file("memories.json")), 1u);

  EXPECT_THROW(block_on(store.save_memory(note("m9"))), job::StoreFileRefused);
  EXPECT_THROW(block_on(store.save_memories()), job::StoreFileRefused);
  EXPECT_EQ(read("memories.json"), R"({"memories":[{"id":"m1"},)");
  block_on(store.save_chat_binding(raw<job::ChatBinding>(
      R"({"id":"b2","artifact_query":{},"scope":[],"created_at":1,"updated_at":1})")));  // other files save
                                                                                         // as usual

  // Once the file is repaired, a load takes it in and saves work again.
  write_file("memories.json", R"({"memories":[)" + note_json("m1") + "]}");
  block_on(store.load());
  EXPECT_TRUE(store.refused_files().empty());
  block_on(store.save_memory(note("m2")));
  EXPECT_EQ(read("memories.json"), R"({"memories":[)" + note_json("m1") + "," + note_json("m2") + "]}");
}

TEST_F(StoreTest, LoadFailureTextsNameTheFile) {
  struct Case {
    std::string file, content, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"definitions.json", "{", "Failed to load job definitions: "},
           {"definitions.json", "{}",
            "Failed to load job definitions: JsonDecodeError((, Missing field workflows))"},
           {"definitions.json", R"({"workflows":[]})",
            "Failed to load job definitions: JsonDecodeError((, Missing field definitions))"},
           {"chat_bindings.json", R"({"bindings":[{"id":5}]})",
            "Failed to load job chat bindings: JsonDecodeError((/bindings/0/id, String::from_json: expected "
            "string))"},
           {"controller_lineage.json", R"([])",
            "Failed to load controller lineage: JsonDecodeError((, Expected object to deserialize "
            "ControllerLineageFile))"},
       }) {
    testsupport::TempDir dir;
    std::string store_root = dir.file("jobs");
    fs::create_directories(store_root);
    testsupport::write_file(store_root + "/" + c.file, c.content);
    job::SystemStore store(store_root);
    std::string failure = error_text_of([&] { block_on(store.load()); });
    EXPECT_NE(failure.find(c.expected), std::string::npos) << c.file << ": " << failure;
    EXPECT_TRUE(store.list_definitions().empty());
  }
  // An unreadable file is the read's own error, without the message.
  fs::create_directories(root() + "/memories.json");
  job::SystemStore store(root());
  std::string failure = error_text_of([&] { block_on(store.load()); });
  EXPECT_EQ(failure.find("Failed to load"), std::string::npos) << failure;
  EXPECT_NE(failure.find("memories.json"), std::string::npos) << failure;
}

TEST_F(StoreTest, QueriesAndTheRunsIndexOrderAcrossA32BitWrap) {
  // Runs stamped just before and just after the low 32 bits of the clock wrap, saved in time order.
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  std::int64_t wrap_at = 400 * kWrap + (std::int64_t{1} << 31);  // where the signed 32-bit value wraps
  std::vector<std::pair<std::string, std::int64_t>> stamped = {{"q-before", wrap_at - 2000},
                                                               {"p-before", wrap_at - 1000},
                                                               {"a-after", wrap_at + 1000},
                                                               {"bb-after", wrap_at + 3000}};
  job::SystemStore store(root());
  for (const auto& [id, at] : stamped) block_on(store.save_run(run(id, job::job_time_from_epoch_ms(at))));
  // Queries answer in insertion order; the index follows the directory listing (shorter names first), with
  // in-memory records in the scan's places.
  std::vector<std::string> inserted = {"q-before", "p-before", "a-after", "bb-after"};
  std::vector<std::string> listed = {"a-after", "bb-after", "p-before", "q-before"};
  EXPECT_EQ(ids(store.list_runs()), inserted);
  block_on(store.flush());
  EXPECT_EQ(ids(job::RunsIndexFile::from_json(parse(read("index/runs.json"))).runs), listed);

  job::SystemStore reloaded(root());
  block_on(reloaded.load());
  EXPECT_EQ(ids(reloaded.list_runs()), listed);
  EXPECT_EQ(ids(job::RunsIndexFile::from_json(parse(read("index/runs.json"))).runs), listed);

  // Newest first compares the times unwrapped near now: the stored values after the wrap are negative, so a
  // plain signed comparison would put them last.
  std::int64_t now = wrap_at + 5000;
  auto runs = reloaded.list_runs();
  std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
    return job::newer_job_time(*a.started_at, *b.started_at, now);
  });
  EXPECT_EQ(ids(runs), (std::vector<std::string>{"bb-after", "a-after", "p-before", "q-before"}));
  EXPECT_LT(*reloaded.get_run("bb-after")->started_at, *reloaded.get_run("q-before")->started_at);
  EXPECT_EQ(job::run_elapsed_ms(*reloaded.get_run("q-before"), job::job_time_from_epoch_ms(now)), 7000);
}

TEST_F(StoreTest, TheIndexIsAFallbackForRunsTheScanCannotRead) {
  {
    job::SystemStore store(root());
    block_on(store.save_run(run("b")));
    block_on(store.save_run(run("lost")));
    block_on(store.save_run(run("aa")));
    block_on(store.save_run(run("c")));
  }
  write_file("runs/lost/meta.json", "not json");
  write_file("runs/c/meta.json", write(run("c", 42).to_json()));  // newer on disk than in the index
  write_file("runs/b/steps/notes.md", "x");
  write_file("runs/b/steps/old.json.bak", "x");
  fs::create_directories(file("runs/b/steps/dir.json"));
  write_file("runs/not-a-dir", "x");
  fs::create_symlink(file("runs/b"), file("runs/link"));

  job::SystemStore store(root());
  block_on(store.load());
  // The index (written by the saves in listing order) places the runs; the unreadable run comes from it.
  EXPECT_EQ(ids(store.list_runs()), (std::vector<std::string>{"b", "c", "aa", "lost"}));
  EXPECT_EQ(store.get_run("c")->started_at, 42);  // the scan wins
  EXPECT_TRUE(store.step_runs.empty());

  // Without a usable index the scan alone decides, in listing order (shorter names first).
  write_file("index/runs.json", R"({"runs":[]})");
  block_on(store.load());
  EXPECT_EQ(ids(store.list_runs()), (std::vector<std::string>{"b", "c", "aa"}));
  EXPECT_EQ(ids(job::RunsIndexFile::from_json(parse(read("index/runs.json"))).runs),
            (std::vector<std::string>{"b", "c", "aa"}));
}

// The index's places hold for the runs it shares with the scan; an item that does not decode makes the whole
// index unusable, also when the scan has its key (and so its record).
TEST_F(StoreTest, AnIndexItemThatDoesNotDecodeMakesTheWholeIndexUnusable) {
  {
    job::SystemStore store(root());
    for (const char* id : {"b", "aa", "c"}) block_on(store.save_run(run(id)));
  }
  auto text = [](const char* id) { return write(run(id).to_json()); };
  auto load_ids = [&](const std::string& items) {
    write_file("index/runs.json", R"({"runs":[)" + items + R"(],"steps":[]})");
    job::SystemStore store(root());
    block_on(store.load());
    return ids(store.list_runs());
  };
  EXPECT_EQ(load_ids(text("c") + "," + text("aa") + "," + text("b")),
            (std::vector<std::string>{"c", "aa", "b"}));
  EXPECT_EQ(load_ids(text("c") + "," + text("aa") + R"(,{"id":"b","status":7})"),
            (std::vector<std::string>{"b", "c", "aa"}));
}

// ---- a writer killed mid-save ----

constexpr const char* kWriterRootVariable = "JOB_STORE_TEST_WRITER_ROOT";

// Only as the child of the test below: saves one large memory over and over until it is killed.
TEST(StoreWriterChild, SavesMemoriesUntilKilled) {
  const char* writer_root = std::getenv(kWriterRootVariable);
  if (!writer_root) GTEST_SKIP() << "runs only as the child process of KilledWriterLeavesAWholeFile";
  job::SystemStore store(writer_root);
  for (int generation = 0;; ++generation) {
    job::MemoryRecord memory = note("m", std::string(256 * 1024, static_cast<char>('a' + generation % 26)));
    memory.metadata = boost::json::object{{"generation", generation}};
    block_on(store.save_memory(memory));
  }
}

// This binary again, running only `test` (stdout and stderr to /dev/null), with `variable` set to `value`.
pid_t start_child(const std::string& test, const char* variable, const std::string& value) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(variable) + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

pid_t start_writer(const std::string& store_root) {
  return start_child("StoreWriterChild.SavesMemoriesUntilKilled", kWriterRootVariable, store_root);
}

TEST_F(StoreTest, KilledWriterLeavesAWholeFile) {
  std::string path = file("memories.json");
  for (int round = 0; round < 6; ++round) {
    pid_t writer = start_writer(root());
    ASSERT_GT(writer, 0);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 17 * round));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

    auto memories = parse(testsupport::read_file(path)).at("memories").as_array();
    ASSERT_EQ(memories.size(), 1u);
    auto generation = memories[0].at("metadata").at("generation").as_int64();
    EXPECT_EQ(memories[0].at("content").as_string(),
              std::string(256 * 1024, static_cast<char>('a' + generation % 26)));
  }
  job::SystemStore store(root());
  block_on(store.load());  // leftovers of interrupted replaces are no store files
  EXPECT_TRUE(store.get_memory("m"));
}

// ---- a process killed inside a save's follow-up ----

constexpr const char* kFollowUpRootVariable = "JOB_STORE_TEST_FOLLOW_UP_ROOT";

job::JobRunEvent started_event() {
  return job::JobRunEvent{
      "r1", "job", "job.started", 3, std::nullopt, job::RunStatus::Running, "started", boost::json::object()};
}

job::JobRunEvent completed_event() {
  return job::JobRunEvent{"r1",
                          "job",
                          "job.completed",
                          4,
                          std::nullopt,
                          job::RunStatus::Succeeded,
                          "completed",
                          boost::json::object()};
}

// Only as the child of the test below: saves r1 Pending, then Running with a follow-up that writes
// <root>/../follow-up.json when the root's name ends in "after" and kills the process either way.
TEST(StoreFollowUpChild, DiesInsideTheFollowUp) {
  const char* child_root = std::getenv(kFollowUpRootVariable);
  if (!child_root) GTEST_SKIP() << "runs only as the child process of AKillInsideAFollowUpKeepsTheRecord";
  std::string root = child_root;
  const bool write_first = root.ends_with("after");
  const bool ended = root.ends_with("ended");
  job::SystemStore store(root);
  block_on(store.load());
  block_on(store.save_run(run("r1")));
  job::JobRun running = run("r1", 3);
  running.status = ended ? job::RunStatus::Succeeded : job::RunStatus::Running;
  std::string marker = root + "/../follow-up.json";
  block_on(store.save_run(running, job::RecordFollowUp{[&] {
                                                         if (write_first)
                                                           testsupport::write_file(marker, "{}");
                                                         ::raise(SIGKILL);
                                                       },
                                                       {ended ? completed_event() : started_event()}}));
  ADD_FAILURE() << "the follow-up did not kill the process";
}

// The follow-up starts only once the record is renamed into place, and its events only once its own write
// is done: a kill inside it loses neither, and logs no event. A record that says the run ended is the
// exception: its end event is in the log before the record, so the kill leaves the two agreeing.
TEST_F(StoreTest, AKillInsideAFollowUpKeepsTheRecord) {
  struct Case {
    const char* name;
    const char* status;
    bool marker;
    std::vector<job::JobRunEvent> logged;
  };
  const std::vector<Case> cases = {
      {"before", "Running", false, {}},
      {"after", "Running", true, {}},
      {"ended", "Succeeded", false, {completed_event()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = dir_.file(std::string(c.name) + "/jobs-" + c.name);
    fs::create_directories(root);
    pid_t child = start_child("StoreFollowUpChild.DiesInsideTheFollowUp", kFollowUpRootVariable, root);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    job::SystemStore store(root);
    block_on(store.load());
    ASSERT_TRUE(store.get_run("r1"));
    EXPECT_EQ(parse(testsupport::read_file(store.run_meta_file("r1"))).at("status"), c.status);
    EXPECT_EQ(fs::exists(root + "/../follow-up.json"), c.marker);
    EXPECT_EQ(block_on(store.list_run_events("r1")), c.logged);
  }
}

// A follow-up that fails after its record is written raises once the save is complete: the record stays
// saved and indexed, and no event is appended; the next save of the run carries its follow-up as usual.
TEST_F(StoreTest, AFailedFollowUpRaisesAfterTheRecordIsSaved) {
  job::SystemStore store(root());
  block_on(store.load());
  block_on(store.save_run(run("r1")));
  job::JobRun running = run("r1", 3);
  running.status = job::RunStatus::Running;
  EXPECT_THROW(
      block_on(store.save_run(
          running, job::RecordFollowUp{[] { throw platform::Failure("no checkpoint"); }, {started_event()}})),
      platform::Failure);
  EXPECT_EQ(parse(read("runs/r1/meta.json")).at("status"), "Running");
  EXPECT_TRUE(block_on(store.list_run_events("r1")).empty());

  block_on(store.save_step_run(step("r1", "a"), job::RecordFollowUp{{}, {started_event()}}));
  block_on(store.flush());
  EXPECT_EQ(block_on(store.list_run_events("r1")), std::vector<job::JobRunEvent>{started_event()});
  auto index = parse(read("index/runs.json"));
  EXPECT_EQ(index.at("runs").as_array().at(0).at("status"), "Running");
  EXPECT_EQ(index.at("steps").as_array().size(), 1u);
}

}  // namespace
