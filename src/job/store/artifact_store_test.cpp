/*
 * Runs the artifact store against a real temporary directory and compares its results with the
 * files on disk and the in-memory map. The fixture gives each test a fresh store, and the request
 * helper fixes job id and artifact type, so writes share a version line unless a test changes the
 * type or passes a key. Times are mostly passed in explicitly, which lets tests place stamps on
 * either side of a wrap or sign change of the 32-bit job time.
 */
#include "job/store/artifact_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using platform::json::parse;

job::ArtifactWriteRequest request(const std::string& run_id, std::string content, bool append_only = false,
                                  std::optional<std::string> key = std::nullopt) {
  job::ArtifactWriteRequest r;
  r.run_id = run_id;
  r.job_id = "job";
  r.artifact_type = "analysis.report";
  r.logical_key = std::move(key);
  r.content_type = "text/markdown";
  r.metadata = boost::json::object();
  r.content = std::move(content);
  r.append_only = append_only;
  return r;
}

class ArtifactStoreTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("jobs"); }
  std::string read(const std::string& relative) const {
    return testsupport::read_file(root() + "/" + relative);
  }
  // block_on finishes each write before the next starts, which keeps the store's rule that writes
  // to one version line do not overlap.
  job::ArtifactRecord write(job::ArtifactWriteRequest r, const std::string& id, job::JobTime now) {
    return block_on(artifacts_.write(std::move(r), id, now));
  }
  std::vector<std::string> index_ids() const {
    std::vector<std::string> out;
    boost::json::value index = parse(read("index/artifacts.json"));
    for (const auto& item : index.at("artifacts").as_array()) out.emplace_back(item.at("id").as_string());
    return out;
  }

  // Declaration order matters: store_ is built from dir_, and artifacts_ holds a reference to
  // store_, so each must outlive the one after it.
  testsupport::TempDir dir_;
  job::SystemStore store_{dir_.file("jobs")};
  job::ArtifactStore artifacts_{store_};
};

TEST_F(ArtifactStoreTest, FirstWriteMakesContentRecordAndIndex) {
  auto record = write(request("r1", "# Report"), "a1", -7);
  EXPECT_EQ(record.id, "a1");
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.path, root() + "/artifacts/a1/content.txt");
  EXPECT_EQ(read("artifacts/a1/content.txt"), "# Report");
  EXPECT_EQ(read("artifacts/a1/record.json"), platform::json::write(record.to_json()));
  EXPECT_EQ(read("index/artifacts.json"),
            R"({"artifacts":[)" + platform::json::write(record.to_json()) + "]}");
  EXPECT_EQ(block_on(artifacts_.read_text("a1")), "# Report");

  // After a restart the map holds exactly the index's records.
  job::SystemStore reloaded(root());
  block_on(reloaded.load());
  // The stamp of -7 also shows that a negative job time survives the trip through the index.
  EXPECT_EQ(reloaded.get_artifact("a1"), record);
}

TEST_F(ArtifactStoreTest, VersionsAndReuse) {
  write(request("r1", "one"), "a1", 10);
  auto same_run = write(request("r1", "two"), "a-other", 20);
  EXPECT_EQ(same_run.id, "a1");  // rewritten in place
  EXPECT_EQ(same_run.version, 1);
  EXPECT_EQ(same_run.created_at, 20);
  EXPECT_EQ(read("artifacts/a1/content.txt"), "two");
  EXPECT_EQ(index_ids(), (std::vector<std::string>{"a1"}));

  // Another run may not rewrite a1, but the version line leaves the run out, so the highest
  // version 1 leads to 2.
  auto other_run = write(request("r2", "three"), "a2", 30);
  EXPECT_EQ(other_run.id, "a2");
  EXPECT_EQ(other_run.version, 2);

  // No logical key never reuses or counts a keyed record, and the reverse.
  auto keyed = write(request("r2", "k", false, "key"), "a3", 40);
  EXPECT_EQ(keyed.id, "a3");
  EXPECT_EQ(keyed.version, 1);

  // Append-only: every write a new version; a repeated proposed id replaces in place.
  EXPECT_EQ(write(request("r2", "x", true), "b1", 50).version, 3);
  EXPECT_EQ(write(request("r2", "y", true), "b2", 60).version, 4);
  // The highest version is now 4, so this gets 5 although b1 held 3; the map entry is replaced and
  // keeps its position, as the index order shows.
  EXPECT_EQ(write(request("r2", "z", true), "b1", 70).version, 5);
  EXPECT_EQ(index_ids(), (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));
}

TEST_F(ArtifactStoreTest, ArchivedRecordsAreNotReusedButCount) {
  auto record = write(request("r1", "one"), "a1", 10);
  record.status = job::ArtifactStatus::Archived;
  record.archived_at = 11;
  // Saving under the same id replaces the Active record, so the next write finds nothing to reuse,
  // yet it still counts version 1 and takes 2.
  block_on(store_.save_artifact(record));
  auto next = write(request("r1", "two"), "a2", 20);
  EXPECT_EQ(next.id, "a2");
  EXPECT_EQ(next.version, 2);
}

