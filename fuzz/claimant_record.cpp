// The claimant lock file's record as a daemon taking over a dead claimant reads it: the input is the file's
// content. Every call it gives names a group id in (1, 2^22], never one a 32-bit pid_t would wrap, and a
// marker of 32 lowercase hexadecimal digits; written back, the calls read back the same.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "platform/process/process.hpp"
#include "scrivel/journal/claimant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto calls = scrivel::parse_claimant_record(fuzz::text_of(data, size));
  for (const auto& call : calls) {
    FUZZ_CHECK(call.pgid > 1 && call.pgid <= platform::process::kLargestPid);
    FUZZ_CHECK(platform::process::is_work_marker(call.marker));
  }
  FUZZ_CHECK(scrivel::parse_claimant_record(scrivel::claimant_record_text(1, 2, calls)) == calls);
  return 0;
}
