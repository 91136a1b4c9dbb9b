// The small files the program reads from a project (a skill, a rule, an instruction file, the settings and
// model files, the todo list, and `.ostrane` itself), planted by a clone as a FIFO, a link to /dev/zero or a
// sparse file far past every bound. On each road that reads them (exec, the line chat in a real terminal,
// the daemon, the gateway) the program ends or goes on within seconds, its memory stays under a bound, and
// one line names the file it left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/planted.hpp"
#include "support/provider_env.hpp"
#include "support/tmux.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace planted_files_test {

using namespace testsupport::e2e;

// The address space every child gets (prlimit --as): reading /dev/zero or the sparse file whole runs out
// of it at once, where a bounded read needs a few MiB.
constexpr const char* kAddressSpaceBytes = "1073741824";
// The gateway's peak resident size (VmHWM), in KiB, read while it runs.
constexpr long kGatewayPeakKib = 512L * 1024;
// Far past every bound of read_bounds.hpp.
constexpr std::uintmax_t kSparseBytes = std::uintmax_t{10} << 30;

using Plant = testsupport::Planted;
enum class Road { Exec, Chat, Daemon, Gateway };

const char* plant_name(Plant p) { return testsupport::planted_name(p); }
const char* road_name(Road r) {
  return r == Road::Exec ? "exec" : r == Road::Chat ? "chat" : r == Road::Daemon ? "daemon" : "gateway";
}

void plant(const std::string& path, Plant p) { testsupport::plant(path, p, kSparseBytes); }

// The peak resident size of a running process, in KiB; 0 when it cannot be read.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Whether one line of `said` names `path` with the reason it was left alone.
bool named_with_reason(const std::string& said, const std::string& path) {
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(path) == std::string::npos) continue;
    for (const char* reason : {"not a regular file", "larger than ", "it is a symbolic link", "not a folder",
                               "it leads outside the workspace"})
      if (line.find(reason) != std::string::npos) return true;
  }
  return false;
}

// The lines of `said` that name something below `dir`: what a failure shows.
std::string lines_naming(const std::string& said, const std::string& dir) {
  std::istringstream lines(said);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.find(dir) != std::string::npos) out += line.substr(0, 400) + "\n";
  return out;
}

std::string read_if_there(const std::string& path) {
  return fs::exists(path) ? testsupport::read_file(path) : std::string();
}

// `argv` under the address-space bound (left out under the address sanitizer, whose shadow memory counts).
std::vector<std::string> bounded(std::vector<std::string> argv) {
  if (testsupport::kAddressSanitizer) return argv;
  argv.insert(argv.begin(), {"prlimit", std::string("--as=") + kAddressSpaceBytes});
  return argv;
}

// `argv` run on a worker thread, so the in-process fake keeps answering meanwhile.
Task<RunResult> run_off_loop(std::vector<std::string> argv, RunOptions options) {
  co_return co_await platform::run_blocking([&] { return testsupport::run(argv, options); });
}

// One planted project: a temporary HOME whose providers.json names the fake, and the project folder.
struct Project {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string proj = dir.path() + "/proj";
  std::string state = proj + "/.ostrane/products/tarnwick";

  RunOptions options() const { return testsupport::home_options(home, proj); }
};

// What a road shows of one run: whether it ended or went on as it should, and all it said.
struct Seen {
  bool held = false;  // ended (or answered) within its bound, by its own exit, memory within the bound
  std::string why;    // what failed, for the message
  std::string said;   // everything it wrote: output, error, logs, the screen, what the model was sent
};

Task<Seen> exec_road(Project& p, FakeHttpServer& s) {
  testsupport::write_file(p.proj + "/prompt.txt", "hello");
  auto r = co_await run_off_loop(
      bounded({testsupport::tarnwick_bin(), "exec", "-m", "fake/m", "--prompt-file", "prompt.txt"}),
      p.options());
  Seen seen;
  seen.said = r.out + r.err + read_if_there(p.proj + "/logs.jsonl");
  for (const auto& request : s.requests()) seen.said += request.body;
  seen.held = r.status == 0 && !s.requests().empty();
  seen.why = "exit status " + std::to_string(r.status) + ", " + std::to_string(s.requests().size()) +
             " model requests";
  co_return seen;
}

