#pragma once
// Text put into an HTML page the servers write (the login callback's page, the gateway's UI notes).

#include <string>
#include <string_view>

namespace internal::httpx {

// `text` with &, <, >, " and ' written as character references, safe in element text and quoted attributes.
std::string html_escape(std::string_view text);

}  // namespace internal::httpx
