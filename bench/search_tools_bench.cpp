// search_files and glob_files on large trees, each beside the command-line tool it is measured against:
// search_files over a 200 MB tree of source files for a literal and for a regular expression against `rg`
// with the same pattern and two context lines, and glob_files "**/*.c" over 100,000 files against
// `fdfind --glob '*.c'`. Both trees are git repositories, so every tool applies the ignore rules; the
// runs without them are measured too. Anchors run as child processes with their output sent to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"
#include "tools/glob_files/glob_files.hpp"
#include "tools/search_files/search_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// git and the tools run with a home of their own, never the user's.
const bool kIsolated = [] {
  static testsupport::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

void sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) std::abort();
}

// 5,000 files of 40 KB in 100 directories: C-like lines; one line in 500 holds the literal "needle_token".
const std::string& source_tree() {
  static testsupport::TempDir dir;
  static const bool built = [] {
    std::string line_pool[8] = {"static int compute_value(struct context *ctx, int index) {",
                                "  for (int i = 0; i < count; ++i) {",
                                "    total += values[i] * weight_factor;",
                                "  return process_item(ctx->items[index], flags);",
                                "}",
                                "// helper that normalises the input buffer before parsing",
                                "#include <stdio.h>",
                                "  if (status != STATUS_OK) goto cleanup;"};
    int n = 0;
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(dir.path() + "/src/mod" + std::to_string(d));
      for (int f = 0; f < 50; ++f) {
        std::string text;
        while (text.size() < 40'000) {
          ++n;
          if (n % 500 == 0) {
            text += "  call_needle_token(ctx, " + std::to_string(n) + ");\n";
          } else if (n % 733 == 0) {
            text += "void RequestHandler" + std::to_string(n % 97) + "(void);\n";
          } else {
            text += line_pool[n % 8] + "\n";
          }
        }
        testsupport::write_file(
            dir.path() + "/src/mod" + std::to_string(d) + "/file" + std::to_string(f) + ".c", text);
      }
    }
    sh("cd '" + dir.path() + "' && git init -q . && printf '*.o\\n' > .gitignore");
    return true;
  }();
  (void)built;
  return dir.path();
}

// 100,000 empty files in 1,000 directories (10 x 100), a third of them .c.
const std::string& file_tree() {
  static testsupport::TempDir dir;
  static const bool built = [] {
    const char* exts[] = {".c", ".h", ".txt"};
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 100; ++b) {
        std::string d = dir.path() + "/p" + std::to_string(a) + "/q" + std::to_string(b);
        fs::create_directories(d);
        for (int f = 0; f < 100; ++f) testsupport::write_file(d + "/f" + std::to_string(f) + exts[f % 3], "");
      }
    sh("cd '" + dir.path() + "' && git init -q . && printf '*.o\\n' > .gitignore");
    return true;
  }();
  (void)built;
  return dir.path();
}

// The project's own checkout (TARNWICK_SRC, else the working directory): a repository whose files are
// tracked, with its build folders ignored. Absolute, as the agent gives its tools their working directory.
const std::string& project_tree() {
  static const std::string root = [] {
    const char* src = std::getenv("TARNWICK_SRC");
    return fs::canonical(src && *src ? src : ".").string();
  }();
  return root;
}

