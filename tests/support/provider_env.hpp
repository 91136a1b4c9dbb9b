#pragma once
// Surroundings of the model-transport tests and benchmarks: a temporary HOME, a temporary working directory,
// a loopback fake provider served for the length of one test body, a log file to read records back from, and
// builders of the providers' streamed bodies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pino/logger.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/fake_http.hpp"
#include "support/run.hpp"

namespace support {

// Sets HOME to a fresh temporary directory for its lifetime and restores it afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  std::string old_;
  bool had_old_ = false;
  testsupport::TempDir dir_;
};

// Changes the working directory to `dir` for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string old_;
};

// Writes `text` to `path`, creating missing directories.
void write_file(const std::string& path, const std::string& text);

// Writes the providers.json under `home` with one provider, "fake", at `base_url` offering the model "m", so
// that "fake/m" names the fake server's model; with `context_window`, the model's entry gives it as its
// "contextWindow" (the token budget the context pruning keeps a request within).
void write_fake_provider(const std::string& home, const std::string& base_url,
                         std::optional<std::int32_t> context_window = std::nullopt);

// Runs `body` on the event loop with a fresh fake server and stops the server afterwards, also when the body
// fails (its error is then raised). Test assertions inside the body must be EXPECT_* (a coroutine cannot
// return early the way ASSERT_* does).
void with_fake_server(std::function<platform::Task<void>(testsupport::FakeHttpServer&)> body);

// A logger at Debug writing to a file, and the records it wrote.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  const internal::pino::Logger& logger() const { return logger_; }
  std::vector<platform::json::object> records() const;
  // "Level: msg" of each record.
  std::vector<std::string> lines() const;
  std::string raw() const;

 private:
  std::string path_;
  internal::pino::Logger logger_;
};

// Chat Completions stream: one "data: " line per chunk JSON text, each followed by a blank line, ended by
// "data: [DONE]".
std::string sse_chunks(const std::vector<std::string>& chunks);
// A named-event stream: "event: <type>" and "data: <json>" per event, each followed by a blank line.
std::string sse_events(const std::vector<std::pair<std::string, std::string>>& events);
// Cuts a body into network writes of at most `size` bytes, so lines arrive split across writes.
std::vector<std::string> pieces(const std::string& body, std::size_t size);

}  // namespace support
