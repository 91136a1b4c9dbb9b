#pragma once
// Small helpers shared by the hand-written JSON readers (the chat model, the stored logins): the JSON path of
// the value being read, and the decoding error raised at that path.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace internal::jsonx {

// The path of the value being decoded, built lazily: a level is a small node that points at its parent's
// node, so descending into members and elements copies nothing; the elements are put together only when a
// decoding error has to carry them. A node refers to its parent (and to its key's characters), so a path made
// with `extend` is used within the call it is passed to, while the parent path is alive.
class JsonPath {
 public:
  // The root.
  JsonPath() = default;
  // A path given as its elements (a decoder started below the document root).
  JsonPath(std::vector<platform::json::PathElement> elements) : prefix_(std::move(elements)) {}
  JsonPath(const JsonPath& parent, std::string_view key) : parent_(&parent), kind_(Kind::Key), key_(key) {}
  JsonPath(const JsonPath& parent, std::size_t index) : parent_(&parent), kind_(Kind::Index), index_(index) {}

  std::vector<platform::json::PathElement> elements() const {
    std::vector<platform::json::PathElement> out;
    append_to(out);
    return out;
  }

 private:
  enum class Kind : unsigned char { Root, Key, Index };
  void append_to(std::vector<platform::json::PathElement>& out) const {
    if (parent_) parent_->append_to(out);
    switch (kind_) {
      case Kind::Root:
        out.insert(out.end(), prefix_.begin(), prefix_.end());
        break;
      case Kind::Key:
        out.emplace_back(std::string(key_));
        break;
      case Kind::Index:
        out.emplace_back(index_);
        break;
    }
  }

  const JsonPath* parent_ = nullptr;
  Kind kind_ = Kind::Root;
  std::string_view key_;
  std::size_t index_ = 0;
  std::vector<platform::json::PathElement> prefix_;
};

inline JsonPath extend(const JsonPath& path, std::string_view key) { return JsonPath(path, key); }
inline JsonPath extend(const JsonPath& path, std::size_t index) { return JsonPath(path, index); }

[[noreturn]] inline void fail(std::string message, const JsonPath& path) {
  throw platform::json::DecodeError(std::move(message), path.elements());
}

// The member `key` of `obj`, or nullptr when absent.
inline const platform::json::value* member(const platform::json::object& obj, std::string_view key) {
  return obj.if_contains(key);
}
// The member `key`, or nullptr when absent or JSON null.
inline const platform::json::value* member_not_null(const platform::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return (v && !v->is_null()) ? v : nullptr;
}

// Reads an array member element by element with `read(element, element_path)`.
template <class T, class F>
std::vector<T> read_array(const platform::json::value& v, const JsonPath& path, F&& read) {
  if (!v.is_array()) fail(std::string(platform::json::kExpectedArray), path);
  std::vector<T> out;
  const auto& arr = v.get_array();
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) out.push_back(read(arr[i], extend(path, i)));
  return out;
}

inline std::string string_of(const platform::json::value& v) {
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

}  // namespace internal::jsonx