Task<Seen> chat_road(Project& p, FakeHttpServer&) {
  std::string line;
  for (const auto& word : bounded({testsupport::tarnwick_bin(), "-m", "fake/m", "--log-file", "chat.jsonl"}))
    line += word + " ";
  testsupport::TmuxSession tmux(
      "cd " + p.proj + " && env -u CI " + line + "2> chat.err; echo exited $?; sleep 600", p.home, 100, 40);
  Seen seen;
  seen.held = co_await platform::run_blocking([&] { return tmux.wait_for("$"); });
  if (seen.held) {
    tmux.type("hello");
    tmux.keys({"Enter"});
    seen.held = co_await platform::run_blocking([&] { return tmux.wait_for("planted reply"); });
  }
  seen.why = "the chat did not answer:\n" + tmux.capture();
  seen.said = tmux.capture() + read_if_there(p.proj + "/chat.err") + read_if_there(p.proj + "/chat.jsonl");
  co_return seen;
}

Task<Seen> daemon_road(Project& p, FakeHttpServer& s) {
  // The daemon serving the project takes its models from the project's own folder.
  const bool has_state = fs::is_directory(p.proj + "/.ostrane");
  if (has_state)
    testsupport::write_file(p.state + "/providers.json", testsupport::fake_providers_json(s.url() + "/v1"));
  auto r = co_await run_off_loop(
      bounded({testsupport::tarnwick_bin(), "daemon", "--detach", "--port", "0", "--serve", p.proj}),
      p.options());
  Seen seen;
  seen.said = r.out + r.err;
  // Started where its folder is a folder; else refused in one line, at once.
  if (has_state) {
    seen.held = r.status == 0;
    auto info = read_if_there(p.state + "/daemon.json");
    if (!info.empty()) {
      const auto port = std::to_string(json::parse(info).at("port").as_int64());
      (void)co_await platform::run_blocking([&] {
        return testsupport::run({"curl", "-s", "-X", "POST", "http://127.0.0.1:" + port + "/v1/shutdown"},
                                p.options());
      });
    }
  } else {
    seen.held = r.status == 1 && r.err.find('\n') == r.err.size() - 1;
  }
  seen.why = "exit status " + std::to_string(r.status) + ": " + r.out + r.err;
  co_return seen;
}

Task<Seen> gateway_road(Project& p, FakeHttpServer&) {
  Seen seen;
  co_await platform::run_blocking([&] {
    GatewayProcess gw(p.home, p.proj);
    const long peak = gw.port() != 0 ? peak_kib(gw.pid()) : 0;
    seen.held = gw.port() != 0 && (testsupport::kAddressSanitizer || (peak > 0 && peak < kGatewayPeakKib));
    seen.why = "port " + std::to_string(gw.port()) + ", peak " + std::to_string(peak) + " KiB";
    seen.said = gw.read_log();
  });
  co_return seen;
}

TEST(PlantedFiles, NothingPlantedHangsOrExhaustsAndTheFileLeftAloneIsNamed) {
  const std::string product = ".ostrane/products/tarnwick";
  struct Case {
    std::string file;         // planted below the project
    std::vector<Road> roads;  // where it is read
    std::string named;        // what the warning names, below the project (the file itself when empty)
  };
  const std::vector<Case> cases = {
      {product + "/skills/x/SKILL.md", {Road::Exec, Road::Chat}, ""},
      {product + "/rules/r.md", {Road::Exec, Road::Chat}, ""},
      {product + "/tarnwick.json", {Road::Exec, Road::Chat, Road::Daemon, Road::Gateway}, ""},
      {product + "/providers.json", {Road::Exec}, ""},
      {product + "/models/models.json", {Road::Exec}, ""},
      {product + "/todos/current_session.json", {Road::Exec}, ""},
      {"AGENTS.md", {Road::Gateway}, ""},
      {".ostrane", {Road::Exec, Road::Chat, Road::Daemon, Road::Gateway}, ""},
  };
  for (const Case& c : cases) {
    for (Plant kind : {Plant::Fifo, Plant::DevZero, Plant::Sparse}) {
      for (Road road : c.roads) {
        SCOPED_TRACE(c.file + " as a " + plant_name(kind) + " on " + road_name(road));
        support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
          Project p;
          fs::create_directories(p.proj);
          testsupport::write_fake_providers(p.home, s.url() + "/v1");
          plant(p.proj + "/" + c.file, kind);
          // The todo list is read when the model asks for it.
          if (c.file.ends_with("current_session.json"))
            s.push(testsupport::tool_call_reply("todo", json::object{{"action", "read"}}));
          s.set_default(testsupport::text_reply("planted reply"));
          Seen seen = road == Road::Exec     ? co_await exec_road(p, s)
                      : road == Road::Chat   ? co_await chat_road(p, s)
                      : road == Road::Daemon ? co_await daemon_road(p, s)
                                             : co_await gateway_road(p, s);
          EXPECT_TRUE(seen.held) << seen.why.substr(0, 4000) << "\n" << lines_naming(seen.said, p.proj);
          const std::string named = p.proj + "/" + (c.named.empty() ? c.file : c.named);
          EXPECT_TRUE(named_with_reason(seen.said, named)) << lines_naming(seen.said, p.proj);
        });
      }
    }
  }
}

