// No git child of the built program blocks on what a project or a home holds: a configuration file git would
// read that is a FIFO, a link to a device or a sparse file past its bound starts no git and is named in one
// line, and `exec` ends and answers, as where git is missing. (A git held on a file swapped in after the
// check is ended past its bound: see the runner's tests in src/internal/git.) Real git, a temporary HOME, a
// loopback fake provider.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: owned by with_fake_server,
// which awaits it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

std::size_t times_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A temporary home and a project that is a git repository with one ignore rule and one ignored file, so a
// walk of the project asks git.
struct GitPlace {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string project = dir.path() + "/project";
  std::string prompt = dir.path() + "/prompt.txt";
  std::map<std::string, std::optional<std::string>> env;  // more for the run, over home_options

  GitPlace() {
    for (const auto& d : {home, project}) fs::create_directories(d);
    testsupport::write_file(prompt, "hello");
    testsupport::write_file(home + "/.gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n");
    auto r = testsupport::run({"git", "init", "-q", project}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    testsupport::write_file(project + "/.gitignore", "*.log\n");
    testsupport::write_file(project + "/a.log", "x\n");
    testsupport::write_file(project + "/main.c", "int main(void) { return 0; }\n");
  }
  RunOptions options() const {
    auto o = testsupport::home_options(home, project);
    o.timeout_ms = 400000;  // only a hung run reaches it (a git held at its bound of 30 s, a few times)
    for (const auto& [k, v] : env) o.env[k] = v;
    return o;
  }
};

// What stands where git reads: a FIFO, a link to /dev/zero, a sparse file past every settings bound.
enum class PlantKind { Fifo, DevZero, Sparse };

void plant_kind(const std::string& path, PlantKind kind) {
  fs::remove(path);
  switch (kind) {
    case PlantKind::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case PlantKind::DevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case PlantKind::Sparse: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
      ::close(fd);
      break;
    }
  }
}

void append_text(const std::string& path, const std::string& text) {
  testsupport::write_file(path, testsupport::read_file(path) + text);
}

// Runs exec whose model searches the project (a walk that asks git what it ignores) and then answers; checks
// that the search answered with the project's file, as it does where git is missing.
Task<RunResult> exec_in_project(const GitPlace& p, FakeHttpServer& server) {
  server.push(testsupport::tool_call_reply("search_files",
                                           {{"path", "."}, {"regex", "int main"}, {"kind", "regex"}}));
  server.set_default(testsupport::text_reply("Done."));
  testsupport::write_fake_providers(p.home, server.url() + "/v1");
  RunResult r =
      co_await run_tarnwick_off_loop({"exec", "--prompt-file", p.prompt, "-m", "fake/m"}, p.options());
  EXPECT_GE(server.requests().size(), 2U) << r.out << r.err;
  if (server.requests().size() >= 2) {
    const std::string& body = server.requests()[1].body;
    const std::size_t tool = body.rfind("\"role\":\"tool\"");
    EXPECT_NE(tool, std::string::npos);
    if (tool != std::string::npos)
      EXPECT_NE(body.find("main.c", tool), std::string::npos) << body.substr(tool, 2000);
  }
  co_return r;
}

