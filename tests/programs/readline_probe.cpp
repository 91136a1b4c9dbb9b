// A small program that runs the line editor for the end-to-end editor tests: prompt "$ ", each submitted line
// echoed as "line: [<text>]", Ctrl-C discarding the edit line, Ctrl-D (or the end of input) ending the
// program. Its history is kept in the file named by the first argument. With the second argument "complete"
// Tab completes from a fixed word list.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/readline/readline.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"

using internal::readline::Aborted;
using internal::readline::Eof;
using internal::readline::Interface;
using platform::Task;

namespace {

Task<void> watch(Interface& rl) {
  while (true) {
    try {
      co_await rl.start();
    } catch (const Aborted&) {
      rl.set_line("");
    }
    co_await rl.terminal().write("\n");
    rl.set_prompt("$ ");
    co_await rl.prompt();
  }
}

Task<void> lines(Interface& rl) {
  while (true) {
    rl.set_prompt("$ ");
    co_await rl.prompt();
    std::string line = co_await rl.read_line();
    co_await rl.terminal().write("line: [" + line + "]\n");
  }
}

Task<void> run(int argc, char** argv) {
  auto rl = internal::readline::interface();
  if (argc > 1) rl->keep_history_in(argv[1]);
  if (argc > 2 && std::string(argv[2]) == "complete") {
    rl->completion_enabled = true;
    rl->completer = [](std::string before) -> Task<std::pair<std::vector<std::string>, std::string>> {
      static const std::vector<std::string> words = {"checkout", "commit", "config", "stash", "status"};
      std::string word = before.substr(before.rfind(' ') == std::string::npos ? 0 : before.rfind(' ') + 1);
      std::vector<std::string> found;
      for (const auto& w : words) {
        if (w.compare(0, word.size(), word) == 0) found.push_back(w);
      }
      co_return std::make_pair(found, word);
    };
  }
  platform::TaskGroup group;
  group.spawn(watch(*rl));
  group.spawn(lines(*rl));
  co_await group.wait();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    platform::block_on(run(argc, argv));
  } catch (const Eof&) {
    std::puts("end of input");
    return 0;
  } catch (const platform::Error& e) {
    std::printf("error: %s\n", e.text().c_str());
    return 1;
  }
  return 0;
}
