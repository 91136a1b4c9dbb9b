// The machine's count of runnable threads in the text of /proc/loadavg, as the worker pool reads it before
// it watches for the next job. A count read is the fourth field's leading digits, which end at a slash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "platform/loop/machine_load.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto runnable = platform::runnable_in_loadavg(text);
  if (!runnable) return 0;
  FUZZ_CHECK(*runnable >= 0);
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) at = text.find(' ', at) + 1;
  const std::size_t slash = text.find('/', at);
  FUZZ_CHECK(slash != std::string_view::npos && slash > at);
  const std::string_view digits = text.substr(at, slash - at);
  FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string_view::npos);
  const std::size_t first = digits.find_first_not_of('0');
  FUZZ_CHECK(first == std::string_view::npos ? *runnable == 0
                                             : digits.substr(first) == std::to_string(*runnable));
  return 0;
}
