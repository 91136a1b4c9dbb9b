// Agent context figures.
//
// Skills: one load of 200 skills spread over a 20-level directory chain (10 skills per level, a repository
// root at the top of the chain, the built-in skill installed and current), records to a discarding logger.
// Anchor: reading the same 200 skill files with fsx::read_record_file, one after another, without parsing.
//
// Ignore checks: a walk of 10,000 entries (100 directories of 100 entries) checked directory by directory
// through one IgnoreChecker, that is one git process; and the same 10,000 paths as one check_ignore batch.
// Anchor: one is_ignored call (one git process for one path), the cost each entry would pay with a process
// per entry.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/git/git.hpp"
#include "skills/loader.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace {

namespace fs = std::filesystem;

struct SkillsFixture {
  std::string base, home, deepest;
  std::vector<std::string> files;

  SkillsFixture() {
    char tmpl[] = "/tmp/tw-skills-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    home = base + "/home";
    fs::create_directories(home);
    std::string dir = base + "/repo";
    fs::create_directories(dir + "/.git");
    for (int level = 0; level < 20; ++level) {
      if (level > 0) dir += "/level" + std::to_string(level);
      for (int i = 0; i < 10; ++i) {
        std::string name = "skill-" + std::to_string(level) + "-" + std::to_string(i);
        std::string skill_dir = skills::tarnwick_skills_root(dir) + "/" + name;
        fs::create_directories(skill_dir);
        std::ofstream(skill_dir + "/SKILL.md")
            << "---\nname: " << name << "\ndescription: Helps with task " << i << " at level " << level
            << ".\nallowed-tools: read_file search_files\nmetadata:\n  owner: bench\n---\n\n# " << name
            << "\n\n"
            << std::string(2000, 'x') << "\n";
        files.push_back(skill_dir + "/SKILL.md");
      }
    }
    deepest = dir;
  }
  ~SkillsFixture() { fs::remove_all(base); }
};

SkillsFixture& skills_fixture() {
  static SkillsFixture f;
  return f;
}

void BM_LoadSkills200Over20Levels(benchmark::State& state) {
  auto& f = skills_fixture();
  internal::pino::Logger quiet("bench", internal::pino::Level::Info, internal::pino::Transport::discard());
  skills::Loader loader(f.home, f.deepest, quiet);
  platform::block_on(loader.load());  // installs the built-in skill once
  for (auto _ : state) {
    platform::block_on(loader.load());
    if (loader.skills().size() != 201) state.SkipWithError("wrong skill count");
  }
}
BENCHMARK(BM_LoadSkills200Over20Levels)->Unit(benchmark::kMillisecond);

void BM_Anchor_Read200SkillFiles(benchmark::State& state) {
  auto& f = skills_fixture();
  for (auto _ : state) {
    platform::block_on([&]() -> platform::Task<void> {
      for (const auto& file : f.files)
        benchmark::DoNotOptimize(
            co_await trelmont::fsx::read_record_file(file, trelmont::fsx::bounds::kSkillFileBytes));
    }());
  }
}
BENCHMARK(BM_Anchor_Read200SkillFiles)->Unit(benchmark::kMillisecond);

struct RepoFixture {
  std::string base, repo;
  std::vector<std::vector<std::string>> directories;  // the walk: 100 listings of 100 entries

  RepoFixture() {
    char tmpl[] = "/tmp/tw-ignore-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    repo = base + "/repo";
    fs::create_directories(repo);
    std::string cmd = "cd '" + repo + "' && git init -q .";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("git init failed");
    std::ofstream(repo + "/.gitignore") << "*.log\nbuild/\n!keep.log\n/dist\ntmp-*\n";
    for (int d = 0; d < 100; ++d) {
      std::vector<std::string> entries;
      for (int e = 0; e < 100; ++e) {
        std::string name =
            e % 10 == 0 ? "trace-" + std::to_string(e) + ".log" : "file " + std::to_string(e) + ".c";
        entries.push_back("dir-" + std::to_string(d) + "/" + name);
      }
      directories.push_back(std::move(entries));
    }
  }
  ~RepoFixture() { fs::remove_all(base); }
};

RepoFixture& repo_fixture() {
  static RepoFixture f;
  return f;
}

void BM_IgnoreWalk10000OneProcess(benchmark::State& state) {
  auto& f = repo_fixture();
  for (auto _ : state) {
    std::size_t ignored = 0, processes = 0;
    platform::block_on([&]() -> platform::Task<void> {
      internal::git::IgnoreChecker checker(f.repo);
      for (const auto& listing : f.directories)
        for (bool answer : co_await checker.check(listing)) ignored += answer;
      co_await checker.close();
      processes = checker.processes_started();
    }());
    if (ignored != 1000 || processes != 1) state.SkipWithError("unexpected answers");
  }
}
BENCHMARK(BM_IgnoreWalk10000OneProcess)->Unit(benchmark::kMillisecond);

void BM_IgnoreBatch10000(benchmark::State& state) {
  auto& f = repo_fixture();
  std::vector<std::string> all;
  for (const auto& listing : f.directories) all.insert(all.end(), listing.begin(), listing.end());
  for (auto _ : state) {
    auto ignored = platform::block_on(internal::git::check_ignore(all, f.repo));
    if (ignored.size() != 1000) state.SkipWithError("unexpected answers");
  }
}
BENCHMARK(BM_IgnoreBatch10000)->Unit(benchmark::kMillisecond);

void BM_Anchor_OneProcessForOnePath(benchmark::State& state) {
  auto& f = repo_fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::block_on(internal::git::is_ignored("a.log", f.repo)));
}
BENCHMARK(BM_Anchor_OneProcessForOnePath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
