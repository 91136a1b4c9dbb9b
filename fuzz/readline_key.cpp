// The line editor's key decoder over a stream of terminal bytes. Each press reads one to ten bytes and
// reports exactly the bytes it read; the presses together are the stream up to where the input ran out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "internal/readline/key.hpp"
#include "platform/loop/async.hpp"

namespace {

struct EndOfInput {};

platform::Task<std::string> decode_all(std::string_view bytes) {
  std::size_t at = 0;
  std::string decoded;
  for (;;) {
    std::size_t before = at;
    internal::readline::KeyPress press;
    try {
      press = co_await internal::readline::decode_key([&]() -> platform::Task<unsigned char> {
        if (at == bytes.size()) throw EndOfInput{};
        co_return static_cast<unsigned char>(bytes[at++]);
      });
    } catch (const EndOfInput&) {
      co_return decoded;
    }
    const std::string& seq = press.key.sequence;
    FUZZ_CHECK(seq.size() == at - before);
    FUZZ_CHECK(seq.size() >= 1 && seq.size() <= 10);
    FUZZ_CHECK(press.text ? *press.text == seq : seq.front() == '\x1b');
    decoded += seq;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text_of(data, size);
  std::string decoded = platform::block_on(decode_all(bytes));
  FUZZ_CHECK(bytes.starts_with(decoded));
  return 0;
}
