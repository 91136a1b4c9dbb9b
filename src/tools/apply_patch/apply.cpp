#include "tools/apply_patch/apply.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/utf.hpp"
#include "tool/tool.hpp"
#include "tools/write_to_file/write_to_file.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tools::apply_patch {

namespace fsx = trelmont::fsx;
namespace pathx = trelmont::pathx;
using platform::Task;

std::string ApplyResult::summary() const {
  std::string out = "Success. Updated the following files:";
  for (const auto& p : added) out += "\nA " + p;
  for (const auto& p : modified) out += "\nM " + p;
  for (const auto& p : deleted) out += "\nD " + p;
  return out;
}

// ---- paths ----

bool path_is_within_workspace(const std::string& workspace, const std::string& path) {
  return write_to_file::path_is_within_workspace(workspace, path);
}

bool has_parent_escape(const std::string& path) { return write_to_file::has_parent_escape(path); }

std::string resolve_path(const std::string& workspace, const std::string& path) {
  if (pathx::is_absolute(path)) {
    if (!has_parent_escape(path) && path_is_within_workspace(workspace, path)) return path;
    throw ApplyError("Patch path must stay inside the current workspace: " + path);
  }
  if (has_parent_escape(path)) throw ApplyError("Patch path must not escape the current workspace: " + path);
  return pathx::join(workspace, path);
}

namespace {

// resolve_path, then the file-system check that no link on the way leads out of the workspace.
Task<std::string> confined_path(const std::string& workspace, const std::string& path) {
  std::string target = resolve_path(workspace, path);
  if (!co_await fsx::stays_within(workspace, target)) {
    throw ApplyError("Patch path must stay inside the current workspace: " + path);
  }
  co_return target;
}

// ---- lines ----

// The file's lines: split at "\n", one trailing empty element (the final line break) dropped.
Lines split_file(std::string_view text) {
  Lines lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('\n', start);
    if (at == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::string join_lines(const Lines& lines) {
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& l : lines) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Replacement {
  std::size_t index;
  std::size_t removed;
  const std::vector<std::string>* inserted;
  std::size_t order;  // the chunk's position, which breaks ties of `index`
};

// Applies the replacements (sorted by index) as if one after another from the last to the first.
Lines apply_replacements(Lines lines, const std::vector<Replacement>& reps) {
  bool disjoint = true;
  for (std::size_t k = 1; k < reps.size(); ++k) {
    if (reps[k - 1].index + reps[k - 1].removed > reps[k].index) disjoint = false;
  }
  if (!disjoint) {
    // Overlapping replacements only arise around a pure addition at the end; the step-by-step form keeps
    // their exact outcome.
    for (auto it = reps.rbegin(); it != reps.rend(); ++it) {
      std::size_t at = std::min(it->index, lines.size());
      std::size_t removed = std::min(it->removed, lines.size() - at);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at),
                  lines.begin() + static_cast<std::ptrdiff_t>(at + removed));
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), it->inserted->begin(),
                   it->inserted->end());
    }
    return lines;
  }
  // Disjoint replacements give the same lines in one forward pass, linear in the file's length.
  Lines out;
  out.reserve(lines.size());
  std::size_t next = 0;
  for (const auto& r : reps) {
    std::size_t at = std::min(r.index, lines.size());
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(next),
               lines.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), r.inserted->begin(), r.inserted->end());
    next = std::min(at + r.removed, lines.size());
  }
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end());
  return out;
}

std::string join_with(const std::vector<std::string>& lines, const char* sep) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out += sep;
    out += lines[k];
  }
  return out;
}

}  // namespace

std::string normalize_punctuation(std::string_view line) {
  if (is_ascii(line)) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t at = pos;
    char32_t cp = platform::utf::next_code_point(line, pos);
    switch (cp) {
      case U'\u00A0':
        out.push_back(' ');
        break;
      case U'\u2011':
      case U'\u2013':
      case U'\u2014':
        out.push_back('-');
        break;
      case U'\u2018':
      case U'\u2019':
        out.push_back('\'');
        break;
      case U'\u201C':
      case U'\u201D':
        out.push_back('"');
        break;
      default:
        out.append(line, at, pos - at);
    }
  }
  return out;
}

bool fuzzy_equals(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (is_ascii(a) && is_ascii(b)) return false;
  return normalize_punctuation(a) == normalize_punctuation(b);
}

bool matches_at(const Lines& lines, const std::vector<std::string>& pattern, std::size_t index) {
  if (index > lines.size() || pattern.size() > lines.size() - index) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (lines[index + k] != pattern[k]) return false;
  }
  return true;
}

bool matches_at_fuzzy(const Lines& lines, const std::vector<std::string>& pattern, std::size_t index) {
  if (index > lines.size() || pattern.size() > lines.size() - index) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (!fuzzy_equals(lines[index + k], pattern[k])) return false;
  }
  return true;
}

