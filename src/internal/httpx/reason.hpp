#pragma once
// Reason phrases of HTTP status codes.

#include <string>

namespace internal::httpx {

// The registered phrase for the code, else a class word and the code ("Redirection 306", "Invalid 600").
std::string reason(int code);

}  // namespace internal::httpx
