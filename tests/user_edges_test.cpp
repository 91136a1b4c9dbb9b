// What a user meets at the edges of the first steps, run as the built program under a temporary HOME: a
// configuration file that does not parse is named with its fault, a failed read or write names its file
// and cause (a full or read-only home needs a small file system of its own, mounted as root: without root
// those cases skip), `gateway health` and `connect` take --json, a refused proposal profile names the file
// it was looked for in, the help words say where things are, and `scripts/run` keeps standard output for
// the program's own lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: owned by with_fake_server,
// which awaits it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

std::string product(const std::string& root) { return root + "/.ostrane/products/tarnwick"; }

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::write_file(path, text);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct UserEdges : ::testing::Test {
  TempDir home, cwd;
  RunOptions options() const { return testsupport::home_options(home.path(), cwd.path()); }
  RunResult run(const std::vector<std::string>& args) const {
    return testsupport::run_tarnwick(args, options());
  }
};

// A providers file or a project tarnwick.json that cannot be used is named, with its fault and where it is,
// once per process, by every command that reads it, next to what the command says of the missing model.
TEST_F(UserEdges, ABrokenConfigurationFileIsNamedOncePerProcess) {
  struct File {
    std::string name;
    std::string path;
    std::string text;
    std::string fault;  // the line on standard error
  };
  const std::string providers = product(home.path()) + "/providers.json";
  const std::string project = product(cwd.path()) + "/tarnwick.json";
  const std::string serve_providers = product(cwd.path()) + "/providers.json";
  const File files[] = {
      {"trailing comma", providers,
       "{\"providers\": {\"fake\": {\"baseUrl\": \"http://127.0.0.1:1\", \"models\": [{\"id\": \"m\"}],}}}\n",
       "providers.json: " + providers +
           " is not valid JSON: Invalid character '}' at line 1, column 82; its settings are not used until "
           "it "
           "is fixed\n"},
      {"providers that do not decode", project,
       R"({"models": {"providers": {"p": {"models": [{"name": "x"}]}}}})",
       "tarnwick.json: " + project +
           " is not usable: ModelConfig::from_json: missing 'id' field at /models/providers/p/models/0; its "
           "settings are not used until "
           "it is fixed\n"},
      // Settings files are JSON, which is UTF-8: a byte that is not is named with its place, never read as
      // U+FFFD (a key with a replaced byte would fail later as a wrong key).
      {"a key that is not UTF-8", providers,
       "{\"providers\": {\"fake\": {\"baseUrl\": \"http://127.0.0.1:1\", \"apiKey\": \"k\xE9y\", "
       "\"models\": [{\"id\": \"m\"}]}}}\n",
       "providers.json: " + providers +
           " is not valid JSON: the byte 0xE9 at offset 69 (line 1, column 70) is not UTF-8, which JSON text "
           "is; its settings are not used until it is fixed\n"},
      {"a Latin-1 letter on a later line", project, "{\n  \"note\": \"caf\xE9\"\n}\n",
       "tarnwick.json: " + project +
           " is not valid JSON: the byte 0xE9 at offset 16 (line 2, column 15) is not UTF-8, which JSON text "
           "is; its settings are not used until it is fixed\n"},
  };
  struct Command {
    std::vector<std::string> args;
    std::string said;  // what the command says besides
  };
  testsupport::write_file(cwd.file("p.txt"), "hello");
  const Command commands[] = {
      {{"exec", "--prompt-file", "p.txt", "-m", "fake/m"},
       "No model available; please configure a model first."},
      {{"onboard", "status", "--home", home.path(), "--cwd", cwd.path()}, "Providers: "},
  };
  for (const auto& f : files) {
    fs::remove_all(home.path() + "/.ostrane");
    fs::remove_all(cwd.path() + "/.ostrane");
    put(f.path, f.text);
    for (const auto& c : commands) {
      auto r = run(c.args);
      EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << f.name << "\n" << r.out << r.err;
      EXPECT_EQ(count_of(r.err, f.fault), 1U) << f.name << " " << c.args[0] << "\n" << r.err;
    }
  }
  // The daemon reads the serving folder's files: its refusal comes with the fault too.
  fs::remove_all(cwd.path() + "/.ostrane");
  put(serve_providers, files[0].text);
  auto daemon = run({"daemon", "-p", "0", "-s", cwd.path()});
  EXPECT_EQ(daemon.status, 1) << daemon.out << daemon.err;
  EXPECT_NE((daemon.out + daemon.err).find("no model configured"), std::string::npos)
      << daemon.out << daemon.err;
  const std::string fault =
      "providers.json: " + serve_providers + " is not valid JSON: Invalid character '}' at line 1, column 82";
  EXPECT_EQ(count_of(daemon.err, fault), 1U) << daemon.err;
}

