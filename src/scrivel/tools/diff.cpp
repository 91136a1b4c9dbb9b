#include "scrivel/tools/diff.hpp"

#include <charconv>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scrivel/journal/json.hpp"
#include "scrivel/tools/results.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// Calls `use` with every line: the text cut at each "\n", the piece after the last one included.
template <class F>
void for_each_line(std::string_view text, F&& use) {
  std::size_t from = 0;
  while (true) {
    auto nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      use(text.substr(from));
      return;
    }
    use(text.substr(from, nl - from));
    from = nl + 1;
  }
}

// The lines joined with "\n" and one more "\n"; "" for no lines.
std::string hunk_text(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string clean_header(std::string_view line) { return tool_patch_clean_diff_path(line.substr(4)); }

bool usable(std::string_view path) { return !path.empty() && path != "/dev/null"; }

// The non-overlapping occurrences counted from the left (a refusal reports them all), and where the first
// begins.
std::size_t occurrences(std::string_view content, std::string_view needle, std::size_t& first) {
  std::size_t count = 0;
  first = std::string_view::npos;
  for (auto at = content.find(needle); at != std::string_view::npos;
       at = content.find(needle, at + needle.size())) {
    if (count == 0) first = at;
    ++count;
  }
  return count;
}

// The complete lines of a text that ends with "\n" (without their "\n").
std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (auto nl = text.find('\n'); nl != std::string_view::npos; from = nl + 1, nl = text.find('\n', from))
    out.push_back(text.substr(from, nl - from));
  return out;
}

// A file's text as a list of lines with an index from line text to lines, so that finding a hunk costs
// about the lines that look like its own instead of a scan of the whole text, and replacing it relinks a
// few lines instead of moving the rest of the text. The results are those of a plain text search: a hunk
// text of whole lines matches where its first line is the end of a line of the file (a match may begin
// inside a line) and its other lines are whole lines of the file; overlapping matches count once from the
// left. Texts of another shape (from hunk records not made by the parser) take the plain search.
class LineText {
 public:
  explicit LineText(std::string_view text) { assign(text); }

  void assign(std::string_view text) {
    nodes_.clear();
    index_.clear();
    head_ = -1;
    int last = -1;
    std::size_t from = 0;
    while (true) {
      auto nl = text.find('\n', from);
      bool newline = nl != std::string_view::npos;
      auto id = make(text.substr(from, newline ? nl - from : std::string_view::npos), newline);
      link_after(last, id);
      last = id;
      if (!newline) break;
      from = nl + 1;
    }
  }

  // The whole text is empty.
  bool empty() const {
    const auto& first = nodes_[static_cast<std::size_t>(head_)];
    return first.next == -1 && first.text.empty();
  }

  std::string joined() const {
    std::string out;
    for (int n = head_; n != -1; n = node(n).next) {
      out += node(n).text;
      if (node(n).newline) out += '\n';
    }
    return out;
  }

  // Counts the occurrences of `search` (not empty) and, when there is exactly one, replaces it.
  std::size_t replace_once(const std::string& search, const std::string& replacement) {
    if (search.back() != '\n' || (!replacement.empty() && replacement.back() != '\n')) {
      auto text = joined();
      std::size_t at = 0;
      auto count = occurrences(text, search, at);
      if (count == 1) {
        text.replace(at, search.size(), replacement);
        assign(text);
      }
      return count;
    }
    auto pattern = complete_lines(search);
    int first = -1;
    auto count = find(pattern, first);
    if (count == 1) replace_at(first, pattern, complete_lines(replacement));
    return count;
  }

 private:
  struct Node {
    std::string text;  // without its "\n"
    bool newline = true;
    bool alive = true;
    int prev = -1;
    int next = -1;
  };

