/*
 * Maps an integer to its status class by inclusive ranges of a hundred, keeping no state: 404
 * gives ClientError, while 99, 600 and negatives give Invalid.
 */
#include "internal/httpx/status/status.hpp"

namespace internal::httpx::status {

StatusClass classify(int code) {
  if (code >= 100 && code <= 199) return StatusClass::Informational;
  if (code >= 200 && code <= 299) return StatusClass::Successful;
  if (code >= 300 && code <= 399) return StatusClass::Redirection;
  if (code >= 400 && code <= 499) return StatusClass::ClientError;
  if (code >= 500 && code <= 599) return StatusClass::ServerError;
  return StatusClass::Invalid;
}

}  // namespace internal::httpx::status
