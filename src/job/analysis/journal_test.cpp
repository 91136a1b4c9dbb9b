/*
 * Checks the tool journal from its text shortening up to the file on disk and the log lines drawn
 * from it. Entries are compared as written JSON, which fixes key order as well as content. The
 * file tests run in temporary folders and read back what the asynchronous write left there,
 * including the case where a link stands in its way. The log test builds a journal, puts it
 * through the metadata and renders it, so both ends of that path have to agree.
 */
#include "job/analysis/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace {

namespace json = boost::json;
using platform::json::parse;
using platform::json::write;

// The request of step `step_id` of run `run_id` (of job `job_id`) working in `cwd`; the rest as defaulted.
job::AnalysisRequest step_request(std::string job_id, std::string run_id, std::string step_id,
                                  std::string cwd) {
  job::AnalysisRequest request;
  request.job_id = std::move(job_id);
  request.run_id = std::move(run_id);
  request.step_id = std::move(step_id);
  request.cwd = std::move(cwd);
  return request;
}

TEST(AnalysisToolJournal, TextCompactionCountsCodePoints) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The white space around the 400 letters is not counted, as trimming comes first. Blank text
  // stays empty at any limit, while "x" at limit 0 is all dots. "été" with limit 2 is cut at byte
  // 3, where the third code point starts, so no character is split although "é" takes two bytes.
  const Case cases[] = {
      {std::string(401, 'a'), 400, std::string(400, 'a') + "..."},
      {std::string(400, 'a'), 400, std::string(400, 'a')},
      {" \n\t" + std::string(400, 'a') + "\r\n ", 400, std::string(400, 'a')},
      {" \n\t ", 5, ""},
      {"x", 0, "..."},
      {"ab" + emoji + emoji + "c", 3, "ab" + emoji + "..."},
      {emoji + emoji, 2, emoji + emoji},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job::compact_tool_journal_text(c.text, c.limit), c.expected) << c.text << " " << c.limit;
}

TEST(AnalysisToolJournal, EntriesAndTheBoundedJournal) {
  ai::ToolCall call{.id = "c1", .name = "read_file", .arguments = std::string(500, 'x')};
  json::value start = job::analysis_tool_call_start_entry(call);
  // 500 characters are cut to 400, and the three dots bring the size to 403.
  EXPECT_EQ(start.at("arguments").as_string().size(), 403u);
  EXPECT_EQ(write(job::analysis_tool_call_start_entry({.id = "c2", .name = "t", .arguments = std::nullopt})),
            R"({"phase":"start","tool":"t","call_id":"c2","arguments":""})");
  // The preview is trimmed to "done", while the outcome object is stored under "result" as given.
  EXPECT_EQ(
      write(job::analysis_tool_call_finish_entry(call, true, json::object{{"n", 1}}, " done ")),
      R"({"phase":"finish","tool":"read_file","call_id":"c1","preview":"done","ok":true,"result":{"n":1}})");
  EXPECT_EQ(
      write(job::analysis_tool_call_finish_entry(call, false, "bad", "bad")),
      R"({"phase":"finish","tool":"read_file","call_id":"c1","preview":"bad","ok":false,"error":"bad"})");

  job::AnalysisToolJournal journal;
  // Plain numbers will do as entries, since the journal never looks inside them. The 21st push
  // drops number 1, leaving 2 to 21.
  for (int i = 1; i <= 21; ++i) job::push_analysis_tool_journal_entry(journal, json::value(i));
  ASSERT_EQ(journal.size(), 20u);
  EXPECT_EQ(journal.front(), json::value(2));
  EXPECT_EQ(journal.back(), json::value(21));
  // Built at 25 directly, past the limit that pushing keeps. The marked last entry shows that the
  // tail is what remains.
  job::AnalysisToolJournal long_one(25, json::value(0));
  long_one.back() = 9;
  EXPECT_EQ(job::recent_analysis_tool_journal(long_one).size(), 20u);
  EXPECT_EQ(job::recent_analysis_tool_journal(long_one).back(), json::value(9));
}

