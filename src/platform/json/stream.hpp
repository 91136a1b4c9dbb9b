#pragma once
// The streaming form of the JSON writers (platform/json/value.hpp), for documents written straight to a file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace platform::json {

// Writes JSON text in pieces to a sink instead of building it as one string: for documents (and string
// members) too large to hold twice. The text is exactly that of `write` (compact) or `write_pretty` for the
// same value. Structure is opened and closed with begin/end and a member is `key` then its value; a value
// given whole (`value`, `string`) is written in place, its long strings in pieces of about 64 KiB. The sink
// gets each piece in order; `flush` hands over what is buffered (`end` of the outermost container does).
class TextStream {
 public:
  using Sink = std::function<void(std::string_view)>;
  TextStream(Sink sink, bool pretty);
  // A stream whose outermost value is written as it would be `depth` containers deep in a pretty document
  // (its inner lines indented for that depth): the text `raw` takes at that depth.
  TextStream(Sink sink, bool pretty, std::size_t depth);
  // A stream that keeps no text and adds the size of what it is given to `size`: a `raw` text is counted
  // without its bytes being read, so measuring a document made of kept texts touches none of them.
  TextStream(std::size_t& size, bool pretty);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key (inside an object).
  void key(std::string_view k);
  // A whole value as an array element, a member's value or the document.
  void value(const boost::json::value& v);
  void string(std::string_view s);
  // A value already written as JSON text, at this depth and in this stream's layout (see the constructor
  // with a depth), put in place as it is.
  void raw(std::string_view text);
  void flush();

 private:
  void before_value();
  void end_container(char close);
  std::size_t depth() const { return base_ + levels_.size(); }

  struct Level {
    bool first = true;
  };
  Sink sink_;
  int indent_;
  std::size_t base_ = 0;
  std::string buf_;
  std::size_t* counted_ = nullptr;  // the measuring stream's count
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace platform::json
