#include "model/logger.hpp"

namespace model {

namespace {
internal::pino::Logger& current() {
  static internal::pino::Logger l =
      internal::pino::logger("Model", internal::pino::Level::Info, internal::pino::Transport::console());
  return l;
}
}  // namespace

const internal::pino::Logger& logger() { return current(); }

internal::pino::Logger set_logger(internal::pino::Logger replacement) {
  internal::pino::Logger old = current();
  current() = std::move(replacement);
  return old;
}

platform::Task<void> log(LogLevel level, std::string message) {
  // Copy the logger so a replacement during the write cannot pull it away.
  internal::pino::Logger l = current();
  co_await l.log(level, std::move(message));
}

}  // namespace model
