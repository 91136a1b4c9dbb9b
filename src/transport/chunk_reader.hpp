#pragma once
// Reads a streamed Chat Completions body: each "data: " line holds one JSON chunk, "[DONE]" ends the stream.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transport/completion.hpp"
#include "transport/http.hpp"

namespace transport {

using TextDeltaCallback = std::function<void(std::string_view)>;

class ChunkReader {
 public:
  explicit ChunkReader(HttpReply& body) : body_(body) {}
  // The next chunk, or nothing when the stream has ended. Raises the body's read errors, UTF-8 errors, the
  // JSON parser's errors and the chunk decoding errors; an error object in place of a chunk raises the
  // provider's error (StreamError::raise).
  platform::Task<std::optional<ChatCompletionChunk>> read();
  // Whether the stream reached its end marker: "[DONE]" arrived, or a chunk carried a finish reason. A body
  // that ended without either (a cut connection, a page that is no event stream) is not a complete answer.
  bool complete() const { return done_ || finished_; }
  // Raises the incomplete-stream failure unless `complete`.
  void require_complete() const;

 private:
  HttpReply& body_;
  bool done_ = false;
  bool finished_ = false;
};

// Parses the payload of one "data: " line: nothing for "[DONE]", else the chunk (raises like
// ChunkReader::read). Lines that are not data lines give nothing too; `is_data` tells them apart.
std::optional<ChatCompletionChunk> parse_chunk_line(std::string_view line, bool& is_data);

// Calls `on_delta` with every choice's content that holds a character other than blanks, in choice order.
void emit_text_deltas_from_chunk(const ChatCompletionChunk& chunk, const TextDeltaCallback& on_delta);

}  // namespace transport
