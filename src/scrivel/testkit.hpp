#pragma once
// What the coding-session unit tests share: the short names their files use, the member names of a JSON
// record in their order, so a test can pin a record's shape, and the golden files kept beside the tests.
// Included by tests alone.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::block_on;

namespace scrivel::testkit {

// The member names of `object`, in their order.
inline std::vector<std::string> keys(const platform::json::object& object) {
  std::vector<std::string> out;
  out.reserve(object.size());
  for (const auto& member : object) out.emplace_back(member.key());
  return out;
}

// The member names of the object `value`, each followed by a comma: "kind,protocol,".
inline std::string joined_keys(const platform::json::value& value) {
  std::string out;
  for (const auto& member : value.as_object()) out += std::string(member.key()) + ",";
  return out;
}

// The golden file `name` in `folder`/testdata below the coding-session sources: under TARNWICK_SRC when it is
// set, else found from this header's path. A missing file reads as "".
inline std::string golden(std::string_view folder, const std::string& name) {
  const char* src = std::getenv("TARNWICK_SRC");
  std::string dir =
      src ? std::string(src) + "/src/scrivel" : std::filesystem::path(__FILE__).parent_path().string();
  std::ifstream in(dir + "/" + std::string(folder) + "/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace scrivel::testkit
