#include "tools/apply_patch/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/text/utf.hpp"
#include "tool/tool.hpp"
#include "tools/write_to_file/write_to_file.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/sys.hpp"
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

// One file of the patch: its path as written, the path used for it and its name below the workspace.
struct Named {
  std::string written;
  std::string target;
  std::string relative;
};

// resolve_path, with the name below the workspace; a name that leads out of the workspace through a link
// is refused here already (the operations below check again through their descriptors).
Named confined(const fsx::Beneath& beneath, const std::string& path) {
  std::string target = resolve_path(beneath.root(), path);
  std::optional<std::string> relative = beneath.relative(target);
  if (!relative || beneath.leads_outside(*relative)) {
    throw ApplyError("Patch path must stay inside the current workspace: " + path);
  }
  return Named{path, std::move(target), std::move(*relative)};
}

// Runs a file operation, turning its error into an ApplyError with `prefix` and the error's text, or into
// the workspace refusal when the operation met a name leading out of the workspace.
template <class F>
auto attempt(const Named& name, const std::string& prefix, F op) -> decltype(op()) {
  try {
    return op();
  } catch (const ApplyError&) {
    throw;
  } catch (const std::exception& e) {
    if (fsx::is_outside(e))
      throw ApplyError("Patch path must stay inside the current workspace: " + name.written);
    throw ApplyError(prefix + platform::error_text(e));
  }
}

fsx::Beneath::Parent make_parent(const fsx::Beneath& beneath, const Named& name) {
  return attempt(name, "Failed to create directory " + pathx::dirname(name.target) + ": ",
                 [&] { return beneath.parent(name.relative, true); });
}

void add_file(const fsx::Beneath& beneath, const AddFile& add) {
  Named name = confined(beneath, add.path);
  fsx::Beneath::Parent parent = make_parent(beneath, name);
  attempt(name, "Failed to create file " + name.target + ": ", [&] {
    fsx::File file = fsx::Beneath::open_writable(parent, name.target, O_WRONLY | O_DSYNC, 0644);
    if (::ftruncate(file.fd(), 0) != 0) throw platform::OsError(errno, "truncate", name.target);
    fsx::sys::write_fully(file.fd(), add.contents);
    fsx::sys::close_or_throw(file.release(), name.target);
  });
}

void delete_file(const fsx::Beneath& beneath, const DeleteFile& del) {
  Named name = confined(beneath, del.path);
  attempt(name, "Failed to delete file " + name.target + ": ", [&] { beneath.remove(name.relative); });
}

void update_file(const fsx::Beneath& beneath, const UpdateFile& update) {
  Named source = confined(beneath, update.path);
  std::string text;
  struct stat source_status{};
  attempt(source, "Failed to read file " + source.target + ": ", [&] {
    fsx::File file = beneath.open_regular(source.relative, fsx::kRecordFileMaxBytes, &source_status);
    text = fsx::read_descriptor(file.fd(), source.target, fsx::kRecordFileMaxBytes);
    if (std::size_t bad = platform::utf::find_invalid(text); bad != std::string::npos) {
      throw platform::utf::Utf8Error(bad);
    }
  });
  std::string updated = apply_chunks(text, update.chunks, source.target);
  std::string().swap(text);
  if (!update.move_path) {
    attempt(source, "Failed to write file " + source.target + ": ",
            [&] { beneath.replace_file(source.relative, updated, std::nullopt, false); });
    return;
  }
  Named destination = confined(beneath, *update.move_path);
  make_parent(beneath, destination);
  // A move onto the source itself is an update in place: removing the source would lose the new text.
  bool same = false;
  try {
    fsx::File there = beneath.open(destination.relative, O_PATH);
    struct stat st{};
    same = ::fstat(there.fd(), &st) == 0 && st.st_dev == source_status.st_dev &&
           st.st_ino == source_status.st_ino;
  } catch (const std::exception&) {
    same = false;
  }
  // A moved file keeps its permission bits when it lands on a new path.
  auto bits = static_cast<std::uint32_t>(source_status.st_mode & 07777);
  attempt(destination, "Failed to write file " + destination.target + ": ",
          [&] { beneath.replace_file(destination.relative, updated, bits, false); });
  if (!same) {
    attempt(source, "Failed to remove original file " + source.target + ": ",
            [&] { beneath.remove(source.relative); });
  }
}

}  // namespace

Task<void> apply_one_hunk(Hunk hunk, std::string workspace, ApplyResult& result) {
  co_await platform::run_blocking([&] {
    fsx::Beneath beneath =
        attempt(Named{}, "Failed to open the workspace: ", [&] { return fsx::Beneath(workspace); });
    if (const auto* add = std::get_if<AddFile>(&hunk)) {
      add_file(beneath, *add);
      result.added.push_back(add->path);
    } else if (const auto* del = std::get_if<DeleteFile>(&hunk)) {
      delete_file(beneath, *del);
      result.deleted.push_back(del->path);
    } else {
      const auto& update = std::get<UpdateFile>(hunk);
      update_file(beneath, update);
      result.modified.push_back(update.move_path.value_or(update.path));
    }
  });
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
