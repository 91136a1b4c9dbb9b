// No git child of the built program blocks on what a project or a home holds: a configuration file git would
// read that is a FIFO, a link to a device or a sparse file past its bound starts no git and is named in one
// line, and `exec` ends and answers, as where git is missing. (A git held on a file swapped in after the
// check is ended past its bound: see the runner's tests in src/internal/git.) Real git, a temporary HOME, a
// loopback fake provider.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
Task<RunResult> exec_in_project(const GitPlace& p, FakeHttpServer& server, std::string regex = "int main") {
  server.push(testsupport::tool_call_reply("search_files",
                                           {{"path", "."}, {"regex", std::move(regex)}, {"kind", "regex"}}));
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
      {"the config of the folder a .git file names, whose name ends in a space",
       [](GitPlace& p, PlantKind k) {
         const std::string folder = p.dir.path() + "/project.git ";
         fs::rename(p.project + "/.git", folder);
         testsupport::write_file(p.project + "/.git", "gitdir: ../project.git \n");
         plant_kind(folder + "/config", k);
         return folder + "/config";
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

// The files of the search's answer in the model's last request, one a line, and its message.
std::string last_tool_answer(FakeHttpServer& server) {
  if (server.requests().empty()) return {};
  const std::string& body = server.requests().back().body;
  const std::size_t tool = body.rfind("\"role\":\"tool\"");
  if (tool == std::string::npos) return {};
  std::string out;
  const std::string path = "\\\"path\\\":\\\"", message = "\\\"message\\\":";
  for (std::size_t at = body.find(path, tool); at != std::string::npos; at = body.find(path, at + 1))
    out += body.substr(at + path.size(), body.find("\\\"", at + path.size()) - at - path.size()) + "\n";
  if (const std::size_t m = body.find(message, tool); m != std::string::npos) out += body.substr(m, 200);
  return out;
}

// What the searches look for: the files below hold it, and the run's own log (which names the search) does
// not.
const char* const kLookedFor = "int mai[n]";

// The project's own rule files at each level, with a file each rule leaves out, all holding what the search
// looks for: a .gitignore at the top and in a folder, and .git/info/exclude.
void plant_ruled_files(const GitPlace& p) {
  // The run's own log, which quotes what the first search found, is left out too.
  testsupport::write_file(p.project + "/.gitignore", "*.log\nlogs.jsonl\n");
  testsupport::write_file(p.project + "/a.log", "int main(void);\n");
  fs::create_directories(p.project + "/src");
  testsupport::write_file(p.project + "/src/.gitignore", "*.tmp\n");
  testsupport::write_file(p.project + "/src/b.tmp", "int main(void);\n");
  testsupport::write_file(p.project + "/src/kept.c", "int main(void);\n");
  append_text(p.project + "/.git/info/exclude", "excluded.c\n");
  testsupport::write_file(p.project + "/excluded.c", "int main(void);\n");
}

void expect_ruled_files_left_out(const std::string& answer) {
  EXPECT_NE(answer.find("main.c"), std::string::npos) << answer;
  EXPECT_NE(answer.find("src/kept.c"), std::string::npos) << answer;
  for (const char* left_out : {"a.log", "b.tmp", "excluded.c"})
    EXPECT_EQ(answer.find(left_out), std::string::npos) << left_out << "\n" << answer;
}

// A git that never ends (a program in PATH standing for git), for every command or only for the reading of
// its configuration (the others handed to the real git): the first git child of the search that does not
// end is ended at its bound, and then no git of any kind starts in that folder, for this search or the next,
// while the files git reads are unchanged: one bound, not one for each kind of child. That is said once, and
// the searches still leave out what the project's own rule files name.
TEST(GitChildren, AGitThatNeverEndsHoldsOneSearchOneBound) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string real = testsupport::trim_end(testsupport::run({"sh", "-c", "command -v git"}).out);
  struct Row {
    std::string name, never_ends;  // the commands that never end: a case pattern
    std::size_t started;           // the git children started: the one held and those before it
  } rows[] = {
      {"every command", "*", 1},
      {"its configuration", "*' config '*", 2},  // rev-parse answers, then the settings' config is held
  };
  for (const Row& row : rows) {
    GitPlace p;
    plant_ruled_files(p);
    const std::string bin = p.dir.path() + "/bin", starts = p.dir.path() + "/starts";
    fs::create_directories(bin);
    testsupport::write_file(bin + "/git", "#!/bin/sh\necho \"$*\" >> '" + starts + "'\ncase \" $* \" in " +
                                              row.never_ends + ") exec sleep 1000 ;; esac\nexec '" + real +
                                              "' \"$@\"\n");
    fs::permissions(bin + "/git", fs::perms::owner_all);
    p.env["PATH"] = bin + ":" + path;
    support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
      server.push(testsupport::tool_call_reply("search_files",
                                               {{"path", "."}, {"regex", kLookedFor}, {"kind", "regex"}}));
      RunResult r = co_await exec_in_project(p, server, kLookedFor);
      EXPECT_EQ(r.status, 0) << row.name << r.out << r.err;
      EXPECT_GE(server.requests().size(), 3U);
      // Two searches, one bound: the git children started are the one held and those before it, and one of
      // them was ended at its bound (a bound for each kind of child would start and end more).
      const std::string log = testsupport::read_file(starts);
      EXPECT_EQ(times_in(log, "\n"), row.started) << row.name << "\n" << log;
      EXPECT_EQ(times_in(r.err, "did not end within 30 s"), 1U) << row.name << r.err;
      EXPECT_EQ(times_in(r.err, "warning: git is not asked again in '" + p.project + "'"), 1U)
          << row.name << r.err;
      expect_ruled_files_left_out(last_tool_answer(server));
    });
  }
}

