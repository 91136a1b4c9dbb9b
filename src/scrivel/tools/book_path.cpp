#include "scrivel/tools/book_path.hpp"

#include "scrivel/journal/json.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;
namespace pathx = trelmont::pathx;

namespace {

std::string escapes(std::string_view path) { return "path escapes Pagrel root: " + std::string(path); }

}  // namespace

json::object resolve_book_path(std::string_view book_root, std::string_view path) {
  auto root = pathx::normalize(book_root);
  auto candidate =
      pathx::is_absolute(path) ? pathx::normalize(path) : pathx::normalize(pathx::join(root, path));
  bool inside = candidate == root || (candidate.size() > root.size() + 1 && candidate.starts_with(root) &&
                                      candidate[root.size()] == '/');
  json::object out;
  if (inside) {
    out["ok"] = true;
    out["book_root"] = root;
    out["relative_path"] = candidate == root ? std::string(".") : candidate.substr(root.size() + 1);
    out["absolute_path"] = candidate;
  } else {
    out["ok"] = false;
    out["message"] = escapes(path);
    out["book_root"] = root;
    out["absolute_path"] = candidate;
  }
  return out;
}

json::object tool_path(std::string_view book_root, const json::object& arguments) {
  auto path = scrivel_json_string(arguments, "path", "");
  if (path.empty()) {
    json::object out;
    out["ok"] = false;
    out["message"] = "path must be non-empty";
    return out;
  }
  return resolve_book_path(book_root, path);
}

json::object tool_cwd(std::string_view book_root, const json::object& arguments) {
  auto cwd = scrivel_json_string(arguments, "cwd", "");
  if (cwd.empty()) {
    json::object out;
    out["ok"] = true;
    out["relative_path"] = ".";
    out["absolute_path"] = pathx::normalize(book_root);
    return out;
  }
  return resolve_book_path(book_root, cwd);
}

platform::Task<json::object> confine_book_path(std::string book_root, std::string given,
                                               json::object resolution) {
  if (!json_bool(resolution, "ok", false)) co_return resolution;
  auto root = pathx::normalize(book_root);
  auto absolute = scrivel_json_string(resolution, "absolute_path", "");
  if (co_await trelmont::fsx::stays_within(root, absolute)) co_return resolution;
  json::object out;
  out["ok"] = false;
  out["message"] = escapes(given);
  out["book_root"] = root;
  out["absolute_path"] = absolute;
  co_return out;
}

}  // namespace scrivel
