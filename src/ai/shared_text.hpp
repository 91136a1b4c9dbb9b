#pragma once
// An immutable text shared by reference: copies share one string. A tool's output is held once although a
// message, an event, the event log and the conversation all carry it. Reads as a const std::string.

#include <atomic>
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

  // `prefix`, then `middle`, then `suffix`, joined into one string the first time the text is read (any
  // read: str(), size(), a comparison). A text that is mostly held, not read (the pending input that stands
  // for a received message), shares the middle instead of copying it. Safe to read from any thread: two
  // first reads at once keep one joined string.
  static SharedText joined(std::string_view prefix, const SharedText& middle, std::string_view suffix);

  inline const std::string& str() const;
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
    join_.reset();
    return *this;
  }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  struct Join;
  static const std::string& blank() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const std::string> text_;
  // Set, without `text_`, for a text joined on its first read.
  std::shared_ptr<const Join> join_;
};

struct SharedText::Join {
  std::string prefix;
  SharedText middle;
  std::string suffix;
  mutable std::atomic<const std::string*> made{nullptr};

  Join(std::string_view p, SharedText m, std::string_view s) : prefix(p), middle(std::move(m)), suffix(s) {}
  Join(const Join&) = delete;
  Join& operator=(const Join&) = delete;
  ~Join() { delete made.load(std::memory_order_acquire); }

  const std::string& text() const {
    if (const std::string* kept = made.load(std::memory_order_acquire)) return *kept;
    const std::string& m = middle.str();
    auto whole = std::make_unique<std::string>();
    whole->reserve(prefix.size() + m.size() + suffix.size());
    *whole += prefix;
    *whole += m;
    *whole += suffix;
    const std::string* expected = nullptr;
    if (made.compare_exchange_strong(expected, whole.get(), std::memory_order_acq_rel))
      return *whole.release();
    return *expected;
  }
};

inline SharedText SharedText::joined(std::string_view prefix, const SharedText& middle,
                                     std::string_view suffix) {
  SharedText out;
  out.join_ = std::make_shared<const Join>(prefix, middle, suffix);
  return out;
}

inline const std::string& SharedText::str() const {
  if (join_) [[unlikely]]
    return join_->text();
  return text_ ? *text_ : blank();
}

}  // namespace ai