  Node& node(int id) { return nodes_[static_cast<std::size_t>(id)]; }
  const Node& node(int id) const { return nodes_[static_cast<std::size_t>(id)]; }
  static std::size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  int make(std::string_view text, bool newline) {
    auto id = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{std::string(text), newline, true, -1, -1});
    index_[hash(text)].push_back(id);
    return id;
  }

  // Links `id` after `at` (at the head for -1).
  void link_after(int at, int id) {
    int next = at == -1 ? head_ : node(at).next;
    node(id).prev = at;
    node(id).next = next;
    if (at == -1)
      head_ = id;
    else
      node(at).next = id;
    if (next != -1) node(next).prev = id;
  }

  void unlink(int id) {
    auto& n = node(id);
    if (n.prev == -1)
      head_ = n.next;
    else
      node(n.prev).next = n.next;
    if (n.next != -1) node(n.next).prev = n.prev;
    n.alive = false;
  }

  bool whole_line(int id, std::string_view text) const {
    return id != -1 && node(id).alive && node(id).newline && node(id).text == text;
  }

  // The line whose end begins an occurrence starting `pattern` there, or not.
  bool matches_at(int anchor, const std::vector<std::string_view>& pattern) const {
    if (anchor == -1 || !node(anchor).newline || !std::string_view(node(anchor).text).ends_with(pattern[0]))
      return false;
    int n = anchor;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
      n = node(n).next;
      if (!whole_line(n, pattern[i])) return false;
    }
    return true;
  }

  // The non-overlapping occurrences from the left and the first of them (its first line).
  std::size_t find(const std::vector<std::string_view>& pattern, int& first) {
    auto k = pattern.size();
    if (k == 1) {  // every line ending with the text is an occurrence; one line holds one at most
      std::size_t count = 0;
      for (int n = head_; n != -1; n = node(n).next)
        if (matches_at(n, pattern) && count++ == 0) first = n;
      return count;
    }
    // The line of the pattern (after the first) with the fewest lines of the file like it.
    std::size_t anchor_line = 1;
    const std::vector<int>* candidates = nullptr;
    for (std::size_t i = 1; i < k; ++i) {
      auto it = index_.find(hash(pattern[i]));
      if (it == index_.end()) return 0;
      if (candidates == nullptr || it->second.size() < candidates->size()) {
        candidates = &it->second;
        anchor_line = i;
      }
    }
    std::vector<int> found;
    for (int m : *candidates) {
      if (!whole_line(m, pattern[anchor_line])) continue;
      int anchor = m;
      for (std::size_t back = 0; back < anchor_line && anchor != -1; ++back) anchor = node(anchor).prev;
      if (matches_at(anchor, pattern)) found.push_back(anchor);
    }
    if (found.size() <= 1) {
      if (!found.empty()) first = found[0];
      return found.size();
    }
    // Occurrences whose first lines are fewer than k lines apart overlap: the later one counts only when
    // it starts at least k lines after the last counted one. Each run of overlapping occurrences is walked
    // from its first.
    std::unordered_set<int> members(found.begin(), found.end());
    auto near_before = [&](int id) {
      int n = id;
      for (std::size_t back = 1; back < k; ++back) {
        n = node(n).prev;
        if (n == -1) return false;
        if (members.contains(n)) return true;
      }
      return false;
    };
    std::size_t count = 0;
    for (int head : found) {
      if (near_before(head)) continue;
      if (count == 0) first = head;
      ++count;
      std::size_t since_counted = 0;
      std::size_t since_member = 0;
      for (int n = node(head).next; n != -1 && since_member + 1 < k; n = node(n).next) {
        ++since_counted;
        ++since_member;
        if (!members.contains(n)) continue;
        since_member = 0;
        if (since_counted >= k) {
          ++count;
          since_counted = 0;
        }
      }
    }
    return count;
  }

  // Replaces the occurrence that begins at the end of line `anchor` by the complete lines `replacement`.
  void replace_at(int anchor, const std::vector<std::string_view>& pattern,
                  const std::vector<std::string_view>& replacement) {
    const auto& line = node(anchor).text;
    std::string prefix = line.substr(0, line.size() - pattern[0].size());
    int before = node(anchor).prev;
    int last = anchor;
    for (std::size_t i = 1; i < pattern.size(); ++i) last = node(last).next;
    int after = node(last).next;  // there is one: the match ends with a "\n"
    for (int n = anchor, stop = after; n != stop;) {
      int next = node(n).next;
      unlink(n);
      n = next;
    }
    if (replacement.empty()) {
      if (prefix.empty()) return;
      // The rest of the first line joins the line after the occurrence.
      auto merged = make(prefix + node(after).text, node(after).newline);
      unlink(after);
      link_after(before, merged);
      return;
    }
    int at = before;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      auto id = make(i == 0 ? prefix + std::string(replacement[0]) : std::string(replacement[i]), true);
      link_after(at, id);
      at = id;
    }
  }

  std::vector<Node> nodes_;
  std::unordered_map<std::size_t, std::vector<int>> index_;  // by text hash; entries may be stale
  int head_ = -1;
};

