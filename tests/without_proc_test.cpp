// The conversation store against the built executable where no /proc shows the process (a pid namespace of
// its own without its /proc mounted, or /proc covered by an empty file system in a mount namespace of its
// own): exec saves its conversation and the conversation commands read it. And whatever a clone or another
// user plants in the conversations folder (a FIFO, a link to /dev/zero, a sparse file far past the bound) is
// named with its reason and passed over within seconds, the reader's memory staying small.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace without_proc {
namespace {

using namespace testsupport::e2e;

bool runs_here(const std::vector<std::string>& argv) { return testsupport::run(argv).status == 0; }

// A way of running a command where no /proc shows it as it numbers itself: the namespace's command, what the
// shell does first, and a check that it holds.
struct NoProc {
  const char* name;
  std::vector<std::string> unshare;
  std::string first;
  std::string holds;
};

const NoProc kWays[] = {
    {"PidNamespaceWithoutItsProc",
     {"unshare", "-pf", "--kill-child"},
     "",
     "test $$ = 1 && test \"$(readlink /proc/self)\" != 1"},
    {"ProcCoveredByAnEmptyFileSystem",
     {"unshare", "--mount", "--propagation", "private"},
     "mount -t tmpfs none /proc && ",
     "! test -e /proc/self"},
};

// `script` run by sh in the namespace of `way`.
std::vector<std::string> in_namespace(const NoProc& way, const std::string& script) {
  std::vector<std::string> argv = way.unshare;
  argv.insert(argv.end(), {"sh", "-c", way.first + script});
  return argv;
}

std::string conversations_folder(const std::string& home) {
  return home + "/.ostrane/products/tarnwick/conversations";
}

std::vector<std::string> conversation_ids(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(conversations_folder(home), ec))
    if (e.path().extension() == ".json") out.push_back(e.path().stem().string());
  return out;
}

TEST(WithoutProc, ExecSavesItsConversationAndTheCommandsReadIt) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kNoProcNeedsThePlainBuild;
  if (::geteuid() != 0) GTEST_SKIP() << "a namespace of its own needs root";
  for (const NoProc& way : kWays) {
    SCOPED_TRACE(way.name);
    if (!runs_here(in_namespace(way, way.holds))) {
      ADD_FAILURE() << way.name << " cannot be made here";
      continue;
    }
    TempDir home, ws;
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      testsupport::write_fake_providers(home.path(), model.url() + "/v1");
      model.push(testsupport::tool_call_reply("execute_command",
                                              json::object{{"command", "echo ran > " + ws.file("ran.txt")}}));
      model.push(testsupport::text_reply("Done."));
      testsupport::write_file(ws.file("prompt.txt"), "Run the command");
      RunOptions options = testsupport::home_options(home.path(), ws.path());
      const std::string bin = testsupport::tarnwick_bin();
      const auto exec = co_await platform::run_blocking([&] {
        return testsupport::run(
            in_namespace(way, "exec " + bin + " exec --model fake/m --prompt-file prompt.txt"), options);
      });
      EXPECT_EQ(exec.status, 0) << exec.out << exec.err;
      EXPECT_EQ(testsupport::read_file(ws.file("ran.txt")), "ran\n");
      const auto ids = conversation_ids(home.path());
      EXPECT_EQ(ids.size(), 1U) << exec.out << exec.err;
      if (ids.size() != 1) co_return;
      const auto listed = co_await platform::run_blocking(
          [&] { return testsupport::run(in_namespace(way, "exec " + bin + " conversations"), options); });
      EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
      EXPECT_NE(listed.out.find("1. " + ids[0] + "\n"), std::string::npos) << listed.out << listed.err;
      const auto shown = co_await platform::run_blocking([&] {
        return testsupport::run(in_namespace(way, "exec " + bin + " conversation " + ids[0]), options);
      });
      EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
      EXPECT_NE(shown.out.find("Run the command"), std::string::npos) << shown.out << shown.err;
    });
  }
}

// The daemon where /proc is covered: given the executable's path it serves and loads the saved conversations;
// without it, one line says it needs /proc before anything is written.
TEST(WithoutProc, TheDaemonServesWithItsExecutablePathAndOtherwiseSaysItNeedsProc) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kNoProcNeedsThePlainBuild;
  if (::geteuid() != 0) GTEST_SKIP() << "a namespace of its own needs root";
  const NoProc& way = kWays[1];
  if (!runs_here(in_namespace(way, way.holds))) GTEST_SKIP() << way.name << " cannot be made here";
  TempDir home, serve;
  const std::string product = serve.path() + "/.ostrane/products/tarnwick";
  const std::string saved = "0b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d";
  fs::create_directories(product + "/conversations");
  testsupport::write_file(
      product + "/conversations/" + saved + ".json",
      R"({"name":"n","id":")" + saved +
          R"(","events":[],"created_at":1,"updated_at":2,"cwd":"/w","web_search":false})");
  RunOptions options = testsupport::home_options(home.path(), serve.path());
  options.env["OPENROUTER_API_KEY"] = "test-key";
  const std::string bin = testsupport::tarnwick_bin();
  const std::string daemon = "exec " + bin + " daemon --port 0 --serve " + serve.path();

  const auto refused = testsupport::run(in_namespace(way, daemon), options);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("The tarnwick daemon needs /proc, which is not mounted here"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_FALSE(fs::exists(product + "/daemon.json"));

  testsupport::Child child(in_namespace(way, daemon + " " + bin), options.env, serve.path(),
                           home.file("daemon.log"));
  const int port = child.wait_for_port("Starting HTTP server on port ");
  ASSERT_NE(port, 0) << child.output();
  const auto health = testsupport::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                        "http://127.0.0.1:" + std::to_string(port) + "/v1/health"});
  EXPECT_EQ(health.out, "200");
  EXPECT_NE(child.output().find("Loaded conversation '" + saved + "'"), std::string::npos) << child.output();
  EXPECT_EQ(::kill(child.pid(), SIGTERM), 0);
  EXPECT_EQ(child.wait(testsupport::kLoadedMachineBoundMs), 128 + SIGTERM) << child.output();
}