TEST(AnalysisToolJournal, SessionEntryUsesTheOptionalForm) {
  job::AnalysisRequest request = step_request("j", "r", "s", "/w");
  request.enable_tools = false;
  EXPECT_EQ(write(job::analysis_session_journal_entry(request)),
            R"({"phase":"session","event":"started","job_id":"j","run_id":"r","step_id":"s","cwd":"/w",)"
            R"("execution_mode":null,"execution_target":null,"enable_tools":false,"enabled_tools":[],)"
            R"("web_search":false,"timeout_ms":null})");
  request.execution_mode = "acp";
  // The time-out sits in the nested step metadata, and the session entry has to find it there too.
  request.metadata = json::object{{"step_metadata", json::object{{"timeout_ms", 60000}}}};
  // enable_tools is still false at this point, yet "read_file" is listed: the list follows the
  // tool contract and the flag is recorded separately.
  request.tool_contract.read_files = true;
  json::value entry = job::analysis_session_journal_entry(request);
  EXPECT_EQ(write(entry.at("execution_mode")), R"(["acp"])");
  EXPECT_EQ(write(entry.at("timeout_ms")), "[60000]");
  EXPECT_EQ(write(entry.at("enabled_tools")), R"(["read_file"])");
}

TEST(AnalysisToolJournal, PathsFollowTheSuiteRoot) {
  job::AnalysisRequest request = step_request("", "run-1", "abc", "/suite/books/b1");
  EXPECT_EQ(job::analysis_tool_journal_dir(request), "/suite/.tmp/products/tarnwick/tool-journals");
  // The whole name is spelled out because the path has to stay the same from one call to the next;
  // the step id alone, "abc", is not the complete segment.
  EXPECT_EQ(job::analysis_tool_journal_path(request),
            "/suite/.tmp/products/tarnwick/tool-journals/tool-journal-run-1-abc-771846975.json");
  // Without a "books" folder above it, the working directory serves as its own suite root.
  request.cwd = "/w/other/b1";
  EXPECT_EQ(job::analysis_tool_journal_dir(request), "/w/other/b1/.tmp/products/tarnwick/tool-journals");
}

