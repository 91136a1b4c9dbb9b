/*
 * Builds the text of errors on the virtual text(), which what(), to_json() and error_text() all
 * draw on.
 */
#include "platform/error.hpp"

#include <boost/json/value.hpp>
#include <cstring>

namespace platform {

// text() may throw, for instance when allocating, which must not leave a noexcept function. The
// returned pointer belongs to what_, so it lasts only until the next what() call or the error's
// end.
const char* Error::what() const noexcept {
  try {
    what_ = text();
  } catch (...) {
    return "error";
  }
  return what_.c_str();
}

boost::json::value Error::to_json() const { return boost::json::value(text()); }

OsError::OsError(int code, std::string operation, std::string path)
    : code_(code), operation_(std::move(operation)), path_(std::move(path)) {}

std::string OsError::text() const {
  std::string out = operation_;
  if (!path_.empty()) out += " '" + path_ + "'";
  out += ": ";
  out += std::strerror(code_);
  return out;
}

std::string error_text(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->text();
  return e.what();
}

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_text(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace platform
