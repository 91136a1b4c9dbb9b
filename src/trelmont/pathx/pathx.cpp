/*
 * Works on paths as plain text in two steps: concat glues a base and a path together, and split
 * cuts text into a root prefix and folded components. normalize writes those components back out,
 * join is concat followed by normalize, and relative compares two split paths. dirname, basename,
 * ext and stem skip both steps and search the raw text for separators, so their results depend on
 * how the path was written.
 */
#include "trelmont/pathx/pathx.hpp"

#include <vector>

#include "trelmont/os/os.hpp"

namespace trelmont::pathx {
namespace {

// A path taken apart: its root prefix ("", "/" or "//") and its folded components.
struct Parts {
  std::string_view prefix;
  // The components are views into the text given to split, which must outlive this value.
  std::vector<std::string_view> components;
};

Parts split(std::string_view path) {
  Parts parts;
  std::size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  // Exactly two leading slashes are kept as their own root, as POSIX allows; one, or three and
  // more, mean "/".
  parts.prefix = slashes == 0 ? "" : slashes == 2 ? "//" : "/";
  bool rooted = slashes > 0;
  std::size_t i = slashes;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(i, end - i);
    i = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." cancels the last real name. With none left, it is kept in a relative path and
      // dropped at a root: "a/../../b" gives "../b", but "/../a" gives "/a".
      if (!parts.components.empty() && parts.components.back() != "..") {
        parts.components.pop_back();
      } else if (!rooted) {
        parts.components.push_back(c);
      }
      continue;
    }
    parts.components.push_back(c);
  }
  return parts;
}

// Steps of joining without the final normalisation.
std::string concat(std::string_view base, std::string_view path) {
  // The empty base must be handled here, since out.back() below needs at least one character.
  if ((!path.empty() && path.front() == '/') || base.empty()) return std::string(path);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace

std::string normalize(std::string_view path) {
  Parts parts = split(path);
  std::string out(parts.prefix);
  for (std::size_t k = 0; k < parts.components.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts.components[k]);
  }
  return out;
}

std::string join(std::string_view base, std::string_view path) { return normalize(concat(base, path)); }

std::string dirname(std::string_view path) {
  std::size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // Steps back over a run of slashes, so "a//b" gives "a" and not "a/".
  std::size_t head = i;
  while (head > 0 && path[head - 1] == '/') --head;
  // Nothing but slashes precedes the name, so the root is returned with its slashes: "//a" gives
  // "//".
  if (head == 0) return std::string(path.substr(0, i + 1));
  return std::string(path.substr(0, head));
}

std::string_view basename(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

std::string_view ext(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // Without a dot, the empty view still points at the end of the name, inside the caller's text.
  return dot == std::string_view::npos ? std::string_view(name.data() + name.size(), 0) : name.substr(dot);
}

std::string_view stem(std::string_view path) {
  // basename ignores a trailing "/" but ext does not, so "x.txt/" has no extension and its stem is
  // "x.txt".
  std::string_view name = basename(path);
  std::size_t n = ext(path).size();
  return name.substr(0, name.size() >= n ? name.size() - n : 0);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string relative(std::string_view from, std::string_view to) {
  // The working directory is read even when both paths are absolute, so this can raise for them
  // too.
  std::string dir = os::cwd();
  // These strings must stay alive to the end, as the components in `a` and `b` point into them.
  std::string abs_from = concat(dir, from), abs_to = concat(dir, to);
  Parts a = split(abs_from), b = split(abs_to);
  if (a.prefix != b.prefix) return ".";
  std::size_t common = 0;
  while (common < a.components.size() && common < b.components.size() &&
         a.components[common] == b.components[common])
    ++common;
  std::string out;
  auto add = [&](std::string_view c) {
    if (!out.empty()) out.push_back('/');
    out.append(c);
  };
  // One ".." for each component of `from` past the shared part: "/a/b" to "/a/c/d" shares "a",
  // climbs once and then adds "c/d".
  for (std::size_t k = common; k < a.components.size(); ++k) add("..");
  for (std::size_t k = common; k < b.components.size(); ++k) add(b.components[k]);
  return out.empty() ? "." : out;
}

std::string resolve(std::string_view path) {
  // Absolute paths return before the working directory is read, so they work even when it is gone.
  if (is_absolute(path)) return normalize(path);
  return concat(os::cwd(), path);
}

}  // namespace trelmont::pathx
