#pragma once
// The book "reef" of the provider-task tests: its pages, a fake provider program with canned answers beside
// it, the book's registration of that program as its provider "reef-wiki", and the provider-mode request
// of the step that works the book.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/analysis/request.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace providertest {

// The worker context of task t1, with the book's index as its context page.
inline constexpr std::string_view kContext =
    R"({"book_id":"reef","workspace_root":"","task_id":"t1","prompt":"Write it","policy":[],)"
    R"("routines":[],"skill_paths":[],"context_pages":["wiki/index.md"],"active_memory":[],)"
    R"("user_memory":[],"working_memory":[],"memory_summary":"","output_contract":["JSON"]})";

// The fake provider program: answers `tasks` and `context` with tasks.json and context.json beside it and
// runs `persist` for `persist` (its last argument, the result file, is "$last"; the branch ends in ";;");
// with `log_calls` each call's arguments are first appended to calls.log beside it. Anything else exits 9.
inline std::string provider_script(std::string_view persist, bool log_calls) {
  std::string script = "#!/bin/sh\ndir=$(dirname \"$0\")\n";
  if (log_calls) script += "echo \"$*\" >> \"$dir/calls.log\"\n";
  script +=
      "for a in \"$@\"; do last=$a; done\n"
      "for a in \"$@\"; do case \"$a\" in\n"
      "  tasks) cat \"$dir/tasks.json\"; exit 0 ;;\n"
      "  context) cat \"$dir/context.json\"; exit 0 ;;\n"
      "  persist) ";
  script += persist;
  script += "\nesac; done\nexit 9\n";
  return script;
}

// A file of the book: its path below the book and its text.
struct Page {
  std::string path;
  std::string text;
};

// Writes `pages` below `book`, the provider program `script` as <bin>/provider.sh with the answers it
// gives to `tasks` and `context` (tasks.json, context.json) and each of `extra` beside it, and registers
// the program as the book's provider "reef-wiki" (.ostrane/resource-providers.json).
inline void write_provider_book(const std::string& book, const std::string& bin, std::string_view script,
                                const std::string& tasks, const std::string& context,
                                const std::vector<Page>& pages, const std::vector<Page>& extra = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(book + "/.ostrane");
  fs::create_directories(bin);
  for (const Page& page : pages) {
    fs::create_directories(fs::path(book + "/" + page.path).parent_path());
    testsupport::write_file(book + "/" + page.path, page.text);
  }
  testsupport::write_file(bin + "/provider.sh", std::string(script), 0755);
  testsupport::write_file(bin + "/tasks.json", tasks);
  testsupport::write_file(bin + "/context.json", context);
  for (const Page& file : extra) testsupport::write_file(bin + "/" + file.path, file.text);
  testsupport::write_file(book + "/.ostrane/resource-providers.json",
                          R"([{"name":"reef-wiki","kind":"extension","metadata":{"command":")" + bin +
                              R"(/provider.sh","workspace_root":")" + book + R"("}}])");
}

// The provider-mode request of step s1 of run-1 over the book at `cwd`.
inline job::AnalysisRequest provider_step_request(const std::string& cwd, const std::string& home,
                                                  boost::json::object metadata) {
  job::AnalysisRequest r;
  r.run_id = "run-1";
  r.step_id = "s1";
  r.step_prompt = "Refresh the reef book";
  r.cwd = cwd;
  r.home = home;
  r.execution_mode = "provider";
  r.metadata = std::move(metadata);
  return r;
}

}  // namespace providertest
