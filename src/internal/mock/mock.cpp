#include "internal/mock/mock.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/text/shown.hpp"
#include "trelmont/os/os.hpp"

namespace internal::mock {
namespace {

void write_exit_report() {
  std::fflush(stdout);
  platform::terminal::say_lines(stdout, render_args(trelmont::os::args()) + " exited");
  std::fflush(stdout);
}

}  // namespace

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