// A settings file saved as "UTF-8 with BOM" (Windows Notepad, PowerShell 5) is read as the same file
// without the mark by every reader of it: the providers, the model, the workspace and the gateway's token all
// come through, and nothing is named as a fault.
TEST_F(UserEdges, SettingsFilesSavedWithAByteOrderMarkAreRead) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string workspace = cwd.path() + "/work";
  fs::create_directories(workspace);
  put(product(home.path()) + "/providers.json",
      bom + R"({"providers": {"bom": {"baseUrl": "http://127.0.0.1:1/v1", "apiKey": "k",)"
            R"( "models": [{"id": "m"}]}}})");
  put(product(home.path()) + "/tarnwick.json",
      bom + "{\n  \"agents\": {\"defaults\": {\"model\": {\"primary\": \"bom/m\"}, \"workspace\": \"" +
          workspace + "\"}},\n  \"gateway\": {\"auth\": {\"token\": \"t0ken\"}}\n}\n");
  auto r = run({"onboard", "status", "--home", home.path(), "--cwd", cwd.path()});
  for (const std::string& line :
       std::vector<std::string>{"Config exists: true", "Primary model: bom/m", "Providers: 1",
                                "Workspace: " + workspace, "Gateway auth token: configured"})
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("bom/m"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("not valid JSON"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("U+FEFF"), std::string::npos) << r.err;
  // A fault after the mark is placed as an editor shows it, the mark taking no column.
  put(product(home.path()) + "/tarnwick.json", bom + "{\"a\": caf\xE9}");
  r = run({"onboard", "status", "--home", home.path(), "--cwd", cwd.path()});
  EXPECT_NE(r.err.find("the byte 0xE9 at offset 12 (line 1, column 10) is not UTF-8"), std::string::npos)
      << r.err;
  put(product(home.path()) + "/tarnwick.json", bom + "{\"a\": }");
  r = run({"onboard", "status", "--home", home.path(), "--cwd", cwd.path()});
  EXPECT_NE(r.err.find("is not valid JSON: Invalid character '}' at line 1, column 7"), std::string::npos)
      << r.err;
}

// With --json, a failure of health or connect is one JSON object on standard output; against a running
// gateway they succeed with their lines.
TEST_F(UserEdges, GatewayHealthAndConnectTakeJson) {
  for (const char* word : {"health", "connect"}) {
    auto r = run({"gateway", word, "--json", "--url", "http://127.0.0.1:1", "--home", home.path()});
    EXPECT_EQ(r.status, 1) << word << "\n" << r.out << r.err;
    ASSERT_EQ(count_of(r.out, "\n"), 1U) << word << "\n" << r.out;
    auto value = json::parse(r.out);
    ASSERT_TRUE(value.is_object()) << r.out;
    EXPECT_EQ(value.as_object().size(), 1U) << r.out;
    EXPECT_TRUE(value.as_object().at("error").is_string()) << r.out;
  }
  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  auto health =
      run({"gateway", "health", "--json", "--url", gw.url(), "--token", gw.token(), "--home", home.path()});
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  EXPECT_EQ(health.out.rfind("Status: ", 0), 0U) << health.out;
  auto connect =
      run({"gateway", "connect", "--json", "--url", gw.url(), "--token", gw.token(), "--home", home.path()});
  EXPECT_EQ(connect.status, 0) << connect.out << connect.err;
  // Its lines are log records: with --json on standard error, which leaves standard output to a failure.
  EXPECT_EQ(connect.out, "");
  EXPECT_NE(connect.err.find("\"msg\":\"Connected to gateway v"), std::string::npos) << connect.err;
}

