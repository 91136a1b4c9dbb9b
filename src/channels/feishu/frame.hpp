#pragma once
// The Feishu/Lark long-connection frame: a Protocol Buffers envelope (sequence and log ids, service, method,
// string headers, payload) read and written by hand. Decoding never throws: it gives the frame or one fixed
// error text; a length pointing past the input is an error of its field, never a read beyond it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace channels::feishu {

struct FeishuWebSocketHeader {
  std::string key;
  std::string value;
  friend bool operator==(const FeishuWebSocketHeader&, const FeishuWebSocketHeader&) = default;
};

struct FeishuWebSocketFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<FeishuWebSocketHeader> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;  // bytes
  std::optional<std::string> log_id_new;
  friend bool operator==(const FeishuWebSocketFrame&, const FeishuWebSocketFrame&) = default;
};

// The frame, or the error text.
using FrameOrError = std::variant<FeishuWebSocketFrame, std::string>;
using HeaderOrError = std::variant<FeishuWebSocketHeader, std::string>;

FrameOrError decode_feishu_websocket_frame(std::string_view bytes);
std::string encode_feishu_websocket_frame(const FeishuWebSocketFrame& frame);
HeaderOrError decode_header_message(std::string_view bytes);
std::string encode_header_message(const FeishuWebSocketHeader& header);
std::optional<std::string> feishu_ws_header(const FeishuWebSocketFrame& frame, std::string_view key);
// The header's value as a signed 32-bit integer (decimal, or 0x/0o/0b), or nothing.
std::optional<std::int32_t> parse_feishu_ws_header_int(const FeishuWebSocketFrame& frame,
                                                       std::string_view key);

// Primitives: nothing for a varint past the input or over 10 bytes, or a field past the input.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view bytes, std::size_t offset);
std::optional<std::pair<std::string, std::size_t>> read_length_delimited(std::string_view bytes,
                                                                         std::size_t offset);
void write_varint(std::string& out, std::uint64_t value);
std::uint64_t encode_field_key(std::uint32_t field, std::uint32_t wire_type);
void write_length_delimited_field(std::string& out, std::uint32_t field, std::string_view bytes);

}  // namespace channels::feishu
