#include "internal/backtrace/backtrace.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/text/utf.hpp"

namespace internal::backtrace {
namespace {

// The executable's own path, for frames in it: the loader only knows the name it was started by.
std::string executable_path() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// "module(symbol+0xoffset) [address]" where the module exports the symbol, else "module(+0xoffset)
// [address]" with the offset from the module's load bias: what `addr2line -f -C -i -e module offset` resolves
// (the program exports no symbols, so its own frames always take this form); "[address]" when no module is
// known.
std::string frame_text(void* address, const std::string& self_path, const void* self_base) {
  char text[4608];
  Dl_info info{};
  link_map* module_map = nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(address);
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&module_map), RTLD_DL_LINKMAP) == 0 ||
      info.dli_fname == nullptr || info.dli_fbase == nullptr || module_map == nullptr) {
    std::snprintf(text, sizeof text, "[%p]", address);
    return text;
  }
  const char* module = info.dli_fbase == self_base && !self_path.empty() ? self_path.c_str() : info.dli_fname;
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr)
    std::snprintf(text, sizeof text, "%s(%s+%#tx) [%p]", module, info.dli_sname,
                  static_cast<std::ptrdiff_t>(at - reinterpret_cast<std::uintptr_t>(info.dli_saddr)),
                  address);
  else
    // From the module's load bias, so the offset is the address in the file for a position-independent
    // executable and the address itself for one that is not.
    std::snprintf(text, sizeof text, "%s(+%#tx) [%p]", module,
                  static_cast<std::ptrdiff_t>(at - module_map->l_addr), address);
  return text;
}

// Raw frame texts, before any UTF-8 check.
std::vector<std::string> raw_frames(int max_frames) {
  std::vector<std::string> out;
  if (max_frames <= 0) return out;
  std::vector<void*> addresses(static_cast<std::size_t>(max_frames));
  int n = ::backtrace(addresses.data(), max_frames);
  Dl_info self{};
  ::dladdr(reinterpret_cast<void*>(&executable_path), &self);
  std::string self_path = executable_path();
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    out.push_back(frame_text(addresses[static_cast<std::size_t>(i)], self_path, self.dli_fbase));
  return out;
}

}  // namespace

std::vector<std::string> backtrace(int max_frames) {
  auto frames = raw_frames(max_frames);
  for (auto& f : frames) f = platform::utf::decode_strict(f);
  return frames;
}

void abort(std::string_view message) {
  std::string out = "Aborted: ";
  out.append(message);
  out.push_back('\n');
  for (const auto& frame : raw_frames(32)) {
    if (platform::utf::is_valid(frame)) out += frame;
    out.push_back('\n');
  }
  // Straight to the descriptor: C and C++ stream buffers are not flushed by abort().
  std::fflush(stdout);
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace internal::backtrace
