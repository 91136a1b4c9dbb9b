// Deriving the precompiled plan of a book workspace against listing its Markdown files: a revision plan
// (source pages listed, every packet read, the pages the packets name and the synthesis surfaces tested)
// over books of 1,000 and 2,000 wiki pages with a packet per ten pages, next to
// `find wiki raw -name '*.md' | sort` over the same tree. The plan should stay within 5x of the listing and
// grow linearly with the page count.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "job/research/wiki_plan.hpp"
#include "support/run.hpp"

namespace {

void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::write_file(path, content);
}

// A book of `pages` wiki pages, a quarter each of sources, entities, concepts and synthesis notes, and
// pages / 10 packets each naming ten of them. Made once per size.
const std::string& book(int pages) {
  static std::map<int, std::unique_ptr<testsupport::TempDir>> books;
  auto& dir = books[pages];
  if (dir) return dir->path();
  dir = std::make_unique<testsupport::TempDir>();
  const std::string& root = dir->path();
  const char* kinds[] = {"sources", "entities", "concepts", "synthesis"};
  for (int i = 0; i < pages; ++i) {
    std::string name = std::string("wiki/") + kinds[i % 4] + "/page-" + std::to_string(i) + ".md";
    put(root + "/" + name, "# Page " + std::to_string(i) + "\n" + std::string(i % 3 == 0 ? 400 : 1500, 'x'));
  }
  for (int p = 0; p < pages / 10; ++p) {
    std::string text = "# Bootstrap Packet: Lane " + std::to_string(p) + "\n";
    for (int k = 0; k < 10; ++k) {
      int i = p * 10 + k;
      text += "- `wiki/" + std::string(kinds[i % 4]) + "/page-" + std::to_string(i) + ".md`\n";
    }
    put(root + "/raw/bootstrap/packet-" + std::to_string(p) + ".md", text);
  }
  put(root + "/wiki/synthesis/overview.md", "# Overview\nPage 0");
  return root;
}

void BM_RevisionPlan(benchmark::State& state) {
  const std::string& root = book(static_cast<int>(state.range(0)));
  job::ProviderTaskSpec spec{.id = "revise", .title = "Revise the book", .kind = "knowledge_revise"};
  job::ProviderTaskWorkerContext context;
  context.book_id = "research-bench";
  context.workspace_root = root;
  for (auto _ : state) {
    auto plan = platform::block_on(job::provider_task_precompiled_substeps(spec, context));
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_RevisionPlan)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_FindMarkdown(benchmark::State& state) {
  const std::string& root = book(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    testsupport::RunOptions options;
    options.cwd = root;
    auto result = testsupport::run({"sh", "-c", "find wiki raw -name '*.md' | sort"}, options);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FindMarkdown)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
