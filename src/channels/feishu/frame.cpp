/*
 * Reads and writes varints and length-delimited fields, and builds on them the decoding and
 * encoding of a header message and of the whole frame. Both decoders walk the input with one
 * offset: the field key is read first, then the field is either stored or stepped over, and the
 * offset moves on after a successful read. Fields that are stepped over are not kept, so encoding
 * a decoded frame leaves them out. The last two functions look up headers of a decoded frame by
 * key.
 */
#include "channels/feishu/frame.hpp"

#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"

namespace channels::feishu {

// Seven bits per byte, lowest group first; a set high bit means that more follows. The bytes AC 02
// give 0x2C + (2 << 7) = 300. The second result is the offset just after the varint, where the
// caller reads on.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (offset >= bytes.size()) return std::nullopt;
    auto byte = static_cast<unsigned char>(bytes[offset++]);
    // Nine bytes carry 63 bits, so the tenth has room for one more. A continuation bit here is
    // refused, and the byte's other bits are ignored.
    if (i == 9) {
      if (byte & 0x80) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 1) << 63;
      return std::pair(value, offset);
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return std::pair(value, offset);
  }
  return std::nullopt;
}

// For the bytes 03 "abcX" at offset 0 this gives "abc" and the offset 4.
std::optional<std::pair<std::string, std::size_t>> read_length_delimited(std::string_view bytes,
                                                                         std::size_t offset) {
  auto length = read_varint(bytes, offset);
  if (!length) return std::nullopt;
  auto [n, start] = *length;
  // Compared with the bytes that remain, not as start + n, because a length near 2^64 would wrap
  // around in the sum. The subtraction cannot wrap, since read_varint leaves start at most at the
  // size.
  if (n > bytes.size() - start) return std::nullopt;
  return std::pair(std::string(bytes.substr(start, n)), start + n);
}

// 300 is written as AC 02, and zero as a single zero byte.
void write_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The low three bits hold the wire type: field 5 with wire type 2 gives 42.
std::uint64_t encode_field_key(std::uint32_t field, std::uint32_t wire_type) {
  return (static_cast<std::uint64_t>(field) << 3) | wire_type;
}

void write_length_delimited_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  write_varint(out, encode_field_key(field, 2));
  write_varint(out, bytes.size());
  out += bytes;
}

namespace {
// Text that is not valid UTF-8 becomes empty instead of failing the whole frame. The payload does
// not pass through here because it is bytes.
std::string utf8_or_empty(std::string bytes) {
  return platform::utf::is_valid(bytes) ? std::move(bytes) : std::string();
}

// The field number and wire type of the field at `at`, stepping over its key; none when the key does not end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_field_key(std::string_view bytes,
                                                                      std::size_t& at) {
  auto key = read_varint(bytes, at);
  if (!key) return std::nullopt;
  at = key->second;
  return std::pair(key->first >> 3, key->first & 7);
}

// A message's error texts for a field it does not read.
struct SkipTexts {
  const char* varint;            // a varint value that does not end
  const char* length_delimited;  // a length or its bytes that do not end
  const char* wire_type;         // a wire type other than varint (0) and length-delimited (2)
};

// Steps `at` over a field of wire type `wire` that is not read; the error text when it cannot.
std::optional<std::string> skip_field(std::string_view bytes, std::size_t& at, std::uint64_t wire,
                                      const SkipTexts& texts) {
  if (wire == 0) {
    auto skipped = read_varint(bytes, at);
    if (!skipped) return std::string(texts.varint);
    at = skipped->second;
  } else if (wire == 2) {
    auto skipped = read_length_delimited(bytes, at);
    if (!skipped) return std::string(texts.length_delimited);
    at = skipped->second;
  } else {
    return std::string(texts.wire_type);
  }
  return std::nullopt;
}
}  // namespace

// The fields may come in either order. A repeated one replaces the earlier value, and a missing
// one stays empty.
HeaderOrError decode_header_message(std::string_view bytes) {
  FeishuWebSocketHeader header;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto key = read_field_key(bytes, at);
    if (!key) return std::string("invalid header tag");
    auto [field, wire] = *key;
    // The wire type has to match too: field 1 sent as a varint is stepped over like an unknown
    // field.
    if (wire == 2 && (field == 1 || field == 2)) {
      auto value = read_length_delimited(bytes, at);
      if (!value) return std::string(field == 1 ? "invalid header key" : "invalid header value");
      (field == 1 ? header.key : header.value) = utf8_or_empty(std::move(value->first));
      at = value->second;
    } else if (auto error = skip_field(bytes, at, wire,
                                       {.varint = "invalid header varint",
                                        .length_delimited = "invalid header field",
                                        .wire_type = "unsupported header wire type"})) {
      return *error;
    }
  }
  return header;
}