json::object hunk_failure(std::string_view tool, std::string_view message, std::string_view path,
                          std::string_view absolute_path, const json::value* hunk) {
  json::object metadata;
  metadata["path"] = path;
  metadata["absolute_path"] = absolute_path;
  if (hunk) metadata["hunk"] = *hunk;
  return tool_error_result(tool, message, "", std::move(metadata));
}

}  // namespace

std::string tool_patch_clean_diff_path(std::string_view raw) {
  constexpr std::string_view kTrim = " \t\r\n";
  auto first = raw.find_first_not_of(kTrim);
  if (first == std::string_view::npos) return "";
  raw = raw.substr(first, raw.find_last_not_of(kTrim) - first + 1);
  raw = raw.substr(0, raw.find('\t'));
  raw = raw.substr(0, raw.find(' '));
  if (raw.starts_with("a/") || raw.starts_with("b/")) raw.remove_prefix(2);
  return std::string(raw);
}

std::string tool_first_split_piece(std::string_view text, std::string_view separator) {
  if (separator.empty()) return "";
  return std::string(text.substr(0, text.find(separator)));
}

std::string tool_patch_file_path(std::string_view old_path, std::string_view new_path) {
  if (usable(new_path)) return std::string(new_path);
  if (usable(old_path)) return std::string(old_path);
  return "";
}

std::string tool_patch_file_target(std::string_view text) {
  return tool_patch_clean_diff_path(tool_first_split_piece(text, "#hunk-"));
}

json::array tool_patch_files_from_unified_diff(std::string_view diff) {
  json::array out;
  std::string old_path;
  std::string new_path;
  std::string lines;  // the current entry's lines, each followed by "\n"
  bool begun = false;
  auto finish = [&] {
    if (lines.empty()) return;
    auto path = tool_patch_file_path(old_path, new_path);
    if (!path.empty()) {
      json::object entry;
      entry["path"] = path;
      entry["old_path"] = old_path;
      entry["new_path"] = new_path;
      entry["diff"] = lines;
      out.emplace_back(std::move(entry));
    }
    lines.clear();
  };
  for_each_line(diff, [&](std::string_view line) {
    if (line.starts_with("--- ")) {
      finish();
      old_path = clean_header(line);
      new_path.clear();
      lines.assign(line);
      lines += '\n';
      begun = true;
      return;
    }
    if (!begun) return;
    if (line.starts_with("+++ ") && new_path.empty()) new_path = clean_header(line);
    lines += line;
    lines += '\n';
  });
  finish();
  return out;
}

json::array tool_patch_chunks_from_unified_diff(std::string_view diff) {
  json::array out;
  std::vector<std::string_view> old_lines;
  std::vector<std::string_view> new_lines;
  bool begun = false;
  auto finish = [&] {
    if (old_lines.empty() && new_lines.empty()) return;
    json::object hunk;
    hunk["old_text"] = hunk_text(old_lines);
    hunk["new_text"] = hunk_text(new_lines);
    hunk["old_line_count"] = static_cast<std::int64_t>(old_lines.size());
    hunk["new_line_count"] = static_cast<std::int64_t>(new_lines.size());
    out.emplace_back(std::move(hunk));
    old_lines.clear();
    new_lines.clear();
  };
  for_each_line(diff, [&](std::string_view line) {
    if (line.starts_with("@@")) {
      finish();
      begun = true;
      return;
    }
    if (!begun || line.starts_with("\\ No newline")) return;
    if (line.starts_with("-") && !line.starts_with("---")) {
      old_lines.push_back(line.substr(1));
    } else if (line.starts_with("+") && !line.starts_with("+++")) {
      new_lines.push_back(line.substr(1));
    } else if (line.starts_with(" ")) {
      old_lines.push_back(line.substr(1));
      new_lines.push_back(line.substr(1));
    }
  });
  finish();
  return out;
}

std::string tool_patch_path_from_diff(std::string_view diff) {
  for (std::string_view prefix : {"+++ ", "--- "}) {
    std::string found;
    for_each_line(diff, [&](std::string_view line) {
      if (!found.empty() || !line.starts_with(prefix)) return;
      auto path = clean_header(line);
      if (usable(path)) found = std::move(path);
    });
    if (!found.empty()) return found;
  }
  return "";
}

