// JSON text from outside: the one parse entry and the compact and indented writers. A document that parses
// writes back (in either form) to a text that parses to the same value.
//
// "The same" allows a double to differ in its last bits: the parser of Boost 1.81 does not round every
// long decimal to the nearest double (1844695744077709551615 and 1.8446957440777094e+21, the shortest text
// of the double nearest to it, parse to two neighbouring doubles), so a written double may read back as its
// neighbour. A number beyond the range of a double reads as an infinity, and zero with an exponent above
// 308 ("0e309") as NaN, again in Boost 1.81; the writers give both as null (as json.hpp says). Everything
// else must match exactly, integers included.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"

namespace {

namespace json = platform::json;

bool close(double a, double b) {
  if (a == b) return true;
  double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= 4 * std::numeric_limits<double>::epsilon() * scale;
}

// `b` read back from what was written of `a`.
bool same(const json::value& b, const json::value& a) {
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (a.is_double() || b.is_double()) {
    return json::is_number(a) && json::is_number(b) && close(json::as_double(a), json::as_double(b));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(y[i], x[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !same(j->value(), i->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& v = *parsed;
  FUZZ_CHECK(same(json::parse(json::write(v)), v));
  FUZZ_CHECK(same(json::parse(json::write_pretty(v)), v));
  return 0;
}
