#include "internal/mock/mock.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "platform/shown_text.hpp"

namespace internal::mock {
namespace {

std::vector<std::string>& args_storage() {
  static std::vector<std::string> args;
  return args;
}

void write_exit_report() { platform::terminal::say_lines(stdout, render_args(args_storage()) + " exited"); }

}  // namespace

const std::vector<std::string>& os_args() { return args_storage(); }

void capture_os_args(int argc, char** argv) {
  auto& args = args_storage();
  args.clear();
  // An argument is bytes, as a path is (--home, --cwd, --prompt-file name files whose names need not be
  // UTF-8); where one becomes text it is decoded as text allows (the JSON writer does so for what is sent).
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
}

std::string render_args(const std::vector<std::string>& args) {
  constexpr std::size_t kWidth = 70;
  std::vector<std::string> quoted;
  std::size_t total = 2;
  for (const auto& a : args) {
    std::string q;
    platform::json::write_string(q, a);
    total += q.size() + 2;
    quoted.push_back(std::move(q));
  }
  std::string out = "[";
  if (total <= kWidth + 2) {
    for (std::size_t i = 0; i < quoted.size(); ++i) out += (i ? ", " : "") + quoted[i];
    return out + "]";
  }
  // Too long for one line: one element per line.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    out += "\n  " + quoted[i] + ",";
  }
  return out + "\n]";
}

void arm_exit_report(const char* ci) {
  if (ci == nullptr) return;
  std::string_view v(ci);
  if (v == "1" || v == "true") std::atexit(write_exit_report);
}

}  // namespace internal::mock