TEST(AnalysisToolJournal, FileHoldsThePrettySessionEntry) {
  testsupport::TempDir dir;
  job::AnalysisRequest request = step_request("", "r", "s", dir.path());
  // The request is passed as a copy, so it can still be used below to work out the path and the
  // expected entry.
  platform::block_on(job::initialize_analysis_tool_journal(request));
  const std::string path = job::analysis_tool_journal_path(request);
  const std::string text = testsupport::read_file(path);
  EXPECT_EQ(parse(text), json::value(json::array{job::analysis_session_journal_entry(request)}));
  // Parsing ignores layout, so the line breaks and the two-space steps of the pretty form are
  // checked on the raw text.
  EXPECT_NE(text.find("\n  {\n    \"phase\": \"session\""), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also holds, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The working directory is a project's checkout, which may carry `.tmp` or a folder below it as a link to a
// folder outside (also the suite's, for a book's workspace): the write is refused naming the link, and
// nothing appears where it leads.
TEST(AnalysisToolJournal, NothingIsWrittenThroughALinkTheCheckoutCarries) {
  namespace fs = std::filesystem;
  struct Case {
    std::string workspace;  // below the temporary folder
    std::string link;       // likewise, to <temporary folder>/outside
  };
  const std::string scratch = "w/.tmp/products/tarnwick";
  // The link moves one folder deeper with each of the first four cases, so every level of the walk
  // is tried. In the last one the workspace is a book, and the link is in the suite two levels up,
  // where its journal belongs.
  for (const Case& c : std::vector<Case>{{"w", "w/.tmp"},
                                         {"w", "w/.tmp/products"},
                                         {"w", scratch},
                                         {"w", scratch + "/tool-journals"},
                                         {"s/books/b1", "s/.tmp"}}) {
    SCOPED_TRACE(c.link);
    testsupport::TempDir dir;
    fs::create_directories(dir.file("outside"));
    fs::create_directories(dir.file(c.workspace));
    // The link's parent must exist before the link can be made, but the link's own name must still
    // be free, so folders are created only down to the parent.
    fs::create_directories(fs::path(dir.file(c.link)).parent_path());
    fs::create_symlink(dir.file("outside"), dir.file(c.link));
    // Stays empty if nothing is raised, and the comparison below then fails. Any other type of
    // error escapes the catch and fails the test as well.
    std::string refused;
    try {
      platform::block_on(
          job::initialize_analysis_tool_journal(step_request("j", "r", "s", dir.file(c.workspace))));
    } catch (const trelmont::fsx::RefusedEntry& e) {
      refused = e.text();
    }
    // The refusal names the link itself, not the journal folder that was asked for.
    EXPECT_EQ(refused, dir.file(c.link) + " is left alone: it is a symbolic link");
    EXPECT_TRUE(fs::is_empty(dir.file("outside")));
  }
}

TEST(AnalysisToolJournal, ExecutionMetadataAndLogLines) {
  job::AnalysisRequest request = step_request("j", "r", "s", "/w");
  EXPECT_EQ(
      write(job::analysis_execution_metadata(request)),
      R"({"job_id":"j","run_id":"r","step_id":"s","execution_isolation":null,"role_runtime_contract":null})");
  request.execution_isolation = json::object{{"mode", "shared"}};
  request.role_runtime_contract = job::default_role_runtime_contract("robot", json::object{});
  json::object m = job::analysis_execution_metadata(request);
  EXPECT_EQ(write(m["execution_isolation"]), R"({"mode":"shared"})");
  // The contract is wrapped in a one-element array, hence at(0), while the isolation object above
  // stands bare.
  EXPECT_EQ(m["role_runtime_contract"].as_array().at(0).at("role_id"), json::value("robot"));

  job::AnalysisToolJournal journal{job::analysis_session_journal_entry(request)};
  // Odd numbers become start entries and even ones finish entries, which succeed when divisible by
  // four: t4 and t8 are ok, t2 and t6 are errors. The 130-character text fits the entry's preview
  // limit of 280 and is cut to 120 only when rendered.
  for (int i = 1; i <= 9; ++i) {
    ai::ToolCall call{.id = std::to_string(i), .name = "t" + std::to_string(i), .arguments = "{}"};
    journal.push_back(i % 2 ? job::analysis_tool_call_start_entry(call)
                            : job::analysis_tool_call_finish_entry(call, i % 4 == 0, json::value(nullptr),
                                                                   std::string(130, 'p')));
  }
  json::object with = job::analysis_execution_metadata_with_tool_journal(request, journal);
  // One session entry and nine calls stay below the limit of 20, so the metadata holds them all.
  EXPECT_EQ(with["tool_call_journal"].as_array().size(), 10u);
  std::vector<std::string> lines = job::analysis_tool_journal_logs(with);
  const std::string preview = std::string(120, 'p') + "...";
  const std::vector<std::string> expected{
      "tool journal: " + job::analysis_tool_journal_path(request),
      "tool[finish]: t4 ok " + preview,
      "tool[start]: t5 args={}",
      "tool[finish]: t6 error " + preview,
      "tool[start]: t7 args={}",
      "tool[finish]: t8 ok " + preview,
      "tool[start]: t9 args={}",
  };
  // Entries 5 to 10 of the ten (t4..t9): the session entry and t1..t3 are left out.
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(job::analysis_tool_journal_logs(json::array{}).empty());

  with["timed_out"] = true;
  with["timeout_ms"] = 1500;
  // The time-out line comes second, after the path and before the entries.
  EXPECT_EQ(job::analysis_tool_journal_logs(with).at(1),
            "timed_out: true, timeout_ms: 1500 (the content is the answer given before the time-out)");
}

TEST(AnalysisToolJournal, RenderingAndCompactEntries) {
  // An "ok" that is missing or not a boolean reads as unknown. A missing preview leaves the line
  // ending in a space, and arguments that are not a string leave nothing after "args=".
  const std::pair<std::string, std::optional<std::string>> renders[] = {
      {R"({"phase":"finish","tool":"t","preview":"x"})", "tool[finish]: t unknown x"},
      {R"({"phase":"finish","tool":"t","ok":"yes"})", "tool[finish]: t unknown "},
      {R"({"phase":"start","tool":"t","arguments":5})", "tool[start]: t args="},
      {R"({"phase":"queued","tool":"t"})", "tool[queued]: t"},
      {R"({"phase":"session","event":"started"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [entry, line] : renders)
    EXPECT_EQ(job::render_analysis_tool_journal_entry(parse(entry)), line) << entry;
  // The input keys are out of order on purpose: the output has the fixed order, has lost "result",
  // and gains no empty "preview".
  EXPECT_EQ(
      write(job::compact_analysis_tool_journal_entry(parse(
          R"({"result":{"big":1},"arguments":"a","ok":true,"tool":"t","phase":"finish","call_id":"c"})"))),
      R"({"phase":"finish","tool":"t","call_id":"c","ok":true,"arguments":"a"})");
  // None of the kept keys is present, so the object comes back unchanged; the bare number below
  // does too.
  EXPECT_EQ(write(job::compact_analysis_tool_journal_entry(parse(R"({"event":"started"})"))),
            R"({"event":"started"})");
  EXPECT_EQ(write(job::compact_analysis_tool_journal_entry(parse("7"))), "7");
}

}  // namespace