json::object tool_apply_unified_chunks_to_content(std::string_view tool, std::string_view path,
                                                  std::string_view absolute_path, std::string_view content,
                                                  const json::array& hunks, bool reverse) {
  LineText text(content);
  std::int64_t applied = 0;
  for (const auto& hunk : hunks) {
    auto old_text = scrivel_json_string(hunk, "old_text", "");
    auto new_text = scrivel_json_string(hunk, "new_text", "");
    const auto& search = reverse ? new_text : old_text;
    const auto& replacement = reverse ? old_text : new_text;
    if (search == replacement) continue;
    ++applied;
    if (search.empty()) {
      if (!text.empty())
        return hunk_failure(tool, "creation hunk can only apply to an empty or missing file", path,
                            absolute_path, nullptr);
      text.assign(replacement);
      continue;
    }
    auto count = text.replace_once(search, replacement);
    if (count == 0)
      return hunk_failure(tool, "unified diff hunk did not match " + std::string(path), path, absolute_path,
                          &hunk);
    if (count > 1)
      return hunk_failure(tool,
                          "unified diff hunk matched " + std::to_string(count) + " times in " +
                              std::string(path) + "; refusing ambiguous patch",
                          path, absolute_path, &hunk);
  }
  json::object out;
  out["ok"] = true;
  out["patched"] = text.joined();
  out["applied_hunk_count"] = applied;
  return out;
}

std::int32_t tool_patch_hunk_index_from_text(std::string_view text) {
  std::string_view number;
  if (text.starts_with("hunk-"))
    number = text.substr(5);
  else
    number = text.substr(0, text.find('#'));
  if (number.starts_with("+")) {
    number.remove_prefix(1);
    if (number.starts_with("-")) return 0;
  }
  if (number.empty()) return 0;
  const std::string digits(number);
  std::int32_t value = 0;
  const auto* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

std::int32_t tool_patch_hunk_index_from_target(std::string_view text) {
  constexpr std::string_view kMark = "#hunk-";
  auto at = text.find(kMark);
  if (at == std::string_view::npos) return 0;
  auto rest = text.substr(at + kMark.size());
  return tool_patch_hunk_index_from_text(rest.substr(0, rest.find(kMark)));
}

std::int32_t tool_patch_selected_hunk_index(const json::object& arguments) {
  for (auto key : {"hunk_index", "selected_hunk_index"})
    if (auto n = json_int(arguments, key, 0); n > 0) return n;
  for (auto key : {"hunk_id", "selected_hunk_id"})
    if (auto id = scrivel_json_string(arguments, key, ""); !id.empty())
      return tool_patch_hunk_index_from_text(id);
  for (auto key : {"path", "context_path"})
    if (auto path = scrivel_json_string(arguments, key, ""); !path.empty())
      if (auto n = tool_patch_hunk_index_from_target(path); n > 0) return n;
  if (auto target = scrivel_json_string(arguments, "target", ""); !target.empty())
    return tool_patch_hunk_index_from_target(target);
  return 0;
}

std::string tool_patch_hunk_target(std::string_view path, std::int32_t index) {
  if (index <= 0) return std::string(path);
  return std::string(path) + "#hunk-" + std::to_string(index);
}

HunkChoice tool_patch_choose_hunks(std::string_view tool, std::string_view relative_path,
                                   std::string_view absolute_path, const json::array& hunks,
                                   std::int32_t index) {
  HunkChoice out;
  auto available = static_cast<std::int64_t>(hunks.size());
  if (index > available) {
    json::object metadata;
    metadata["path"] = tool_patch_hunk_target(relative_path, index);
    metadata["file_path"] = relative_path;
    metadata["absolute_path"] = absolute_path;
    metadata["selected_hunk_index"] = index;
    metadata["available_hunk_count"] = available;
    out.failure =
        tool_error_result(tool,
                          "selected hunk " + std::to_string(index) + " is outside " +
                              std::string(relative_path) + "'s " + std::to_string(available) + " hunk(s)",
                          "", std::move(metadata));
  } else if (index < 1) {
    out.hunks = hunks;
  } else {
    out.hunks.push_back(hunks[static_cast<std::size_t>(index - 1)]);
  }
  return out;
}

}  // namespace scrivel