// Whether one line of `text` names a file under `under` and says `cause`.
bool names_file_and_cause(const std::string& text, const std::string& under, const std::string& cause) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find("'" + under) != std::string::npos && line.find(cause) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// A home whose state is a small file system of its own (tmpfs), filled to its last byte or made read-only.
struct SmallHome : UserEdges {
  bool mounted = false;
  std::string state() const { return home.path() + "/.ostrane"; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(state());
    if (testsupport::run({"mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", state()}).status != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
    testsupport::write_git_identity(home.path());
  }
  void TearDown() override {
    if (mounted) testsupport::run({"umount", "-l", state()});
  }
  // Fills the file system to its last byte, then gives `pages` pages back.
  void fill_up(std::uintmax_t pages = 0) const {
    const std::string filler = state() + "/fill";
    fs::remove(filler);
    testsupport::run({"sh", "-c", "cat /dev/zero >> \"$1\" 2>/dev/null; true", "sh", filler});
    fs::resize_file(filler, fs::file_size(filler) - pages * 4096);
  }
  void make_read_only() const {
    ASSERT_EQ(testsupport::run({"mount", "-o", "remount,ro", state()}).status, 0);
  }
};

// On a full home, what could not be written is named with the cause: by exec, by onboard init, and by a
// gateway that cannot start.
TEST_F(SmallHome, AFullHomeNamesWhatCouldNotBeWritten) {
  const std::string cause = "No space left on device";
  testsupport::write_file(cwd.file("p.txt"), "hello");
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    testsupport::write_fake_providers(home.path(), s.url() + "/v1");
    s.set_default(testsupport::text_reply("Done."));
    fill_up();
    RunOptions o = options();
    auto exec = co_await platform::run_blocking(
        [o] { return testsupport::run_tarnwick({"exec", "--prompt-file", "p.txt", "-m", "fake/m"}, o); });
    EXPECT_EQ(exec.status, 1) << exec.out << exec.err;
    EXPECT_TRUE(names_file_and_cause(exec.out + exec.err, state(), cause)) << exec.out << exec.err;
  });
  auto init = run({"onboard", "init", "--home", home.path(), "--cwd", cwd.path()});
  EXPECT_EQ(init.status, 1) << init.out << init.err;
  EXPECT_TRUE(names_file_and_cause(init.out + init.err, state(), cause)) << init.out << init.err;
  // A gateway that cannot store its token does not start.
  fs::remove_all(state() + "/products");
  fill_up();
  auto gateway =
      testsupport::run_tarnwick({"gateway", "start", "--port", "0", "--home", home.path()}, options());
  EXPECT_EQ(gateway.status, 1) << gateway.out << gateway.err;
  EXPECT_TRUE(
      names_file_and_cause(gateway.out + gateway.err, state() + "/products/tarnwick/gateway/token", cause))
      << gateway.out << gateway.err;
  // One that stores its token but not its job store's index starts, and says so on standard error.
  fs::remove_all(state() + "/products");
  fill_up(1);
  GatewayProcess started(home.path(), cwd.path());
  ASSERT_NE(started.port(), 0) << started.read_log();
  const std::string log = started.read_log();
  EXPECT_TRUE(names_file_and_cause(log, state() + "/products/tarnwick/jobs/index/runs.json", cause)) << log;
}

