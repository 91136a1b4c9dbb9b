#include <exception>

#include "internal/readline/readline.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace internal::readline {

std::vector<std::string_view> split(std::string_view view, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = view.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(view.substr(start));
      return pieces;
    }
    pieces.push_back(view.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view trim_start(std::string_view view) {
  std::size_t i = view.find_first_not_of(' ');
  return i == std::string_view::npos ? view.substr(view.size()) : view.substr(i);
}

std::string_view trim_end(std::string_view view) {
  std::size_t i = view.find_last_not_of(' ');
  return i == std::string_view::npos ? view.substr(0, 0) : view.substr(0, i + 1);
}

std::string_view trim(std::string_view view) { return trim_end(trim_start(view)); }

std::string reverse_string(std::string_view bytes, char sep, char joiner) {
  std::vector<std::string_view> pieces = split(bytes, sep);
  std::string out;
  out.reserve(bytes.size());
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it != pieces.rbegin()) out += joiner;
    out += *it;
  }
  return out;
}

std::string common_prefix(const std::vector<std::string>& strings) {
  if (strings.empty()) return "";
  if (strings.size() == 1) return strings.front();
  // Compare whole characters: the prefix never ends inside a multi-byte sequence.
  const std::string& first = strings.front();
  std::size_t pos = 0;
  while (pos < first.size()) {
    std::size_t len = 1;
    unsigned char b = static_cast<unsigned char>(first[pos]);
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    if (pos + len > first.size()) break;
    std::string_view ch(first.data() + pos, len);
    for (std::size_t i = 1; i < strings.size(); ++i) {
      if (strings[i].size() < pos + len || std::string_view(strings[i]).substr(pos, len) != ch) {
        return first.substr(0, pos);
      }
    }
    pos += len;
  }
  return first.substr(0, pos);
}

HistoryManager::HistoryManager(int cap) : capacity(cap) {}

std::string HistoryManager::add_history(std::string_view line, bool is_multiline, bool replace) {
  if (line.empty()) return std::string();
  if (capacity == 0) return std::string(line);
  if (trim(line).empty()) return std::string(line);
  if (((is_multiline && index == -1) || replace) && !entries.empty()) entries.pop_back();
  std::string stored = reverse_string(line, '\n', '\r');
  if (entries.empty() || entries.back() != stored) {
    entries.push_back(std::move(stored));
    while (static_cast<int>(entries.size()) > capacity) entries.pop_front();
  }
  index = -1;
  std::string deliver = is_multiline ? reverse_string(entries.back(), '\r', '\r') : entries.back();
  if (on_update) on_update(entries);
  return deliver;
}

bool HistoryManager::can_navigate_to_prev() const { return index < static_cast<int>(entries.size()) - 1; }

bool HistoryManager::can_navigate_to_next() const { return index >= 0 && !entries.empty(); }

namespace {

bool begins_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string> HistoryManager::navigate_to_previous(std::string_view prefix) {
  int n = static_cast<int>(entries.size());
  if (index >= n - 1) return std::nullopt;
  for (int i = index + 1; i < n; ++i) {
    const std::string& e = entries[static_cast<std::size_t>(n - 1 - i)];
    if (begins_with(e, prefix)) {
      index = i;
      return e;
    }
  }
  index = n;
  return std::string(prefix);
}

std::optional<std::string> HistoryManager::navigate_to_next(std::string_view prefix) {
  int n = static_cast<int>(entries.size());
  if (index < 0 || n == 0) return std::nullopt;
  for (int i = index - 1; i >= 0; --i) {
    const std::string& e = entries[static_cast<std::size_t>(n - 1 - i)];
    if (begins_with(e, prefix)) {
      index = i;
      return e;
    }
  }
  index = -1;
  return std::string(prefix);
}

namespace {

// Writes the entries through the file layer's atomic replace (a temporary made afresh beside `path`, never
// through a link, then renamed over it), so a reader sees the old history or the new one whole. A history
// that cannot be written is left as it was: the line chat goes on with its history in memory.
void write_history_file(const std::string& path, const std::deque<std::string>& entries) {
  std::string data;
  for (const std::string& e : entries) {
    data += e;
    data += '\n';
  }
  try {
    trelmont::fsx::write_atomic_blocking(path, data, 0600);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the history stays in memory only
  }
}

// The history file's bytes, kept as they are: an entry holding a byte that is not UTF-8 (a Latin-1 line
// typed in an earlier session) is shown inert, sent as text allows, and written back unchanged. Empty when
// the file is missing or cannot be read; none when it is refused (no regular file, or larger than its
// bound, or in the home's product folder another user's or one a group or others may write: the door reads
// it), which is said in one line.
std::optional<std::string> read_history_file(const std::string& path) {
  constexpr std::uint64_t bound = trelmont::fsx::bounds::kHistoryFileBytes;
  try {
    return trelmont::fsx::read_product_file_now(path, bound, true).value_or(std::string());
  } catch (const trelmont::fsx::RefusedEntry& e) {
    trelmont::fsx::bounds::warn_if_refused(path, e);
    return std::nullopt;
  } catch (const platform::OsError& e) {
    if (!trelmont::fsx::bounds::refusal_reason(e)) return std::string();
    trelmont::fsx::bounds::warn_passed_over(path, e);
    return std::nullopt;
  }
}

}  // namespace

void Interface::keep_history_in(std::string path) {
  const std::optional<std::string> text = read_history_file(path);
  // A refused file is left as it is: the history stays in memory only.
  if (!text) return;
  for (std::string_view entry : split(*text, '\n')) {
    if (entry.empty()) continue;
    if (history.entries.empty() || history.entries.back() != entry) history.entries.emplace_back(entry);
    while (static_cast<int>(history.entries.size()) > history.capacity) history.entries.pop_front();
  }
  history.on_update = [path = std::move(path)](const std::deque<std::string>& entries) {
    write_history_file(path, entries);
  };
}

std::string Interface::add_history() { return history.add_history(buffer, multiline, history_replace_last); }

platform::Task<void> Interface::history_prev() {
  if (!history.can_navigate_to_prev()) co_return;
  co_await show_history_entry(true);
}

platform::Task<void> Interface::history_next() {
  if (!history.can_navigate_to_next()) co_return;
  co_await show_history_entry(false);
}

platform::Task<void> Interface::show_history_entry(bool previous) {
  record_undo();
  std::string prefix = history_prefix.value_or(std::string());
  std::optional<std::string> entry =
      previous ? history.navigate_to_previous(prefix) : history.navigate_to_next(prefix);
  set_line(entry.value_or(std::string()));
  cursor = static_cast<int>(buffer.size());
  co_await refresh_line();
}

}  // namespace internal::readline