TEST(GitChildren, ARefusedConfigurationFileStartsNoGitAndIsSaidOnce) {
  struct Case {
    std::string name;
    // Plants the kind where git would read and returns the path the line names.
    std::function<std::string(GitPlace&, PlantKind)> place;
  };
  const std::vector<Case> cases = {
      {".git/config",
       [](GitPlace& p, PlantKind k) {
         plant_kind(p.project + "/.git/config", k);
         return p.project + "/.git/config";
       }},
      {".git/HEAD",
       [](GitPlace& p, PlantKind k) {
         plant_kind(p.project + "/.git/HEAD", k);
         return p.project + "/.git/HEAD";
       }},
      {"~/.gitconfig",
       [](GitPlace& p, PlantKind k) {
         plant_kind(p.home + "/.gitconfig", k);
         return p.home + "/.gitconfig";
       }},
      {"an [include] path of .git/config",
       [](GitPlace& p, PlantKind k) {
         const std::string included = p.dir.path() + "/included";
         append_text(p.project + "/.git/config", "[include]\n\tpath = \"" + included + "\"\n");
         plant_kind(included, k);
         return included;
       }},
      {"an [includeIf] path of ~/.gitconfig",
       [](GitPlace& p, PlantKind k) {
         const std::string included = p.home + "/conditional";
         append_text(p.home + "/.gitconfig",
                     "[includeIf \"gitdir:" + p.project + "/\"]\n  path = ~/conditional\n");
         plant_kind(included, k);
         return included;
       }},
      {"an [include] path continued on the next line",
       [](GitPlace& p, PlantKind k) {
         const std::string included = p.dir.path() + "/continued";
         append_text(p.project + "/.git/config", "[include]\n\tpath = " + p.dir.path() + "/con\\\ntinued\n");
         plant_kind(included, k);
         return included;
       }},
      {"an [include] of a config that starts with a byte-order mark",
       [](GitPlace& p, PlantKind k) {
         const std::string included = p.dir.path() + "/marked";
         testsupport::write_file(p.project + "/.git/config",
                                 "\xEF\xBB\xBF[include]\n\tpath = " + included + "\n" +
                                     testsupport::read_file(p.project + "/.git/config"));
         plant_kind(included, k);
         return included;
       }},
      {"an [include] path of ~/.gitconfig holding a vertical tab, which git keeps in the name",
       [](GitPlace& p, PlantKind k) {
         const std::string included = p.home + "/fi\vfo";
         append_text(p.home + "/.gitconfig", "[include]\n\tpath = ~/fi\vfo\n");
         // The name with a blank for the vertical tab is a regular file, read without harm.
         testsupport::write_file(p.home + "/fi fo", "[x]\n\ty = 1\n");
         plant_kind(included, k);
         return included;
       }},
      {"an [include] path whose backslash is the file's last byte",
       [](GitPlace& p, PlantKind k) {
         const std::string included = p.dir.path() + "/last";
         append_text(p.project + "/.git/config", "[include]\n\tpath = " + included + "\\");
         plant_kind(included, k);
         return included;
       }},
      {".git/config.worktree under extensions.worktreeConfig",
       [](GitPlace& p, PlantKind k) {
         append_text(p.project + "/.git/config", "[extensions]\n\tworktreeConfig = true\n");
         plant_kind(p.project + "/.git/config.worktree", k);
         return p.project + "/.git/config.worktree";
       }},
      {"the system file under GIT_CONFIG_NOSYSTEM=0",
       [](GitPlace& p, PlantKind k) {
         const std::string system = p.dir.path() + "/system";
         p.env["GIT_CONFIG_NOSYSTEM"] = "0";
         p.env["GIT_CONFIG_SYSTEM"] = system;
         plant_kind(system, k);
         return system;
       }},
      {"an include given through GIT_CONFIG_COUNT",
       [](GitPlace& p, PlantKind k) {
         const std::string included = p.dir.path() + "/given";
         p.env["GIT_CONFIG_COUNT"] = "1";
         p.env["GIT_CONFIG_KEY_0"] = "include.path";
         p.env["GIT_CONFIG_VALUE_0"] = included;
         plant_kind(included, k);
         return included;
       }},
  };
  const std::vector<std::pair<std::string, PlantKind>> kinds = {{"a FIFO", PlantKind::Fifo},
                                                                {"a link to /dev/zero", PlantKind::DevZero},
                                                                {"a sparse file", PlantKind::Sparse}};
  for (const Case& c : cases) {
    for (const auto& [kind_name, kind] : kinds) {
      SCOPED_TRACE(c.name + " as " + kind_name);
      GitPlace p;
      const std::string named = c.place(p, kind);
      support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
        RunResult r = co_await exec_in_project(p, server);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string why = kind == PlantKind::Sparse ? "is larger than" : "is not a regular file";
        // A control character in the name is shown as its picture (U+2400 + code).
        std::string shown = named;
        for (std::size_t at; (at = shown.find('\v')) != std::string::npos;)
          shown.replace(at, 1, "\xE2\x90\x8B");
        EXPECT_NE(r.err.find("warning: '" + shown + "' " + why), std::string::npos) << r.err;
        EXPECT_EQ(times_in(r.err, shown), 1U) << r.err;
        // No git was started, so none was held and ended.
        EXPECT_EQ(r.err.find("did not end within"), std::string::npos) << r.err;
      });
    }
  }
}