TEST_F(ArtifactStoreTest, FileNames) {
  EXPECT_EQ(job::ArtifactStore::default_file_name("application/json"), "content.json");
  EXPECT_EQ(job::ArtifactStore::default_file_name("application/json; charset=utf-8"), "content.bin");
  EXPECT_EQ(job::ArtifactStore::default_file_name("Application/JSON"), "content.bin");
  EXPECT_EQ(job::ArtifactStore::default_file_name("text/plain"), "content.txt");
  EXPECT_EQ(job::ArtifactStore::default_file_name("application/pdf"), "content.bin");
  auto named = request("r1", "data");
  named.file_name = "report.md";
  EXPECT_EQ(write(named, "a1", 1).path, root() + "/artifacts/a1/report.md");
}

TEST_F(ArtifactStoreTest, RefusedNamesWriteNothing) {
  for (const char* name : {"", ".", "..", "a/b", "record.json"}) {
    auto r = request("r1", "x");
    r.file_name = name;
    EXPECT_THROW(write(r, "a1", 1), job::InvalidArtifactName) << name;
  }
  // An id names the artifact's directory, so anything but one plain component is refused.
  const std::vector<std::string> ids = {"", ".", "..", "../x", "a/b", "/abs", "x/..", std::string("a\0b", 3)};
  // The last id is built with a length of 3, which keeps the NUL and the b; without it the string
  // would end as a valid a.
  for (const std::string& id : ids) {
    EXPECT_THROW(write(request("r1", "x", true), id, 1), job::InvalidArtifactName) << id;
    EXPECT_THROW((void)store_.artifact_dir(id), job::InvalidArtifactName) << id;
  }
  EXPECT_TRUE(store_.artifacts.empty());
  // No directory means the check threw before make_directories_quietly ran.
  EXPECT_FALSE(fs::exists(root() + "/artifacts"));
  EXPECT_FALSE(fs::exists(dir_.file("x")));
}

TEST_F(ArtifactStoreTest, ReadText) {
  EXPECT_FALSE(block_on(artifacts_.read_text("none")));
  write(request("r1", "x"), "a1", 1);
  // Only the file goes; the record stays in the map, so this covers a missing file rather than an
  // unknown id.
  fs::remove(root() + "/artifacts/a1/content.txt");
  EXPECT_FALSE(block_on(artifacts_.read_text("a1")));
  auto binary = request("r1", std::string("\xff\xfe", 2));
  binary.content_type = "application/octet-stream";
  // A different type is needed here: with analysis.report in run r1 the write would reuse a1, and
  // b1 would not exist.
  binary.artifact_type = "blob";
  write(binary, "b1", 2);
  // Bytes that are not UTF-8 are read as text allows.
  EXPECT_EQ(block_on(artifacts_.read_text("b1")), "\uFFFD\uFFFD");
}

TEST_F(ArtifactStoreTest, ListingOrders) {
  auto t = [](const char* type) {
    auto r = request("r1", "x", true);
    r.artifact_type = type;
    return r;
  };
  write(t("a"), "old", 100);
  write(t("b"), "negative", -100);  // 200 ms before 100, across the wrap of the 32-bit time
  write(t("c"), "new", 200);
  auto other = request("r2", "x", true);
  write(other, "other", 300);
  job::ArtifactQuery by_run;
  by_run.run_id = "r1";
  std::vector<std::string> ids;
  // Near 7 * 2^32 + 1000 the stamps 200, 100 and -100 read as 7 * 2^32 plus those values. Taken as
  // an unsigned number, -100 would be 4294967196 and sort first.
  for (const auto& r : artifacts_.list(by_run, (std::int64_t{7} << 32) + 1000)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "negative"}));
  EXPECT_EQ(artifacts_.list().size(), 4u);
  ids.clear();
  for (const auto& r : store_.list_artifacts()) ids.push_back(r.id);
  // The store's own list sorts nothing: it gives map order, here the order of first saves.
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "negative", "new", "other"}));
  EXPECT_EQ(store_.list_artifacts("r2").size(), 1u);
  EXPECT_EQ(artifacts_.get("other")->run_id, "r2");
}

// 2^40 is a multiple of 2^32 and leaves the low 32 bits alone, so the stamps 2 seconds before and
// after the turn are 2147481648 and -2147481648. A plain signed comparison would call v1 the
// newest.
TEST_F(ArtifactStoreTest, OrdersAcrossTheSignChangeOfTheJobTime) {
  // Stamps a few seconds either side of the instant the 32-bit time turns negative.
  constexpr std::int64_t kTurn = (std::int64_t{1} << 40) + (std::int64_t{1} << 31);
  auto at = [](std::int64_t offset_ms) { return job::job_time_from_epoch_ms(kTurn + offset_ms); };
  ASSERT_GT(at(-2000), 0);
  ASSERT_LT(at(2000), 0);

  // Listing: the version stamped after the turn is the newest.
  write(request("r1", "before", true), "v1", at(-2000));
  write(request("r1", "after", true), "v2", at(2000));
  std::vector<std::string> ids;
  for (const auto& r : artifacts_.list(std::nullopt, kTurn + 5000)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v2", "v1"}));

  // Reuse: with two Active records of one identity, a rewrite takes the newer one (v2), not the older.
  auto rewritten = write(request("r1", "again"), "proposed", at(4000));
  // At 4000 ms past the turn the cast in existing_mutable_bytes_record gives 2147487648; v2 then
  // reads as 2147485648 and v1 as 2147481648, so v2 is newer.
  EXPECT_EQ(rewritten.id, "v2");
  EXPECT_EQ(read("artifacts/v2/content.txt"), "again");
  EXPECT_EQ(read("artifacts/v1/content.txt"), "before");
}

}  // namespace
