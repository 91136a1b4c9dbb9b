#pragma once
// The failures the job package's tests compare: the text form of an error a call raises, and the decoding
// error of a record read from JSON, as its text form or as its pointer and message.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace jobtest {

// The text form of what `fn` raises, or "" when it raises nothing.
inline std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return platform::error_text(e);
  }
  return "";
}

// The DecodeError text (decode_text) of Record::from_json on `v`; `if_decoded` when it decodes.
template <class Record>
std::string decode_error_text(const boost::json::value& v, std::string_view if_decoded = "") {
  try {
    (void)Record::from_json(v);
  } catch (const platform::json::DecodeError& e) {
    return e.decode_text();
  }
  return std::string(if_decoded);
}

// The decoding error's text form for `json` decoded as T, or "" when it decodes.
template <class T>
std::string decode_failure(std::string_view json) {
  return decode_error_text<T>(platform::json::parse(json));
}

// "<pointer>|<message>" of the decoding error `decode` raises, or "ok".
template <class F>
std::string decode_failure_at(F decode) {
  try {
    decode();
    return "ok";
  } catch (const platform::json::DecodeError& e) {
    return e.pointer() + "|" + e.message();
  }
}

}  // namespace jobtest
