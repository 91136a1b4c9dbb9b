/*
 * Runs the checkpoint store against a temporary directory and checks both sides of it: what the
 * map holds and what the files contain. Files are planted by hand to test loading, including ones
 * that must be skipped or must fail, and saves are read back as exact text. Coroutines are driven
 * to completion with block_on, so each step is finished before the next check.
 */
#include "job/store/checkpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/test_errors.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using jobtest::error_text_of;
namespace fs = std::filesystem;
using platform::block_on;

class CheckpointStoreTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.file("jobs/checkpoints"); }
  void put(const std::string& name, const std::string& text) const {
    fs::create_directories(dir());
    testsupport::write_file(dir() + "/" + name, text);
  }
  // Loads again on each call; since a load empties the map first, the result reflects only the
  // files present now.
  std::vector<std::string> loaded_ids() {
    block_on(store_.load());
    std::vector<std::string> out;
    for (const auto& r : store_.list()) out.push_back(r.job_id);
    return out;
  }

  testsupport::TempDir dir_;
  // Declared after dir_ because its initialiser uses dir_, and members are initialised in
  // declaration order.
  job::CheckpointStore store_{dir_.file("jobs/checkpoints")};
};

TEST_F(CheckpointStoreTest, MissingDirectoryLoadsEmpty) {
  EXPECT_TRUE(loaded_ids().empty());
  // Loading must not create the directory; only saving does.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(CheckpointStoreTest, LoadsJsonFilesInListingOrderUnderTheirJobIds) {
  put("b.json", R"({"job_id":"b","retry_attempts":0})");
  put("a.json", R"({"job_id":"a","retry_attempts":0})");
  put("aa.json", R"({"job_id":"aa","retry_attempts":0})");
  put("notes.txt", "not json");
  // A directory whose name ends in .json passes the suffix check but is no regular file, so it is
  // skipped without an error.
  fs::create_directories(dir() + "/x.json");
  // The shorter names come first, so "aa" follows "b" despite the alphabet.
  EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"a", "b", "aa"}));

  // The file name and the job id differ on purpose, and 1.9 is read into the integer field as 1.
  put("other.json", R"({"job_id":"j1","retry_attempts":1.9})");
  auto ids = loaded_ids();
  EXPECT_EQ(ids.back(), "j1");
  EXPECT_EQ(store_.get("j1")->retry_attempts, 1);
  block_on(store_.save_checkpoint(*store_.get("j1")));
  // Saving writes to the path built from the job id and leaves the file it was loaded from in
  // place, so both now exist.
  EXPECT_TRUE(fs::exists(dir() + "/j1.json"));
  EXPECT_TRUE(fs::exists(dir() + "/other.json"));
}

TEST_F(CheckpointStoreTest, RecordsRoundTripWithOnlyPresentKeys) {
  // The unknown member is ignored on load and therefore gone once the record is saved again.
  put("j.json", R"({"job_id":"j","retry_attempts":0,"extra":true})");
  loaded_ids();
  block_on(store_.save_checkpoint(*store_.get("j")));
  EXPECT_EQ(testsupport::read_file(dir() + "/j.json"), R"({"job_id":"j","retry_attempts":0})");

  job::CheckpointRecord full{"k", -1, 2, 3, 4, "r9", 2, 5, "r8"};
  block_on(store_.save_checkpoint(full));
  EXPECT_EQ(testsupport::read_file(dir() + "/k.json"),
            R"({"job_id":"k","last_triggered_at":-1,"last_started_at":2,"last_completed_at":3,)"
            R"("last_success_at":4,"last_run_id":"r9","retry_attempts":2,"next_retry_at":5,)"
            R"("retry_source_run_id":"r8"})");
  // A second save of the same job replaces its entry, so the count stays at 2 ("j" and "k") and
  // "j" keeps its first place.
  block_on(store_.save_checkpoint(full));
  EXPECT_EQ(store_.list().size(), 2u);  // one entry per job, at the place of its first save
  EXPECT_EQ(store_.list()[0].job_id, "j");
  job::CheckpointStore reloaded(dir());
  block_on(reloaded.load());
  EXPECT_EQ(reloaded.get("k"), full);
}

TEST_F(CheckpointStoreTest, BadFilesFailTheLoadNamingThePath) {
  struct Case {
    std::string text, expected;
  };
  // An empty object lacks both required keys and names retry_attempts. Null is refused even for an
  // optional time, and 2147483648 is one more than a 32-bit signed integer holds.
  std::vector<Case> cases = {
      {"{}", "JsonDecodeError((, Missing field retry_attempts))"},
      {R"({"retry_attempts":0})", "JsonDecodeError((, Missing field job_id))"},
      {R"({"job_id":"j","retry_attempts":0,"next_retry_at":null})",
       "JsonDecodeError((/next_retry_at, Int::from_json: expected number))"},
      {R"({"job_id":"j","retry_attempts":0,"last_started_at":2147483648})",
       "JsonDecodeError((/last_started_at, Int::from_json: overflow))"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    // Overwrites the same file each time, so every load meets only the current case.
    put("j.json", c.text);
    std::string text = error_text_of([&] { block_on(store_.load()); });
    EXPECT_NE(text.find("Failed to load job checkpoint from " + dir() + "/j.json: " + c.expected),
              std::string::npos)
        << text;
  }
}

TEST_F(CheckpointStoreTest, JobIdsWithSlashAreRefusedButKeptInMemory) {
  job::CheckpointRecord record;
  record.job_id = "a/b";
  EXPECT_THROW(block_on(store_.save_checkpoint(record)), job::InvalidCheckpointJobId);
  EXPECT_EQ(store_.get("a/b"), record);
  // The directory exists but holds no file, which shows that the refusal comes after creating it
  // and before writing.
  EXPECT_TRUE(fs::is_empty(dir()));
}

}  // namespace
