// Hostile front matter: each input is read in a child process, which must answer within a few seconds and
// without growing far beyond the test process's own size. A reader that loops or expands aliases without
// bound fails here instead of hanging the suite.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/buildinfo/sanitizer.hpp"
#include "internal/yamd/yaml.hpp"
#include "platform/json/value.hpp"

namespace yamd = internal::yamd;

namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Nine levels of ten aliases each: a billion values once expanded.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string prev = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + prev;
    for (int i = 1; i < 10; ++i) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

std::string deep_block_mapping(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  return text;
}

// "value:<compact JSON>" or "error".
std::string outcome(const std::string& text) {
  try {
    auto v = yamd::read_first_document(text);
    return v ? "value:" + platform::json::write(*v) : "none";
  } catch (const yamd::YamlError&) {
    return "error";
  }
}

struct ChildRun {
  bool finished = false;
  std::string answer;
  long max_rss_kb = 0;
};

// Reads `text` in a child; gives up (and kills it) after `limit`.
ChildRun run_in_child(const std::string& text, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer = outcome(text);
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      run.finished = true;
      break;
    }
    run.answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!run.finished) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.finished = false;
  run.max_rss_kb = usage.ru_maxrss;
  return run;
}

long own_max_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// How long a child may take for one input: a parser that loops never answers, one that works answers in
// milliseconds. The address sanitizer's build runs several times slower, beside the whole suite.
constexpr std::chrono::milliseconds kAnswerBound{internal::buildinfo::kAddressSanitizer ? 60000 : 10000};

TEST(YamlHostile, EveryInputIsAnsweredQuicklyWithinBoundedMemory) {
  struct Case {
    const char* name;
    std::string text;
    std::string expect;  // an outcome(), or "" for: any answer will do
  } cases[] = {
      // Streams whose later documents made the whole-stream reader loop for ever.
      {"stray brace after a document", "a: 1\n---\n,}\n", "value:{\"a\":1}"},
      {"stray brace in the third document", "name: x\n---\nb: 2\n---\n,}1\n", "value:{\"name\":\"x\"}"},
      {"stray bracket after a directive", "---\na: 1\n...\n%YAML 1.2\n---\n]\n", "value:{\"a\":1}"},
      {"comma and brace only", ",}", ""},
      {"comma, block scalar and bracket", ",|'!]", ""},
      {"sixty-seven bytes of stray flow", "name: rule\ndescription: x\n---\n,},*a1 [ -{a|\n---\n,}\n---\n,}1",
       ""},
      // Multiple documents: the first is the answer, the rest is not read.
      {"two documents", "a: 1\n---\nb: 2\n", "value:{\"a\":1}"},
      {"many empty documents", repeat("---\n", 5000), ""},
      {"document end markers only", repeat("...\n", 5000), "value:null"},
      // Anchors and aliases.
      {"alias bomb", alias_bomb(), "error"},
      {"alias to itself", "&a [*a]", ""},
      {"undefined alias", "a: *missing\n", "error"},
      {"alias used as a key many times", "a: &k x\n" + repeat("? *k\n", 50), "error"},
      {"wide aliases", "a: &a [" + repeat("x, ", 2000) + "x]\nb: [" + repeat("*a, ", 600) + "*a]\n", "error"},
      // Deep nesting.
      {"deep unclosed flow sequence", repeat("[", 100000), "error"},
      {"deep closed flow sequence", repeat("[", 3000) + repeat("]", 3000), "error"},
      {"deep flow mapping", repeat("{a: ", 3000) + "x" + repeat("}", 3000), "error"},
      {"deep block sequence", repeat("- ", 3000) + "x\n", "error"},
      {"deep block mapping", deep_block_mapping(3000), "error"},
      // Unterminated flows and scalars.
      {"unterminated flow sequence", "tags: [a, b\n", "error"},
      {"unterminated flow mapping", "meta: {a: [1, 2\n", "error"},
      {"unterminated double quote", "name: \"abc\n", ""},
      {"unterminated single quote", "name: 'abc\n", ""},
      // Tabs.
      {"tab indentation", "\ta: 1\n", ""},
      {"tab before a block sequence entry", "a:\n\t- b\n", ""},
      {"tab in a block scalar", "a: |\n\tx\n", ""},
      // Odd directives.
      {"repeated YAML directive", "%YAML 1.2\n%YAML 1.2\n---\na: 1\n", "error"},
      {"unknown directive", "%FOO bar\n---\na: 1\n", ""},
      {"tag directive and local tag", "%TAG ! tag:x,2000:\n---\n!a b\n", ""},
      {"directive without a document", "%YAML 1.2\n", ""},
  };
  const long base_kb = own_max_rss_kb();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = run_in_child(c.text, kAnswerBound);
    ASSERT_TRUE(run.finished) << "no answer within the time bound";
    if (!c.expect.empty()) EXPECT_EQ(run.answer.substr(0, 200), c.expect);
    EXPECT_LT(run.max_rss_kb - base_kb, 256L * 1024) << "grew by " << (run.max_rss_kb - base_kb) << " KiB";
  }
}

}  // namespace