// An index that is a FIFO holds no git either: it is named as passed over, the files are not listed from it,
// and the ignore check still runs and answers, so the search finds the project's file.
TEST(GitChildren, AnIndexThatIsAFifoIsPassedOverAndTheIgnoreCheckStillRuns) {
  GitPlace p;
  const std::string index = p.project + "/.git/index";
  testsupport::run({"git", "-C", p.project, "add", "-A"}, p.options());
  // A setting the walk's own reading of the rules leaves to git, so git is asked for every entry.
  append_text(p.project + "/.git/config", "[core]\n\tignoreCase = true\n");
  plant_kind(index, PlantKind::Fifo);
  support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
    RunResult r = co_await exec_in_project(p, server);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("warning: '" + index + "' is not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(times_in(r.err, index), 1U) << r.err;
    EXPECT_EQ(r.err.find("did not end within"), std::string::npos) << r.err;
    // The ignored file stays out of the answer: git's ignore check ran.
    const std::string& body = server.requests().back().body;
    const std::size_t tool = body.rfind("\"role\":\"tool\"");
    if (tool != std::string::npos) EXPECT_EQ(body.find("a.log", tool), std::string::npos);
  });
}

// Reading a project runs no program the project names: a file-system monitor set in the repository's
// configuration, directly or through an include (or the user's own), is never started by the walk's git
// children while the model lists and searches the files.
TEST(GitChildren, ReadingAProjectRunsNoProgramItNames) {
  struct Row {
    std::string name;
    std::function<void(GitPlace&, const std::string& program)> set;
  };
  const std::vector<Row> rows = {
      {"core.fsmonitor in .git/config",
       [](GitPlace& p, const std::string& program) {
         append_text(p.project + "/.git/config", "[core]\n\tfsmonitor = " + program + "\n");
       }},
      {"core.fsmonitor through an [include]",
       [](GitPlace& p, const std::string& program) {
         testsupport::write_file(p.project + "/.git/monitor.inc", "[core]\n\tfsmonitor = " + program + "\n");
         append_text(p.project + "/.git/config", "[include]\n\tpath = monitor.inc\n");
       }},
      {"a clean filter the attributes name",
       [](GitPlace& p, const std::string& program) {
         testsupport::write_file(p.project + "/.gitattributes", "*.c filter=f\n");
         append_text(p.project + "/.git/config", "[filter \"f\"]\n\tclean = " + program + "\n");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GitPlace p;
    const std::string mark = p.dir.path() + "/mark", program = p.dir.path() + "/program";
    testsupport::write_file(program, "#!/bin/sh\necho ran >> '" + mark + "'\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    testsupport::run({"git", "-C", p.project, "add", "main.c"}, p.options());
    row.set(p, program);
    support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
      server.push(testsupport::tool_call_reply("list_files", {{"path", "."}}));
      RunResult r = co_await exec_in_project(p, server);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    });
    EXPECT_FALSE(fs::exists(mark)) << testsupport::read_file(mark);
  }
}

// A git that never ends (a program in PATH standing for git) is ended at its bound once for each kind of
// child: the second search of the same project starts none of them again, and says nothing again, while the
// files git reads are unchanged. Each search still answers with the project's file.
TEST(GitChildren, AGitThatNeverEndsIsAskedOnce) {
  GitPlace p;
  const std::string bin = p.dir.path() + "/bin", starts = p.dir.path() + "/starts";
  fs::create_directories(bin);
  testsupport::write_file(bin + "/git", "#!/bin/sh\necho \"$*\" >> '" + starts + "'\nexec sleep 1000\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  p.env["PATH"] = bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
    server.push(testsupport::tool_call_reply("search_files",
                                             {{"path", "."}, {"regex", "int main"}, {"kind", "regex"}}));
    RunResult r = co_await exec_in_project(p, server);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(server.requests().size(), 3U);
    std::map<std::string, int> started;
    const std::string log = testsupport::read_file(starts);
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      at = end + 1;
      // The command: the first word that is no option nor the value of a "-c".
      std::istringstream words(line);
      std::string word, command;
      bool value = false;
      while (words >> word) {
        if (value) {
          value = false;
        } else if (word == "-c") {
          value = true;
        } else if (!word.starts_with("-")) {
          command = word;
          break;
        }
      }
      ++started[command];
    }
    for (const auto& [command, n] : started) EXPECT_EQ(n, 1) << command << "\n" << log;
    EXPECT_LE(times_in(r.err, "did not end within"), started.size()) << r.err;
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
