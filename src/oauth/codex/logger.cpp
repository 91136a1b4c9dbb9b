#include "oauth/codex/logger.hpp"

namespace oauth::codex {

const internal::pino::Logger& logger() {
  static const internal::pino::Logger instance =
      internal::pino::logger("Codex", internal::pino::Level::Info, internal::pino::Transport::console());
  return instance;
}

}  // namespace oauth::codex
