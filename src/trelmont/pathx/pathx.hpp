#pragma once
// POSIX path arithmetic on text ("/" is the only separator). Nothing here looks at the file system; only
// `relative` and `resolve` ask the operating system, for the current working directory.

#include <string>
#include <string_view>

namespace trelmont::pathx {

// base and path joined ("path" alone when it is absolute or base is empty), then normalised.
std::string join(std::string_view base, std::string_view path);
// Lexical normalisation: "." dropped, ".." folded, repeated and trailing "/" removed. A leading "//" (exactly
// two) stays; a relative path that folds away entirely gives "".
std::string normalize(std::string_view path);
// The directory part, "." when there is none (not normalised).
std::string dirname(std::string_view path);
// The final component (one trailing "/" is ignored). A view into `path`.
std::string_view basename(std::string_view path);
// The extension of the final component with its dot, or "". A view into `path`.
std::string_view ext(std::string_view path);
// The final component without its extension. A view into `path`.
std::string_view stem(std::string_view path);
bool is_absolute(std::string_view path);
// The path leading from `from` to `to`, both taken relative to the working directory; "." when they are the
// same or their roots differ. Raises platform::Failure when the working directory cannot be read.
std::string relative(std::string_view from, std::string_view to);
// An absolute path: an absolute path normalised, a relative one joined onto the working directory (not
// normalised). Raises platform::Failure when the working directory cannot be read.
std::string resolve(std::string_view path);

}  // namespace trelmont::pathx