FrameOrError decode_feishu_websocket_frame(std::string_view bytes) {
  FeishuWebSocketFrame frame;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto key = read_field_key(bytes, at);
    if (!key) return std::string("invalid frame tag");
    auto [field, wire] = *key;
    if (wire == 0 && field >= 1 && field <= 4) {
      // Indexed by field - 1, so the order must follow the field numbers 1 to 4; the table further
      // down starts at field 5 in the same way.
      static const char* const kErrors[] = {"invalid seq_id", "invalid log_id", "invalid service",
                                            "invalid method"};
      auto value = read_varint(bytes, at);
      if (!value) return std::string(kErrors[field - 1]);
      at = value->second;
      if (field == 1) frame.seq_id = value->first;
      if (field == 2) frame.log_id = value->first;
      // Keeps the low 32 bits and reads them as signed: the ten-byte form of -1, all 64 bits set,
      // comes back as -1. This undoes the sign extension done by the encoder.
      if (field == 3) frame.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(value->first));
      if (field == 4) frame.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(value->first));
    } else if (wire == 2 && field >= 5 && field <= 9) {
      static const char* const kErrors[] = {"invalid header field", "invalid payload_encoding",
                                            "invalid payload_type", "invalid payload", "invalid log_id_new"};
      auto value = read_length_delimited(bytes, at);
      if (!value) return std::string(kErrors[field - 5]);
      at = value->second;
      // Each occurrence of field 5 adds one header in input order, whereas the other fields keep
      // their last value. One bad header fails the whole frame with the header's own error text.
      if (field == 5) {
        HeaderOrError header = decode_header_message(value->first);
        if (auto* error = std::get_if<std::string>(&header)) return *error;
        frame.headers.push_back(std::get<FeishuWebSocketHeader>(std::move(header)));
      } else if (field == 6) {
        frame.payload_encoding = utf8_or_empty(std::move(value->first));
      } else if (field == 7) {
        frame.payload_type = utf8_or_empty(std::move(value->first));
      } else if (field == 8) {
        frame.payload = std::move(value->first);
      } else {
        frame.log_id_new = utf8_or_empty(std::move(value->first));
      }
    } else if (auto error = skip_field(bytes, at, wire,
                                       {.varint = "invalid varint field",
                                        .length_delimited = "invalid length-delimited field",
                                        .wire_type = "unsupported frame wire type"})) {
      return *error;
    }
  }
  return frame;
}

std::string encode_header_message(const FeishuWebSocketHeader& header) {
  std::string out;
  write_length_delimited_field(out, 1, header.key);
  write_length_delimited_field(out, 2, header.value);
  return out;
}

// The four numbers are written even when zero. The optional fields are written when set, so an
// empty payload and an absent one remain distinct after decoding.
std::string encode_feishu_websocket_frame(const FeishuWebSocketFrame& f) {
  std::string out;
  auto number = [&out](std::uint32_t field, std::uint64_t value) {
    write_varint(out, encode_field_key(field, 0));
    write_varint(out, value);
  };
  number(1, f.seq_id);
  number(2, f.log_id);
  // Sign-extended, so a negative value takes ten bytes.
  number(3, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.service)));
  number(4, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.method)));
  for (const auto& h : f.headers) write_length_delimited_field(out, 5, encode_header_message(h));
  if (f.payload_encoding) write_length_delimited_field(out, 6, *f.payload_encoding);
  if (f.payload_type) write_length_delimited_field(out, 7, *f.payload_type);
  if (f.payload) write_length_delimited_field(out, 8, *f.payload);
  if (f.log_id_new) write_length_delimited_field(out, 9, *f.log_id_new);
  return out;
}

// Keys are compared exactly, and the first of several equal keys wins.
std::optional<std::string> feishu_ws_header(const FeishuWebSocketFrame& frame, std::string_view key) {
  for (const auto& h : frame.headers)
    if (h.key == key) return h.value;
  return std::nullopt;
}

// A missing header and one that is no 32-bit integer give the same result, so callers can supply
// one default for both.
std::optional<std::int32_t> parse_feishu_ws_header_int(const FeishuWebSocketFrame& frame,
                                                       std::string_view key) {
  std::optional<std::string> value = feishu_ws_header(frame, key);
  if (!value) return std::nullopt;
  try {
    return platform::parse_int32(*value);
  } catch (const platform::IntParseError&) {
    return std::nullopt;
  }
}

}  // namespace channels::feishu
