// A conversation that holds a large record does not hold the process's loop: a turn whose tool answers
// 10 MiB (its text counted for the next request's budget), a model reply whose tool call carries 10 MiB of
// arguments (read from the stream, parsed and counted), and a chat resumed from a file holding such a
// record (read, decoded, and counted again for its next turn). Each process the tests start writes its stall
// reports into a folder of the test's own, which must stay empty, and whose reports reach the suite's. How
// fast the gateway answers /health while its run's turn handles the record is measured by
// bench/busy_latency_bench.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/scoped_env.hpp"
#include "support/stall_reports.hpp"
#include "support/tmux.hpp"

// The test bodies below are lambda coroutines awaited where they are made (with_fake_server owns them).
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace busy_conversation {

using namespace testsupport::e2e;

// The record's size: 10 MiB, and 2 MiB under the address sanitizer, which handles each byte about five times
// slower (the loop's share of it then costs about what 10 MiB costs in the plain build).
constexpr std::size_t kRecordBytes = std::size_t{testsupport::kAddressSanitizer ? 2 : 10} << 20;
// The model's context window, in tokens, when the record is to stay in the requests.
constexpr std::int32_t kWideWindow = 100'000'000;

// The stall reports a folder holds, each report's text.
std::vector<std::string> reports_in(const std::string& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    out.push_back(testsupport::read_file(e.path().string()));
  return out;
}

std::string joined(const std::vector<std::string>& reports) {
  std::string all;
  for (const auto& r : reports) all += r + "\n----\n";
  return all.substr(0, 20000);
}

// A stall report folder of the test's own, for the processes a test starts: read after each run, and its
// reports copied into the suite's folder (when the suite names one), so that a run of the suite fails on
// them too.
class StallFolder {
 public:
  StallFolder() { fs::create_directories(path()); }
  std::string path() const { return dir_.path() + "/stalls"; }
  void hand_to(RunOptions& o) const { o.env[platform::stall::kReportFolderVariable] = path(); }
  void expect_none(const std::string& when) const {
    const auto reports = reports_in(path());
    EXPECT_TRUE(reports.empty()) << when << ": " << reports.size() << " stall reports\n" << joined(reports);
    if (const char* suite = std::getenv(testsupport::kSuiteStallReports); suite && !reports.empty())
      for (const auto& e : fs::directory_iterator(path()))
        fs::copy_file(e.path(), fs::path(suite) / e.path().filename(), fs::copy_options::skip_existing);
  }

 private:
  TempDir dir_;
};

// A command whose standard output is one line of kRecordBytes bytes of words.
std::string large_output_command() {
  return "head -c " + std::to_string(kRecordBytes / 4 * 3) + " /dev/urandom | base64 -w0";
}

// kRecordBytes of numbered lines of text.
std::string large_text() {
  std::string text;
  text.reserve(kRecordBytes + 64);
  for (int i = 0; text.size() < kRecordBytes; ++i) text += "line " + std::to_string(i) + " of the big file\n";
  return text;
}

FakeReply large_output_call() {
  return testsupport::tool_call_reply(
      "execute_command", json::object{{"command", large_output_command()}, {"max_output_lines", 10}});
}

FakeReply large_write_call() {
  return testsupport::tool_call_reply("write_to_file",
                                      json::object{{"path", "big.txt"}, {"content", large_text()}});
}

struct Case {
  std::string name;
  FakeReply (*reply)();
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a command's 10 MiB output", &large_output_call},
      {"a write of 10 MiB content", &large_write_call},
  };
  return all;
}

TEST(BusyConversation, ExecHandlesALargeRecordOffTheLoop) {
  const testsupport::RunTheWatchedProgram watched;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir home, work;
    StallFolder stalls;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      testsupport::write_fake_providers(home.path(), model.url() + "/v1");
      testsupport::write_file(work.file("prompt.txt"), "go");
      model.push(c.reply());
      model.push(testsupport::text_reply("Done."));
      RunOptions o = testsupport::home_options(home.path(), work.path());
      stalls.hand_to(o);
      auto r =
          co_await run_tarnwick_off_loop({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"}, o);
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
      EXPECT_EQ(model.requests().size(), 2u);
    });
    stalls.expect_none(c.name);
  }
}

