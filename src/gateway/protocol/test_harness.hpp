#pragma once
// What the gateway's record tests share: a record read from JSON text and written back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace gateway::protocol::harness {

// The record read from `text` with T::from_json and written back as compact JSON, or the decoding error's
// text form.
template <class T>
std::string read_back(std::string_view text) {
  try {
    return platform::json::write(T::from_json(platform::json::parse(text), {}).to_json());
  } catch (const platform::json::DecodeError& e) {
    return e.decode_text();
  }
}

}  // namespace gateway::protocol::harness
