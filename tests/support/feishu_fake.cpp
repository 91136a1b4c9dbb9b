/*
 * Builds one binary Protocol Buffers message by hand from two small writers, one for varints and
 * one for length-prefixed fields.
 */
#include "support/feishu_fake.hpp"

#include <cstdint>
#include <utility>

namespace testsupport {

std::string feishu_event_frame(const std::string& payload, const std::string& frame_id) {
  // Seven bits per byte, lowest first, the high bit set while more follow: 300 becomes AC 02.
  auto varint = [](std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
    out += static_cast<char>(v);
  };
  auto bytes = [&](std::string& out, int field, const std::string& b) {
    // Wire type 2 marks a length-prefixed field, so field 8 gets the tag 8 << 3 | 2 = 66.
    varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
    varint(out, b.size());
    out += b;
  };
  auto header = [&](const std::string& k, const std::string& v) {
    std::string h;
    bytes(h, 1, k);
    bytes(h, 2, v);
    return h;
  };
  std::string f;
  for (auto [field, value] : {std::pair{1, 9}, {2, 0}, {3, 3}, {4, 1}}) {
    varint(f, static_cast<std::uint64_t>(field) << 3);
    varint(f, static_cast<std::uint64_t>(value));
  }
  bytes(f, 5, header("type", "event"));
  bytes(f, 5, header("message_id", frame_id));
  bytes(f, 8, payload);
  return f;
}

}  // namespace testsupport
