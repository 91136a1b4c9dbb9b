/*
 * Checks the book result from both ends. The first test feeds it real package results and compares
 * the written file, the key order, the ids and the artifact list; the second calls the helpers
 * with small hand-made JSON to pin the fallbacks. Both work on a temporary book whose directory
 * name matters, because it serves as the book id when the command names none.
 */
#include "scrivel/read_model/book_result.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/packages/manifest.hpp"
#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

class BookResults : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  // Reads dir_, so it must stay declared after it. The last part, "my-book", turns up in the
  // expected event ids.
  std::string book_ = dir_.path() + "/my-book";
};

TEST_F(BookResults, RecordFromRealPackageResults) {
  fs::create_directories(book_ + "/tools/x");
  testsupport::write_file(book_ + "/tools/x/run.sh", "echo hi\n");
  // The ids hold "/" and ":" on purpose: each becomes "_" in file names and composed ids but stays
  // as given in run_id and in the summary.
  auto command = json::parse(R"({"command":"package","packet":{"command_id":"c:1"}})");
  // The finish entry has neither output nor answer, which forces the summary that counts
  // artifacts.
  auto execution = json::parse(R"({"tool_results":[
      {"tool":"write","accepted":true,"result":{"metadata":{"path":"tools/x/run.sh"}}},
      {"tool":"shell","accepted":true,"result":{}},
      {"tool":"finish","accepted":true,"result":{"output":"","metadata":{}}}]})");
  auto packages = block_on(runtime_turn_package_results("s/1", book_, command, execution, 10));
  ASSERT_EQ(packages.size(), 2u);
  json::array results(packages.begin(), packages.end());
  auto list = block_on(runtime_turn_book_results("s/1", book_, command, execution, results, 20));
  ASSERT_EQ(list.size(), 1u);
  const auto& record = list[0];
  auto file =
      json::parse(testsupport::read_file(book_ + "/portable/app-tool/scrivel/s_1/book-result-c_1.json"));
  // What the call returns and what it wrote must be the same JSON.
  EXPECT_EQ(file, record);
  // Pins the order of the keys, which follows the field lists of the record forms.
  EXPECT_EQ(testkit::joined_keys(record),
            "kind,protocol,owner,source,session_id,book_root,command_id,result_id,result_path,created_at,"
            "book_result,executable_book_event,package_results,");
  EXPECT_EQ(testkit::joined_keys(record.at("book_result")),
            "result_id,summary,artifacts,memory_candidates,requires_review,notify_vellmar,");
  EXPECT_EQ(testkit::joined_keys(record.at("executable_book_event")),
            "protocol,id,source,book_id,command_id,result_id,run_id,event_type,accepted,requires_review,"
            "notify_vellmar,summary,artifacts,evidence_id,review_path,");
  // The result file leads. The two package results add four different paths between them, and
  // repeats are dropped.
  EXPECT_EQ(
      json::write(record.at("book_result").at("artifacts")),
      R"(["portable/app-tool/scrivel/s_1/book-result-c_1.json","tools/x/run.sh",)"
      R"("portable/app-tool/scrivel/s_1/package-c_1.json",)"
      R"("portable/app-tool/scrivel/s_1/sources/c_1/tools/x/run.sh","portable/app-tool/scrivel/s_1/index.json"])");
  const auto& event = record.at("executable_book_event");
  EXPECT_EQ(event.at("id"), json::value("book-event-my-book-scrivel-s_1-c_1"));
  EXPECT_EQ(event.at("run_id"), json::value("s/1"));
  EXPECT_EQ(event.at("event_type"), json::value("review_required"));
  EXPECT_EQ(event.at("review_path"), json::value(nullptr));
  // Five is the length of the list above: result file, source, manifest, promoted source and
  // index.
  EXPECT_EQ(event.at("summary"),
            json::value("Tarnwick produced 5 executable Pagrel artifact(s) for command `c:1`."));
  EXPECT_EQ(record.at("result_id"), json::value("scrivel-s_1-c_1"));
  EXPECT_EQ(record.at("package_results").as_array().size(), 2u);
}

TEST_F(BookResults, EdgeCases) {
  // Without packages the call returns early, so not even the directory of the result file may
  // appear.
  EXPECT_TRUE(block_on(runtime_turn_book_results("s", book_, json::object{}, json::object{}, {}, 1)).empty());
  EXPECT_FALSE(fs::exists(book_ + "/portable"));

  // The first package falls back to artifact_path, skips the 7, and adds "a" once although three
  // places name it. The second brings only "i.json", as "m.json" is already listed. The third has
  // an array where the manifest object belongs; it reads as empty and adds nothing.
  auto packages = json::parse(R"([
      {"path":"","artifact_path":"dist/a.tgz","package_manifest":{"manifest_path":"m.json",
        "candidate_paths":["a",7,"a"],"source_inventory":[{"path":"a","promoted_path":""},{"path":"b"}]}},
      {"path":"m.json","package_manifest":{"manifest_path":"m.json"},"package_index":{"manifest_path":"i.json"}},
      {"package_manifest":[]}])")
                      .as_array();
  EXPECT_EQ(runtime_turn_book_result_artifacts(packages, "r.json"),
            (std::vector<std::string>{"r.json", "dist/a.tgz", "m.json", "a", "b", "i.json"}));

  // Wraps a bare list of tool results into the execution object that the function expects.
  auto finish = [](const char* results) {
    return runtime_turn_finish_answer(json::parse(std::string(R"({"tool_results":)") + results + "}"));
  };
  EXPECT_EQ(finish(R"([{"tool":"finish","result":{"output":"","metadata":{"answer":"from metadata"}}}])"),
            "from metadata");
  // The first finish entry is empty, so the search has to go on to the second.
  EXPECT_EQ(finish(R"([{"tool":"finish","result":{}},{"tool":"finish","result":{"output":"second"}}])"),
            "second");
  // Output of another tool is never taken for the answer.
  EXPECT_EQ(finish(R"([{"tool":"read","result":{"output":"x"}}])"), "");

  // The packet's book_id beats workspace_id, whatever the order of the keys in the JSON.
  EXPECT_EQ(runtime_turn_book_result_book_id(json::parse(R"({"workspace_id":"w","packet":{"book_id":"p"}})"),
                                             "/b/root"),
            "p");
  EXPECT_EQ(runtime_turn_book_result_book_id(json::parse(R"({"workspace_id":"w"})"), "/b/root"), "w");
  EXPECT_EQ(runtime_turn_book_result_book_id(json::object{}, "/b/root"), "root");

  // Without a command id the files and ids use "session"; the record keeps the empty id. A second call
  // replaces the file.
  auto one = block_on(runtime_turn_book_results("s", book_, json::object{}, json::object{}, packages, 1));
  EXPECT_EQ(one[0].at("result_path"), json::value("portable/app-tool/scrivel/s/book-result-session.json"));
  EXPECT_EQ(one[0].at("command_id"), json::value(""));
  EXPECT_EQ(one[0].at("executable_book_event").at("id"), json::value("book-event-my-book-scrivel-s-session"));
  // Same session and command, hence the same path; only the time differs, so reading 2 below
  // proves that the file was replaced.
  block_on(runtime_turn_book_results("s", book_, json::object{}, json::object{}, packages, 2));
  auto file =
      json::parse(testsupport::read_file(book_ + "/portable/app-tool/scrivel/s/book-result-session.json"));
  EXPECT_EQ(file.at("created_at"), json::value(2));
}

}  // namespace