// The tool's answer in a request the model was sent (what follows its message's role), for a failure.
std::string tool_answer(const std::string& body) {
  const std::size_t at = body.rfind("\"role\":\"tool\"");
  return at == std::string::npos ? body.substr(0, 2000) : body.substr(at, 2000);
}

// A sparse file as large as a planted one is in the field, whose start holds three short lines.
constexpr std::uintmax_t kHugeSparseBytes = std::uintmax_t{64} << 30;

// What the tools of a turn meet in a cloned project: the repository's index planted as a FIFO or a link to
// /dev/zero (search_files reads it to learn whether git tracks anything), and a 64 GiB sparse file that
// read_file is asked for whole or by a range of its first lines, or search_files meets among the files it
// searches. exec ends within its bound each time, the refused index or file is named in one line and the
// search goes on; the whole file is refused by its size and the range is read.
TEST(PlantedFiles, AToolMeetingAPlantedFileEndsAtOnce) {
  struct Case {
    const char* name;
    std::string planted;  // below the project
    Plant kind;
    std::string tool;
    json::object arguments;
    std::string answered;  // what the model gets back from the tool
    bool named;            // whether a line names the planted file with its reason
  };
  const json::object search{{"path", "."}, {"regex", "needle"}, {"kind", "regex"}};
  json::object text_search = search;
  text_search["file_pattern"] = "*.txt";
  const std::vector<Case> cases = {
      {"index as a FIFO", ".git/index", Plant::Fifo, "search_files", search, "needle here", true},
      {"index as a link to /dev/zero", ".git/index", Plant::DevZero, "search_files", search, "needle here",
       true},
      {"ignore file as a FIFO", ".gitignore", Plant::Fifo, "search_files", search, "needle here", true},
      {"nested ignore file as a FIFO", "sub/.gitignore", Plant::Fifo, "search_files", search, "needle here",
       true},
      {"ignore file as a sparse file", ".gitignore", Plant::Sparse, "search_files", text_search,
       "needle here", true},
      // Read twice, as the walk's rules (1 MiB) and as a file the search reads (64 MiB): named once.
      {"ignore file as a sparse file, searched too", ".gitignore", Plant::Sparse, "search_files", search,
       "needle here", true},
      {"exclude file as a FIFO", ".git/info/exclude", Plant::Fifo, "search_files", search, "needle here",
       true},
      {"searched file as a sparse file", "huge.txt", Plant::Sparse, "search_files", search, "needle here",
       true},
      {"whole sparse file", "huge.txt", Plant::Sparse, "read_file", json::object{{"path", "huge.txt"}},
       "File content is too large", false},
      {"range of a sparse file", "huge.txt", Plant::Sparse, "read_file",
       json::object{{"path", "huge.txt"}, {"start_line", 2}, {"end_line", 3}}, "second line", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      Project p;
      fs::create_directories(p.proj);
      testsupport::write_fake_providers(p.home, s.url() + "/v1");
      EXPECT_EQ(testsupport::run({"git", "init", "-q", p.proj}, p.options()).status, 0);
      testsupport::write_file(p.proj + "/found.txt", "needle here\n");
      const std::string planted = p.proj + "/" + c.planted;
      testsupport::plant(planted, c.kind, kHugeSparseBytes, "first line\nsecond line\nthird line\n");
      s.push(testsupport::tool_call_reply(c.tool, c.arguments));
      s.set_default(testsupport::text_reply("planted reply"));
      Seen seen = co_await exec_road(p, s);
      EXPECT_TRUE(seen.held) << seen.why.substr(0, 4000) << "\n" << lines_naming(seen.said, p.proj);
      const bool answered =
          s.requests().size() >= 2 && s.requests()[1].body.find(c.answered) != std::string::npos;
      EXPECT_TRUE(answered) << (s.requests().size() >= 2 ? tool_answer(s.requests()[1].body) : seen.why);
      if (c.named) {
        EXPECT_TRUE(named_with_reason(seen.said, planted)) << lines_naming(seen.said, p.proj);
        // One warning line for the file, however many readers met it.
        std::istringstream lines(seen.said);
        int warnings = 0;
        for (std::string line; std::getline(lines, line);)
          warnings += line.starts_with("warning: ") && line.find(planted) != std::string::npos ? 1 : 0;
        EXPECT_EQ(warnings, 1) << lines_naming(seen.said, p.proj);
      }
    });
  }
}

