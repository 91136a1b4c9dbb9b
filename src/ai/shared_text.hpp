#pragma once
// An immutable text shared by reference: copies share one string. A tool's output is held once although a
// message, an event, the event log and the conversation all carry it. Reads as a const std::string.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace ai {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): stands in for a std::string
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return text_ ? *text_ : blank(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  // Appending makes a new text; copies made before keep the old one.
  SharedText& operator+=(std::string_view more) {
    std::string joined = str();
    joined += more;
    text_ = std::make_shared<const std::string>(std::move(joined));
    return *this;
  }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  static const std::string& blank() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace ai
