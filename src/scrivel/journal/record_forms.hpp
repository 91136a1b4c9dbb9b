#pragma once
// What the declared record forms of the journal's records share (internal/jsonx/record.hpp): a member
// written where its record points at it, so a large value (a turn's tool results) is not copied into the
// record before the record's writer copies it into the JSON value.

#include "platform/json.hpp"

namespace scrivel::journal_forms {

// The converter of a member that points at its value (never null); written only.
struct Borrowed {
  template <class T>
  static platform::json::value encode(const T* held) {
    return platform::json::value(*held);
  }
};

}  // namespace scrivel::journal_forms