// git's excludes file (core.excludesFile, in the project's git configuration or the user's) planted as a
// FIFO, a link to /dev/zero, a sparse file or a device: search_files asks git which entries are ignored, and
// git is given only an excludes file the program read and checked, or none. exec ends within its bound, the
// search answers, and one line names the file left alone. One bound holds for the file wherever it is read
// (the walk's own rules and the copy git gets): a file a little past it is named once, with that bound.
TEST(PlantedFiles, AnExcludesFileGitWouldOpenIsCheckedFirst) {
  enum class Where { Project, User, Default };  // the project's or the user's configuration, or git's default
  struct Place {
    const char* name;
    Where where;
  };
  struct Kind {
    const char* name;
    std::optional<Plant> plant;  // none: the character device /dev/zero itself, named directly
    std::uintmax_t size = kHugeSparseBytes;
  };
  constexpr std::uintmax_t kPastGitBound = std::uintmax_t{2} << 20;  // past 1 MiB, within a record's 64 MiB
  const json::object search{{"path", "."}, {"regex", "needle"}, {"kind", "regex"}};
  for (const Place& where :
       {Place{"project's configuration", Where::Project}, Place{"user's configuration", Where::User},
        Place{"default place (~/.config/git/ignore)", Where::Default}}) {
    for (const Kind& kind : {Kind{"FIFO", Plant::Fifo}, Kind{"link to /dev/zero", Plant::DevZero},
                             Kind{"sparse file", Plant::Sparse},
                             Kind{"sparse file a little past the bound", Plant::Sparse, kPastGitBound},
                             Kind{"device", std::nullopt}}) {
      if (where.where == Where::Default && !kind.plant) continue;  // a device cannot be put at that name
      SCOPED_TRACE(std::string(kind.name) + " named in the " + where.name);
      support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
        Project p;
        fs::create_directories(p.proj);
        testsupport::write_fake_providers(p.home, s.url() + "/v1");
        EXPECT_EQ(testsupport::run({"git", "init", "-q", p.proj}, p.options()).status, 0);
        testsupport::write_file(p.proj + "/found.txt", "needle here\n");
        const std::string planted = where.where == Where::Default ? p.home + "/.config/git/ignore"
                                    : kind.plant                  ? p.dir.path() + "/excludes"
                                                                  : std::string("/dev/zero");
        if (where.where == Where::Default) fs::create_directories(p.home + "/.config/git");
        if (kind.plant) testsupport::plant(planted, *kind.plant, kind.size, "*.log\n");
        if (where.where != Where::Default) {
          std::vector<std::string> config{"git", "config"};
          if (where.where == Where::User) config.push_back("--global");
          config.insert(config.end(), {"core.excludesFile", planted});
          RunOptions in_project = p.options();
          in_project.cwd = p.proj;
          EXPECT_EQ(testsupport::run(config, in_project).status, 0);
        }
        s.push(testsupport::tool_call_reply("search_files", search));
        s.set_default(testsupport::text_reply("planted reply"));
        Seen seen = co_await exec_road(p, s);
        EXPECT_TRUE(seen.held) << seen.why.substr(0, 4000) << "\n" << lines_naming(seen.said, planted);
        const bool answered =
            s.requests().size() >= 2 && s.requests()[1].body.find("needle here") != std::string::npos;
        EXPECT_TRUE(answered) << (s.requests().size() >= 2 ? tool_answer(s.requests()[1].body) : seen.why);
        EXPECT_TRUE(named_with_reason(seen.said, planted)) << lines_naming(seen.said, planted);
        if (kind.size == kPastGitBound) {
          EXPECT_EQ(lines_naming(seen.said, planted),
                    "warning: '" + planted + "' is larger than 1048576 bytes; it is passed over\n")
              << seen.said.substr(0, 4000);
        }
      });
    }
  }
}

}  // namespace planted_files_test
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
