#include "model/logger.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/json.hpp"

namespace model {

namespace {

LogSink& sink() {
  static LogSink s;
  return s;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  return "Info";
}

void write_console(LogLevel level, const std::string& message) {
  platform::json::object rec;
  rec["level"] = level_name(level);
  rec["pid"] = static_cast<std::int64_t>(::getpid());
  rec["msg"] = message;
  char host[256];
  if (::gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    rec["hostname"] = host;
  }
  rec["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  rec["tag"] = "Model";
  std::string line = platform::json::write(rec);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

platform::Task<void> log(LogLevel level, std::string message) {
  if (sink()) {
    LogSink s = sink();
    co_await s(level, std::move(message));
    co_return;
  }
  write_console(level, message);
}

LogSink set_log_sink(LogSink s) {
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace model
