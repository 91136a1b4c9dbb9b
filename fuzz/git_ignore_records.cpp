// git's NUL-separated ignore records (`git check-ignore --stdin -z --verbose --non-matching`) as the ignore
// checker takes them off its output, which arrives in pieces (the first byte sets the piece size). Every
// record is four NUL-terminated fields; the records taken, and their answers and paths, are the same in
// pieces as at once; the offset never passes the buffer; a record matched by no pattern is not ignored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz.hpp"
#include "internal/git/git.hpp"

namespace {

using Records = std::vector<std::pair<bool, std::string>>;

Records take_all(std::string_view bytes, std::size_t piece) {
  Records out;
  std::string buffer;
  std::size_t offset = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    buffer.append(bytes.substr(at, piece));
    bool ignored = false;
    std::string path;
    while (internal::git::take_ignore_record(buffer, offset, ignored, path)) {
      FUZZ_CHECK(offset <= buffer.size());
      FUZZ_CHECK(path.find('\0') == std::string::npos);
      out.emplace_back(ignored, path);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  Records whole = take_all(bytes, bytes.size() + 1);
  FUZZ_CHECK(take_all(bytes, 1 + data[0] % 16) == whole);
  std::size_t nuls = 0;
  for (char c : bytes) nuls += c == '\0' ? 1 : 0;
  FUZZ_CHECK(whole.size() == nuls / 4);
  std::size_t at = 0;
  for (const auto& [ignored, path] : whole) {
    if (bytes[at] == '\0') FUZZ_CHECK(!ignored);  // no source: no pattern matched
    for (int field = 0; field < 4; ++field) at = bytes.find('\0', at) + 1;
  }
  return 0;
}
