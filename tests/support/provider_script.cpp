/*
 * Answers HTTP calls from a queue of scripted replies without opening a socket. The connector
 * records each call, takes the next reply and wraps it in an object that serves the body from
 * memory. It reads the script through a captured pointer, so the ProviderScript must outlive it.
 */
#include "support/provider_script.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/async.hpp"

namespace support {

namespace {

class Reply : public internal::openai::HttpReply {
 public:
  Reply(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int status() const override { return status_; }
  // Gives lines without their '\n': "a\n\nb\n" yields "a", "", "b", then nullopt. A '\r' stays on
  // the line.
  platform::Task<std::optional<std::string>> read_line() override {
    if (pos_ >= body_.size()) co_return std::nullopt;
    auto nl = body_.find('\n', pos_);
    std::string line = body_.substr(pos_, nl == std::string::npos ? std::string::npos : nl - pos_);
    pos_ = nl == std::string::npos ? body_.size() : nl + 1;
    co_return line;
  }
  // Gives only what read_line has not consumed, and leaves nothing for a later read.
  platform::Task<std::string> read_all() override {
    auto rest = body_.substr(std::min(pos_, body_.size()));
    pos_ = body_.size();
    co_return rest;
  }

 private:
  int status_;
  std::string body_;
  std::size_t pos_ = 0;
};

}  // namespace

internal::openai::Connector ProviderScript::connector() {
  return [this](internal::openai::HttpCall call) -> platform::Task<std::unique_ptr<internal::openai::HttpReply>> {
    calls_->push_back(call);
    // With 500 and 200 pushed, the third call gets 200 again; with nothing pushed, the default 200
    // with an empty body. A silent reply repeats likewise.
    ScriptedReply r = last_;
    if (!replies_.empty()) {
      r = replies_.front();
      replies_.pop_front();
      last_ = r;
    }
    if (r.silent) {
      // Never finishes by itself; the caller's time-out has to end the wait. The call is already
      // recorded by then.
      for (;;) co_await platform::sleep_ms(1000);
    }
    co_return std::make_unique<Reply>(r.status, r.body);
  };
}

std::string ProviderScript::header(std::size_t call, std::string_view name) const {
  // Names match exactly, case included; a `call` past the recorded ones throws.
  for (const auto& [k, v] : (*calls_).at(call).headers)
    if (k == name) return v;
  return "<absent>";
}

TempHome::TempHome() {
  if (const char* h = ::getenv("HOME")) {
    had_old_ = true;
    old_ = h;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-home-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer.
  path_ = ::mkdtemp(tmpl.data());
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_old_) ::setenv("HOME", old_.c_str(), 1);
  else ::unsetenv("HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string sse_chunks(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += "data: " + c + "\n\n";
  return out + "data: [DONE]\n\n";
}

std::string sse_events(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out;
  for (const auto& [type, data] : events) out += "event: " + type + "\ndata: " + data + "\n\n";
  return out;
}

}  // namespace support