void search_in(benchmark::State& state, const std::string& root, const char* regex, bool respect_gitignore) {
  auto tool = tools::search_files::create(root).to_agent_tool();
  json::object args{
      {"path", "."}, {"regex", regex}, {"kind", "regex"}, {"respect_gitignore", respect_gitignore}};
  for (auto _ : state) {
    tool::AgentResult r = platform::block_on(tool.call(args));
    if (!r.ok()) state.SkipWithError(r.failure().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void search(benchmark::State& state, const char* regex, bool respect_gitignore) {
  search_in(state, source_tree(), regex, respect_gitignore);
}

void rg_in(benchmark::State& state, const std::string& root, const char* regex, bool respect_gitignore) {
  std::string cmd = std::string("cd '") + root + "' && rg -n -C2 " +
                    (respect_gitignore ? "" : "--no-ignore ") + "-e '" + regex + "' . > /dev/null";
  if (std::system("command -v rg > /dev/null") != 0)
    state.SkipWithError("rg is not installed (apt-get install ripgrep)");
  for (auto _ : state) std::system(cmd.c_str());
}

void rg(benchmark::State& state, const char* regex, bool respect_gitignore) {
  rg_in(state, source_tree(), regex, respect_gitignore);
}

constexpr const char* kLiteral = "needle_token";
constexpr const char* kRegex = "Request[A-Z][a-z]+[0-9]+\\(";

void BM_SearchFilesLiteral(benchmark::State& s) { search(s, kLiteral, true); }
void BM_RgLiteral(benchmark::State& s) { rg(s, kLiteral, true); }
void BM_SearchFilesRegex(benchmark::State& s) { search(s, kRegex, true); }
void BM_RgRegex(benchmark::State& s) { rg(s, kRegex, true); }
void BM_SearchFilesLiteralNoIgnore(benchmark::State& s) { search(s, kLiteral, false); }
void BM_RgLiteralNoIgnore(benchmark::State& s) { rg(s, kLiteral, false); }
// search_files with the ignore rules on the project's own tree, beside ripgrep with its own.
void BM_SearchFilesProjectTree(benchmark::State& s) {
  search_in(s, project_tree(), "durability_barrier", true);
}
void BM_RgProjectTree(benchmark::State& s) { rg_in(s, project_tree(), "durability_barrier", true); }
BENCHMARK(BM_SearchFilesProjectTree)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RgProjectTree)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SearchFilesLiteral)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RgLiteral)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SearchFilesRegex)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RgRegex)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SearchFilesLiteralNoIgnore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RgLiteralNoIgnore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void glob_in(benchmark::State& state, const std::string& root, const char* pattern, bool respect_gitignore) {
  auto tool = tools::glob_files::create(root).to_agent_tool();
  json::object args{{"pattern", pattern}, {"respect_gitignore", respect_gitignore}};
  for (auto _ : state) {
    tool::AgentResult r = platform::block_on(tool.call(args));
    if (!r.ok()) state.SkipWithError(r.failure().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void glob(benchmark::State& state, bool respect_gitignore) {
  glob_in(state, file_tree(), "**/*.c", respect_gitignore);
}

void fd_in(benchmark::State& state, const std::string& root, const char* glob, bool respect_gitignore) {
  std::string cmd = std::string("cd '") + root + "' && fdfind " + (respect_gitignore ? "" : "--no-ignore ") +
                    "--glob '" + glob + "' . > /dev/null";
  if (std::system("command -v fdfind > /dev/null") != 0)
    state.SkipWithError("fdfind is not installed (apt-get install fd-find)");
  for (auto _ : state) std::system(cmd.c_str());
}

void fd(benchmark::State& state, bool respect_gitignore) {
  fd_in(state, file_tree(), "*.c", respect_gitignore);
}

// glob_files with the ignore rules on the project's own tree, beside fd with its own.
void BM_GlobFilesProjectTree(benchmark::State& s) { glob_in(s, project_tree(), "**/*.cpp", true); }
void BM_FdProjectTree(benchmark::State& s) { fd_in(s, project_tree(), "*.cpp", true); }
BENCHMARK(BM_GlobFilesProjectTree)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_FdProjectTree)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_GlobFiles(benchmark::State& s) { glob(s, true); }
void BM_Fd(benchmark::State& s) { fd(s, true); }
void BM_GlobFilesNoIgnore(benchmark::State& s) { glob(s, false); }
void BM_FdNoIgnore(benchmark::State& s) { fd(s, false); }
BENCHMARK(BM_GlobFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Fd)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GlobFilesNoIgnore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FdNoIgnore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