// What is planted in the place of a conversation file, and the words its refusal gives.
struct Planted {
  const char* name;
  const char* id;
  void (*plant)(const std::string& path);
  std::string reason;
  bool said_in_listing = true;  // a link is passed over by the listing without a word
};

const Planted kPlanted[] = {
    {"Fifo", "1b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d",
     [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
    {"LinkToDevZero", "2b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d",
     [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file", false},
    {"SparseFilePastTheBound", "3b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d",
     [](const std::string& p) {
       testsupport::write_file(p, "{");
       fs::resize_file(p, std::uintmax_t{100} << 30);
     },
     "larger than 67108864 bytes"},
};

constexpr const char* kGood = "0b7e9d2a-1c3f-4a5b-8c6d-7e8f9a0b1c2d";
// What a reader of the planted folder may hold at most.
constexpr long kMemoryBoundKib = 200L << 10;

// Runs tarnwick with `args` under the home, its address space capped (so a regression fails here instead of
// exhausting the machine) and its peak resident memory measured.
struct Measured {
  testsupport::RunResult result;
  long peak_kib = 0;
};
Measured run_bounded(const std::string& home, const std::vector<std::string>& args) {
  TempDir scratch;
  std::string script = testsupport::kAddressSanitizer ? "exec \"$@\"" : "ulimit -v 8388608; exec \"$@\"";
  std::vector<std::string> argv{"sh",
                                "-c",
                                script,
                                "sh",
                                testsupport::test_program("peak_rss"),
                                scratch.file("peak"),
                                testsupport::tarnwick_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options = testsupport::home_options(home, scratch.path());
  // A reader that waited on a FIFO or read a huge file whole would reach the hung-run bound (its outcome,
  // not its time, fails the test).
  options.timeout_ms = testsupport::kLoadedMachineBoundMs;
  Measured m;
  m.result = testsupport::run(argv, options);
  if (fs::exists(scratch.file("peak"))) m.peak_kib = std::stol(testsupport::read_file(scratch.file("peak")));
  return m;
}

TEST(PlantedConversationFiles, AreNamedAndPassedOverWithinSecondsInBoundedMemory) {
  TempDir home;
  const std::string folder = conversations_folder(home.path());
  fs::create_directories(folder);
  testsupport::write_file(
      folder + "/" + kGood + ".json",
      std::string(R"({"name":"kept","id":")") + kGood +
          R"(","events":[],"created_at":1,"updated_at":2,"cwd":"/w","web_search":false})");
  for (const Planted& p : kPlanted) p.plant(folder + "/" + p.id + ".json");

  const auto listed = run_bounded(home.path(), {"conversations"});
  EXPECT_EQ(listed.result.status, 0) << listed.result.out << listed.result.err;
  EXPECT_NE(listed.result.out.find("1. " + std::string(kGood) + "\n    Name: kept\n"), std::string::npos)
      << listed.result.out;
  if (!testsupport::kAddressSanitizer) EXPECT_LT(listed.peak_kib, kMemoryBoundKib);
  for (const Planted& p : kPlanted) {
    SCOPED_TRACE(p.name);
    const std::string path = folder + "/" + p.id + ".json";
    // One warning line in the listing names the file and why (none for a link).
    std::size_t lines = 0;
    for (std::size_t at = listed.result.out.find(path); at != std::string::npos;
         at = listed.result.out.find(path, at + 1))
      ++lines;
    EXPECT_EQ(lines, p.said_in_listing ? 1U : 0U) << listed.result.out;
    if (p.said_in_listing)
      EXPECT_NE(listed.result.out.find("Failed to load conversation from '" + path + "': " + p.reason),
                std::string::npos)
          << listed.result.out;
    EXPECT_EQ(listed.result.out.find(std::string(p.id) + "\n    Name"), std::string::npos)
        << listed.result.out;

    // Asked for by id: refused in one line.
    const auto shown = run_bounded(home.path(), {"conversation", p.id});
    EXPECT_EQ(shown.result.status, 1);
    EXPECT_EQ(shown.result.out, "Conversation " + std::string(p.id) + " could not be read from " + path +
                                    ": " + p.reason + "\n")
        << shown.result.err;
    if (!testsupport::kAddressSanitizer) EXPECT_LT(shown.peak_kib, kMemoryBoundKib);
  }
}

}  // namespace
}  // namespace without_proc
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