// A .gitattributes or .git/info/attributes that is a FIFO holds no git that reads no attributes (the
// search's rev-parse, config and check-ignore): the search still leaves out what the project's rule files
// name, decided by the walk's own reading of them or, where that leaves them to git (core.ignoreCase set),
// by git's ignore check; no git waits on the FIFO.
TEST(GitChildren, AFifoAttributesFileLeavesTheIgnoreRulesInForce) {
  for (const std::string file : {"/.gitattributes", "/.git/info/attributes"}) {
    for (const bool git_decides : {false, true}) {
      SCOPED_TRACE(file +
                   (git_decides ? ", git's ignore check deciding" : ", the walk's own rules deciding"));
      GitPlace p;
      plant_ruled_files(p);
      if (git_decides) append_text(p.project + "/.git/config", "[core]\n\tignoreCase = true\n");
      fs::create_directories(fs::path(p.project + file).parent_path());
      plant_kind(p.project + file, PlantKind::Fifo);
      support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
        server.push(testsupport::tool_call_reply("search_files",
                                                 {{"path", "."}, {"regex", kLookedFor}, {"kind", "regex"}}));
        RunResult r = co_await exec_in_project(p, server, kLookedFor);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("did not end within"), std::string::npos) << r.err;
        expect_ruled_files_left_out(last_tool_answer(server));
      });
    }
  }
}

// Without git on PATH a search says so once and still leaves out what the project's own rule files name.
TEST(GitChildren, WithoutGitASearchAppliesTheProjectsRuleFiles) {
  GitPlace p;
  plant_ruled_files(p);
  const std::string bin = p.dir.path() + "/empty-bin";
  fs::create_directories(bin);
  p.env["PATH"] = bin;
  support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
    server.push(testsupport::tool_call_reply("search_files",
                                             {{"path", "."}, {"regex", kLookedFor}, {"kind", "regex"}}));
    RunResult r = co_await exec_in_project(p, server, kLookedFor);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(server.requests().size(), 3U);
    EXPECT_EQ(times_in(r.err, "warning: git is not on PATH"), 1U) << r.err;
    expect_ruled_files_left_out(last_tool_answer(server));
  });
}

// A search applies a submodule's own rule files inside it, as git does there: its .gitignore leaves its file
// out, and the superproject's rules do not reach into it. So from the superproject's top, from a search
// path inside the submodule, and where git is not on PATH.
TEST(GitChildren, ASearchAppliesASubmodulesOwnIgnoreFiles) {
  struct Row {
    std::string name, path;
    bool without_git;
  };
  const std::vector<Row> rows = {{"from the top", ".", false},
                                 {"from inside the submodule", "sub", false},
                                 {"without git on PATH", ".", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GitPlace p;
    const std::string sub = p.dir.path() + "/sub-origin";
    auto git = [&](const std::vector<std::string>& args, const std::string& cwd) {
      std::vector<std::string> argv{"git", "-c", "protocol.file.allow=always", "-C", cwd};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = testsupport::run(argv, p.options());
      ASSERT_EQ(r.status, 0) << r.err;
    };
    testsupport::run({"git", "init", "-q", sub}, p.options());
    testsupport::write_file(sub + "/.gitignore", "secret.c\n");
    testsupport::write_file(sub + "/shown.c", "int main(void);\n");
    git({"add", "-A"}, sub);
    git({"commit", "-qm", "sub"}, sub);
    git({"submodule", "add", "-q", sub, "sub"}, p.project);
    git({"commit", "-qm", "with sub"}, p.project);
    // The submodule's own rule leaves this out; the superproject's "*.log" does not reach into it.
    testsupport::write_file(p.project + "/sub/secret.c", "int main(void);\n");
    testsupport::write_file(p.project + "/sub/kept.log", "int main(void);\n");
    testsupport::write_file(p.project + "/a.log", "int main(void);\n");
    if (row.without_git) {
      fs::create_directories(p.dir.path() + "/empty-bin");
      p.env["PATH"] = p.dir.path() + "/empty-bin";
    }
    support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
      server.push(testsupport::tool_call_reply(
          "search_files", {{"path", row.path}, {"regex", kLookedFor}, {"kind", "regex"}}));
      server.set_default(testsupport::text_reply("Done."));
      testsupport::write_fake_providers(p.home, server.url() + "/v1");
      RunResult r =
          co_await run_tarnwick_off_loop({"exec", "--prompt-file", p.prompt, "-m", "fake/m"}, p.options());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::string answer = last_tool_answer(server);
      EXPECT_NE(answer.find("shown.c"), std::string::npos) << answer;
      EXPECT_NE(answer.find("kept.log"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("secret.c"), std::string::npos) << answer;
      if (row.path == ".") EXPECT_EQ(answer.find("a.log"), std::string::npos) << answer;
      EXPECT_EQ(r.err.find("did not end within"), std::string::npos) << r.err;
    });
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
