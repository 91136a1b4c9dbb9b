#pragma once
// Classes of HTTP status codes.

namespace internal::httpx::status {

enum class StatusClass { Informational, Successful, Redirection, ClientError, ServerError, Invalid };

StatusClass classify(int code);

}  // namespace internal::httpx::status
