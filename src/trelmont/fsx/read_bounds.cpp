#include "trelmont/fsx/read_bounds.hpp"

#include <cerrno>

#include "platform/error.hpp"

namespace trelmont::fsx::bounds {

std::optional<std::string> refusal_reason(const std::exception& error, std::uint64_t bound) {
  const auto* os = dynamic_cast<const platform::OsError*>(&error);
  if (os == nullptr) return std::nullopt;
  if (os->code() == EFBIG) return "larger than " + std::to_string(bound) + " bytes";
  if (os->code() == EISDIR || (os->code() == EINVAL && os->operation() == "read (not a regular file)") ||
      os->code() == ENXIO || os->code() == ENODEV)
    return std::string("not a regular file");
  return std::nullopt;
}

std::string read_failure_text(const std::exception& error, std::uint64_t bound) {
  if (auto reason = refusal_reason(error, bound)) return *reason;
  return platform::error_text(error);
}

}  // namespace trelmont::fsx::bounds