std::optional<std::size_t> seek_sequence(const Lines& lines, const std::vector<std::string>& pattern,
                                         std::size_t start, bool eof) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - pattern.size();
  if (start > last) return std::nullopt;
  if (eof) {
    if (matches_at(lines, pattern, last)) return last;
    if (matches_at_fuzzy(lines, pattern, last)) return last;
  }
  for (std::size_t i = start; i <= last; ++i) {
    if (matches_at(lines, pattern, i)) return i;
  }
  for (std::size_t i = start; i <= last; ++i) {
    if (matches_at_fuzzy(lines, pattern, i)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> seek_line(const Lines& lines, const std::string& context, std::size_t start) {
  for (std::size_t i = start; i < lines.size(); ++i) {
    if (lines[i].find(context) != std::string_view::npos) return i;
  }
  return std::nullopt;
}

std::string apply_chunks(const std::string& text, const std::vector<UpdateFileChunk>& chunks,
                         const std::string& source) {
  Lines lines = split_file(text);
  std::size_t line_index = 0;
  std::vector<Replacement> reps;
  reps.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    if (chunk.change_context) {
      std::optional<std::size_t> at = seek_line(lines, *chunk.change_context, line_index);
      if (!at) throw ApplyError("Failed to find context '" + *chunk.change_context + "' in " + source);
      line_index = *at + 1;
    }
    if (chunk.old_lines.empty()) {
      // A pure addition goes to the end of the file, before a last empty line.
      std::size_t at = !lines.empty() && lines.back().empty() ? lines.size() - 1 : lines.size();
      reps.push_back(Replacement{at, 0, &chunk.new_lines, reps.size()});
      continue;
    }
    std::optional<std::size_t> at = seek_sequence(lines, chunk.old_lines, line_index, chunk.is_end_of_file);
    if (!at) {
      throw ApplyError("Failed to find expected lines in " + source + ":\n" +
                       join_with(chunk.old_lines, "\n"));
    }
    reps.push_back(Replacement{*at, chunk.old_lines.size(), &chunk.new_lines, reps.size()});
    line_index = *at + chunk.old_lines.size();
  }
  std::sort(reps.begin(), reps.end(), [](const Replacement& a, const Replacement& b) {
    return a.index != b.index ? a.index < b.index : a.order < b.order;
  });
  lines = apply_replacements(std::move(lines), reps);
  // Every line, the last one included, ends with a line break, so an empty last line survives the update;
  // a file left without lines is empty.
  return join_lines(lines);
}

// ---- hunks ----

namespace {

// Runs a file operation, turning its error into an ApplyError with `prefix` and the error's text.
template <class F>
Task<void> attempt(std::string prefix, F op) {
  std::optional<std::string> failed;
  try {
    co_await op();
  } catch (const std::exception& e) {
    tool::rethrow_if_cancelled();
    failed = prefix + platform::error_text(e);
  }
  if (failed) throw ApplyError(*failed);
}

Task<void> make_parent(const std::string& target) {
  std::string dir = pathx::dirname(target);
  co_await attempt("Failed to create directory " + dir + ": ",
                   [&]() { return fsx::make_directory(dir, true, true); });
}

// The permission bits of an existing file, following links.
Task<std::optional<std::uint32_t>> mode_of(const std::string& path) {
  co_return co_await platform::run_blocking([&]() -> std::optional<std::uint32_t> {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_mode & 07777);
  });
}

// True when both paths name the same file once links are resolved.
Task<bool> same_file(const std::string& a, const std::string& b) {
  co_return co_await platform::run_blocking(
      [&] { return fsx::resolve_existing_prefix(a) == fsx::resolve_existing_prefix(b); });
}

Task<void> apply_update(const UpdateFile& update, const std::string& workspace, ApplyResult& result) {
  std::string source = co_await confined_path(workspace, update.path);
  std::string text;
  co_await attempt("Failed to read file " + source + ": ",
                   [&]() -> Task<void> { text = co_await fsx::read_file(source); });
  std::string updated = apply_chunks(text, update.chunks, source);
  std::string destination = source;
  bool remove_source = false;
  std::uint32_t mode = 0644;
  if (update.move_path) {
    destination = co_await confined_path(workspace, *update.move_path);
    co_await make_parent(destination);
    // A move onto the source itself is an update in place: removing the source would lose the new text.
    remove_source = !co_await same_file(source, destination);
    // A moved file keeps its permission bits when it lands on a new path.
    mode = (co_await mode_of(source)).value_or(0644);
  }
  co_await attempt("Failed to write file " + destination + ": ",
                   [&]() { return fsx::write_atomic_no_follow(destination, std::move(updated), mode); });
  if (remove_source) {
    co_await attempt("Failed to remove original file " + source + ": ",
                     [&]() { return fsx::remove(source); });
  }
  result.modified.push_back(update.move_path.value_or(update.path));
}

}  // namespace

Task<void> apply_one_hunk(Hunk hunk, std::string workspace, ApplyResult& result) {
  if (const auto* add = std::get_if<AddFile>(&hunk)) {
    std::string target = co_await confined_path(workspace, add->path);
    co_await make_parent(target);
    co_await attempt("Failed to create file " + target + ": ",
                     [&]() { return fsx::write_bytes_no_follow(target, add->contents, 0644); });
    result.added.push_back(add->path);
  } else if (const auto* del = std::get_if<DeleteFile>(&hunk)) {
    std::string target = co_await confined_path(workspace, del->path);
    co_await attempt("Failed to delete file " + target + ": ", [&]() { return fsx::remove(target); });
    result.deleted.push_back(del->path);
  } else {
    co_await apply_update(std::get<UpdateFile>(hunk), workspace, result);
  }
}

Task<ApplyResult> apply_hunks(std::vector<Hunk> hunks, std::string workspace) {
  if (hunks.empty()) throw ApplyError("No files were modified.");
  ApplyResult result;
  for (auto& hunk : hunks) co_await apply_one_hunk(std::move(hunk), workspace, result);
  co_return result;
}

}  // namespace tools::apply_patch
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