// The ids of the conversations stored under `home`.
std::vector<std::string> conversation_ids(const std::string& home) {
  std::vector<std::string> ids;
  const std::string dir = home + "/.ostrane/products/tarnwick/conversations";
  if (!fs::exists(dir)) return ids;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") ids.push_back(e.path().stem().string());
  return ids;
}

Task<bool> wait_for(const testsupport::TmuxSession& t, std::string text) {
  co_return co_await platform::run_blocking([&t, text] { return t.wait_for(text); });
}

// The line chat resumed from a file that holds a 10 MiB record: the file read back and decoded, the next
// turn's request counted and sent, with the loop free throughout.
TEST(BusyConversation, TheLineChatResumesALargeConversationOffTheLoop) {
  const testsupport::RunTheWatchedProgram watched;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir home, work;
    StallFolder stalls;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      // A window the record fits in: it stays in the conversation, to be counted again after the resume.
      support::write_fake_provider(home.path(), model.url() + "/v1", kWideWindow);
      testsupport::write_file(work.file("prompt.txt"), "go");
      model.push(c.reply());
      model.push(testsupport::text_reply("Done."));
      RunOptions o = testsupport::home_options(home.path(), work.path());
      auto r =
          co_await run_tarnwick_off_loop({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"}, o);
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
      const auto ids = conversation_ids(home.path());
      EXPECT_EQ(ids.size(), 1u);
      if (ids.size() != 1) co_return;
      const std::string command =
          "cd " + work.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
          platform::stall::kReportFolderVariable + "=" + stalls.path() + " " + testsupport::tarnwick_bin() +
          " -m fake/m -r " + ids.front() + "; echo \"exited $?\"; sleep 600";
      testsupport::TmuxSession tmux(command, home.path(), 100, 40);
      EXPECT_TRUE(co_await wait_for(tmux, "Done.\n$")) << tmux.capture();
      model.push(testsupport::text_reply("answer after"));
      tmux.type("once more");
      tmux.keys({"Enter"});
      EXPECT_TRUE(co_await wait_for(tmux, "answer after\n$")) << tmux.capture();
      const auto request = co_await model.wait_for_requests(3);
      EXPECT_NE(request.body.find("once more"), std::string::npos) << request.body.substr(0, 2000);
      tmux.keys({"C-d"});
      EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
    });
    stalls.expect_none(c.name);
  }
}

// A gateway's run whose turn handles the record, between the model's reply and the next request (the call's
// arguments parsed, the tool run, the record counted for the request's budget): the gateway's loop is never
// held for a stall's length.
void run_gateway_cases() {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir home, cwd;
    StallFolder stalls;
    const testsupport::ScopedEnv reports(platform::stall::kReportFolderVariable, stalls.path());
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      support::write_fake_provider(home.path(), model.url() + "/v1", kWideWindow);
      model.push(c.reply());
      model.set_default(testsupport::text_reply("Done."));
      auto gw = co_await platform::run_blocking(
          [&] { return std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
      EXPECT_NE(gw->port(), 0) << gw->read_log();
      if (gw->port() == 0) co_return;
      const std::string bearer = "Authorization: Bearer " + testsupport::gateway_token(home.path());
      auto accepted = co_await testsupport::curl_coded_async(
          gw->url("/v1/agent"), {"-X", "POST", "-H", bearer, "--data-binary",
                                 R"({"message":"go","model":"fake/m","run_id":"big1"})"});
      EXPECT_EQ(accepted.status, 202) << accepted.body;
      co_await model.wait_for_requests(2);
      EXPECT_GT(model.requests()[1].body.size(), kRecordBytes) << "the record was sent with the next request";
    });
    stalls.expect_none(c.name);
  }
}

TEST(BusyConversation, GatewayRunHandlesALargeRecordWithoutAStall) {
  const testsupport::RunTheWatchedProgram watched;
  run_gateway_cases();
}

}  // namespace busy_conversation

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
