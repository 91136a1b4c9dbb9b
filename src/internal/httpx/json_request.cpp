#include "internal/httpx/json_request.hpp"

#include "platform/json.hpp"
#include "platform/utf.hpp"

namespace internal::httpx {

platform::Task<boost::json::value> JsonRequestReader::read_json() {
  std::string bytes;
  try {
    bytes = co_await request_->body.read_all(platform::http::kMaxBodyBytes);
  } catch (const platform::http::BodyTooLarge&) {
    throw JsonError(413, std::current_exception(), "Request body too large", nullptr);
  }
  std::exception_ptr failure;
  try {
    platform::utf::decode_strict(bytes);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw JsonError(400, failure, "Invalid UTF-8 in request body");
  try {
    co_return platform::json::parse(bytes, platform::json::kMaxDepth);
  } catch (...) {
    failure = std::current_exception();
  }
  throw JsonError(400, failure, "Invalid JSON in request body");
}

}  // namespace internal::httpx
