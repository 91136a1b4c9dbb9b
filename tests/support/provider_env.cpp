/*
 * Sets up what a provider test runs in and puts the process back afterwards. The HOME and
 * working-directory guards save the old value on construction and restore it on destruction; both
 * are process-wide, so nested guards must end in reverse order. A test body runs against a fake
 * server inside one blocking event-loop call, while log records are read back from disk on
 * request.
 */
#include "support/provider_env.hpp"

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <sstream>

namespace support {

TempHome::TempHome() {
  if (const char* h = ::getenv("HOME")) {
    had_old_ = true;
    // Copied, since the setenv below may invalidate the pointer getenv gave.
    old_ = h;
  }
  ::setenv("HOME", dir_.path().c_str(), 1);
}

// An unset HOME is unset again, not left empty. `dir_` is destroyed after this body, once HOME no
// longer names it.
TempHome::~TempHome() {
  if (had_old_) {
    ::setenv("HOME", old_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

WorkingDirectory::WorkingDirectory(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
  // The error code keeps a failed change, such as to a directory since removed, from throwing out
  // of the destructor.
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::write_file(path, text);
}

void write_fake_provider(const std::string& home, const std::string& base_url,
                         std::optional<std::int32_t> context_window) {
  const std::string model = context_window
                                ? R"({"id":"m","contextWindow":)" + std::to_string(*context_window) + "}"
                                : R"({"id":"m"})";
  write_file(home + "/.ostrane/products/tarnwick/providers.json",
             R"({"providers":{"fake":{"baseUrl":")" + base_url + R"(","apiKey":"sk-test","models":[)" +
                 model + "]}}}");
}

namespace {

platform::Task<void> serve(std::function<platform::Task<void>(testsupport::FakeHttpServer&)> body) {
  testsupport::FakeHttpServer server;
  std::exception_ptr failure;
  try {
    co_await body(server);
  } catch (...) {
    // co_await is not allowed in a handler, so the error is kept until the server has stopped and
    // then raised again.
    failure = std::current_exception();
  }
  co_await server.stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void with_fake_server(std::function<platform::Task<void>(testsupport::FakeHttpServer&)> body) {
  platform::block_on(serve(std::move(body)));
}

LogFile::LogFile(const std::string& path)
    : path_(path),
      logger_(internal::pino::logger("openai", internal::pino::Level::Debug,
                                     internal::pino::Transport::file(path))) {}

std::string LogFile::raw() const { return testsupport::read_file(path_); }

// Parses the file afresh on each call, one JSON object per line; an empty file gives no records.
std::vector<platform::json::object> LogFile::records() const {
  std::vector<platform::json::object> out;
  std::istringstream in(raw());
  std::string line;
  while (std::getline(in, line)) out.push_back(platform::json::parse(line).as_object());
  return out;
}

std::vector<std::string> LogFile::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records())
    out.push_back(std::string(r.at("level").as_string()) + ": " + std::string(r.at("msg").as_string()));
  return out;
}

std::string sse_chunks(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += "data: " + c + "\n\n";
  return out + "data: [DONE]\n\n";
}

// Adds no end marker, unlike sse_chunks. `data` must be a single line, as only its start gets the
// "data: " prefix.
std::string sse_events(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out;
  for (const auto& [type, data] : events) out += "event: " + type + "\ndata: " + data + "\n\n";
  return out;
}

std::vector<std::string> pieces(const std::string& body, std::size_t size) {
  std::vector<std::string> out;
  // Ten bytes with `size` 4 give pieces of 4, 4 and 2; `size` must be above 0 for the loop to
  // advance.
  for (std::size_t i = 0; i < body.size(); i += size) out.push_back(body.substr(i, size));
  return out;
}

}  // namespace support