// On a read-only home, proposal import names the file it could not make and why.
TEST_F(SmallHome, AReadOnlyHomeNamesWhatCouldNotBeMade) {
  testsupport::write_file(
      cwd.file("tarnwick.jobs.json"),
      R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
      R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"x"}]}}}})");
  testsupport::write_file(
      cwd.file("p.json"),
      R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
      R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"]})");
  make_read_only();
  auto r = run({"proposal", "import", "p.json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(names_file_and_cause(r.out + r.err, state(), "Read-only file system")) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("No such file or directory"), std::string::npos) << r.out << r.err;
}

// A prompt file that is a folder is named with the cause.
TEST_F(UserEdges, ExecNamesAPromptFileItCannotRead) {
  testsupport::write_fake_providers(home.path(), "http://127.0.0.1:1");
  fs::create_directories(cwd.file("prompt"));
  auto r = run({"exec", "--prompt-file", "prompt", "-m", "fake/m"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("read 'prompt': Is a directory"), std::string::npos) << r.out << r.err;
}

// After `onboard init` the profiles are read from the configured workspace: the refusal names that file.
TEST_F(UserEdges, AnUnknownProposalProfileNamesTheFileLookedIn) {
  ASSERT_EQ(run({"onboard", "init", "--home", home.path(), "--cwd", cwd.path()}).status, 0);
  testsupport::write_file(cwd.file("tarnwick.jobs.json"),
                          R"({"jobs":{"profiles":{"other":{"family":"other","steps":[]}}}})");
  testsupport::write_file(
      cwd.file("p.json"),
      R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
      R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"]})");
  auto r = run({"proposal", "import", "p.json", "--cwd", "."});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string workspace = product(home.path()) + "/workspace";
  EXPECT_NE(r.out.find("Unknown external proposal profile: deck. Configure it in " + workspace +
                       "/tarnwick.jobs.json before import."),
            std::string::npos)
      << r.out << r.err;
}

// The daemon's help names where its record is (each acp word's own usage is in the entry's help table).
TEST_F(UserEdges, DaemonHelpNamesItsRecord) {
  auto r = run({"daemon", "--help"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"pid\" of\n<serve>/.ostrane/products/tarnwick/daemon.json)."), std::string::npos)
      << r.out;
}

// scripts/run installs and builds on standard error: standard output holds only the program's lines. Run
// from a copy of the script whose setup prints what an install prints, with the built program in place.
TEST_F(UserEdges, ScriptsRunKeepsStandardOutputForTheProgram) {
  const char* src = std::getenv("TARNWICK_SRC");
  const fs::path source = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path();
  TempDir root;
  fs::create_directories(root.file("scripts"));
  fs::create_directories(root.file("build"));
  fs::create_directories(root.file("bin"));
  fs::copy_file(source / "scripts/run", root.file("scripts/run"));
  fs::copy_file(source / "scripts/refresh-pch", root.file("scripts/refresh-pch"));
  fs::create_directories(root.file("cmake"));
  fs::copy_file(source / "cmake/pch_compile.py", root.file("cmake/pch_compile.py"));
  testsupport::write_file(root.file("scripts/setup"), "echo 'Setting up clang-19 ...'\n");
  testsupport::write_file(root.file("build/build.ninja"), "");
  fs::create_symlink(testsupport::tarnwick_bin(), root.file("build/tarnwick"));
  testsupport::write_file(root.file("bin/cmake"), "#!/bin/sh\necho 'ninja: no work to do.'\n", 0755);
  RunOptions o = options();
  o.env["PATH"] = root.file("bin") + ":" + std::string(std::getenv("PATH"));
  o.env["BUILD_DIR"] = std::nullopt;
  auto r = testsupport::run({"bash", root.file("scripts/run"), "version"}, o);
  auto version = run({"version"});
  ASSERT_EQ(version.status, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, version.out) << r.err;
  EXPECT_NE(r.err.find("Setting up clang-19"), std::string::npos) << r.err;
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
