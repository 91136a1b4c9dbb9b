#include "scrivel/journal/claimant.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace json = platform::json;

namespace scrivel {

namespace {

struct Claimant {
  std::int64_t pid = 0;
  std::int64_t start_time = 0;
};

std::optional<Claimant> receipt_claimant(const json::object& receipt) {
  const auto* claimant = receipt.if_contains("claimant");
  if (claimant == nullptr || !claimant->is_object()) return std::nullopt;
  const auto* pid = claimant->get_object().if_contains("pid");
  const auto* start = claimant->get_object().if_contains("start_time");
  if (pid == nullptr || start == nullptr || !pid->is_int64() || !start->is_int64()) return std::nullopt;
  if (pid->get_int64() <= 0) return std::nullopt;
  return Claimant{pid->get_int64(), start->get_int64()};
}

}  // namespace

std::optional<std::int64_t> process_start_time(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto text = buffer.str();
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself: the fields
  // after the last ')' are the third on.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  int field = 2;
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    auto end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (end == at) break;
    ++field;
    if (field == 22) {
      std::int64_t value = 0;
      auto token = rest.substr(at, end - at);
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
      // A zombie has given up its work: it holds no claim.
      if (rest.substr(1, 1) == "Z") return std::nullopt;
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

json::object this_process_claimant() {
  static const auto start = process_start_time(static_cast<std::int32_t>(::getpid())).value_or(0);
  json::object out;
  out["pid"] = static_cast<std::int64_t>(::getpid());
  out["start_time"] = start;
  return out;
}

bool claimant_alive(const json::object& receipt) {
  auto claimant = receipt_claimant(receipt);
  if (!claimant) return false;
  auto start = process_start_time(static_cast<std::int32_t>(claimant->pid));
  return start && *start == claimant->start_time;
}

bool claimed_by_this_process(const json::value& receipt) {
  if (!receipt.is_object()) return false;
  auto claimant = receipt_claimant(receipt.get_object());
  if (!claimant) return false;
  auto self = this_process_claimant();
  return claimant->pid == self["pid"].get_int64() && claimant->start_time == self["start_time"].get_int64();
}

}  // namespace scrivel
