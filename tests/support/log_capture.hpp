#pragma once
// A logger whose records land in a temporary file, read back as "Level: message" lines (tests).

#include <fstream>
#include <string>
#include <vector>

#include "internal/pino/logger.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace testsupport {

class LogCapture {
 public:
  LogCapture()
      : path_(dir_.file("log.jsonl")),
        logger_(internal::pino::logger("test", internal::pino::Level::Trace,
                                       internal::pino::Transport::file(path_))) {}

  const internal::pino::Logger& logger() const { return logger_; }

  // Every record so far as "<level>: <msg>".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto record = platform::json::parse(line).as_object();
      out.push_back(std::string(record.at("level").as_string()) + ": " +
                    std::string(record.at("msg").as_string()));
    }
    return out;
  }
  // Forgets the records so far.
  void clear() const { std::ofstream(path_, std::ios::trunc); }

 private:
  TempDir dir_;
  std::string path_;
  internal::pino::Logger logger_;
};

}  // namespace testsupport
