/*
 * Builds a skill loader and hands it over only once its load has finished; a failed construction
 * is reported under its own prefix.
 */
#include "tools/resources/skills.hpp"

#include <exception>

#include "internal/pino/logger.hpp"
#include "platform/error.hpp"

namespace tools::resources {

platform::Task<std::unique_ptr<skills::Loader>> loaded_skills(std::string root,
                                                              std::optional<std::string> home,
                                                              std::string log_name) {
  auto logger =
      internal::pino::logger(log_name, internal::pino::Level::Info, internal::pino::Transport::console());
  std::unique_ptr<skills::Loader> loader;
  std::string failure;
  try {
    loader = std::make_unique<skills::Loader>(home, root, logger);
  } catch (const std::exception& e) {
    failure = "failed to initialize skill loader: " + platform::error_text(e);
  }
  if (!loader) throw platform::Failure(failure);
  // Awaited outside the try block, so what loading raises reaches the caller without the
  // initialization prefix, and the unique_ptr frees the loader.
  co_await loader->load();
  co_return loader;
}

}  // namespace tools::resources
