#pragma once
// The native call stack as text, and the fatal abort handler that prints it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace internal::backtrace {

// One text per native stack frame, innermost first, at most `max_frames`: "module(symbol+0xoffset)
// [address]" for a symbol the module exports, else "module(+0xoffset) [address]" with the offset from the
// module's load bias, which `addr2line -f -C -i -e module offset` turns into function, file and line (the
// executable exports no symbols, so its own frames take this form, naming it by its full path). Raises
// platform::utf::Utf8Error for an entry that is not UTF-8.
std::vector<std::string> backtrace(int max_frames);

// The fatal abort path for a broken internal invariant: prints "Aborted: " and the message as one line on
// standard output, then up to 32 frames of the native stack one per line, and ends the process through the
// system's abort without any clean-up.
[[noreturn]] void abort(std::string_view message);

}  // namespace internal::backtrace
