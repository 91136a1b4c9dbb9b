/*
 * Fetches one URL and returns its text with metadata, as a tool the model can call. The tool
 * handler checks the arguments and runs the fetch under the time limit; the fetch splits the URL,
 * sends the GET, and hands the body either to the PDF extractor or to the HTML and plain text
 * path. Both paths end in the same cut to a number of UTF-16 units. Failures travel as exceptions
 * up to the handler, which turns them into error results, except for cancellation, which passes
 * through.
 */
#include "tools/web_fetch/web_fetch.hpp"

#include <cmath>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "internal/pdf_ocr/pdf_ocr.hpp"
#include "platform/text/utf.hpp"
#include "tool/tool.hpp"
#include "tools/arguments/arguments.hpp"
#include "tools/web/arguments.hpp"
#include "tools/web/get.hpp"
#include "tools/web/settings.hpp"
#include "tools/web_fetch/html.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// The results' JSON forms: members in write order.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::web_fetch::WebFetchResult, field("url", &R::url), field("final_url", &R::final_url),
                  field("domain", &R::domain), field("status_code", &R::status_code),
                  field("content_type", &R::content_type), field("title", &R::title), field("text", &R::text),
                  field("truncated", &R::truncated), field("source", &R::source),
                  field("metadata", &R::metadata));

}  // namespace internal::jsonx

namespace tools::web_fetch {

namespace json = platform::json;
using platform::Task;

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A missing or non-numeric value gives 5000. Numbers lose their fraction and are then held to 200
// to 20000, so 301.7 gives 301 and 150 gives 200.
std::int32_t clamp_max_chars(const json::value& args) {
  const json::value* v = arguments::member(args, "max_chars");
  if (!v || !json::is_number(*v)) return 5000;
  double d = json::as_double(*v);
  // Out-of-range doubles and NaN are settled before the cast, since converting them to an integer
  // is undefined. NaN takes the lowest value and so ends as 200.
  std::int64_t n = std::isnan(d)        ? INT32_MIN
                   : d >= 2147483647.0  ? INT32_MAX
                   : d <= -2147483648.0 ? INT32_MIN
                                        : std::int64_t(std::trunc(d));
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 200, 20000));
}

// Whole seconds read as seconds, the rest as milliseconds: 45000 gives "45 seconds" and 300 gives
// "300 ms".
std::string timeout_text(std::int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string WebFetchError::to_repr() const {
  std::string quoted;
  json::write_string(quoted, message);
  return "InvalidUrl(message=" + quoted + ")";
}

json::value WebFetchResult::to_json() const { return internal::jsonx::write_record(*this); }

std::variant<FetchUri, WebFetchError> parse_fetch_uri(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return WebFetchError{"URL must include a scheme"};
  std::string scheme = url.substr(0, sep), rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  // The parts are trimmed for the blank checks alone; the returned strings keep what the URL held.
  if (platform::utf::trimmed(scheme).empty()) return WebFetchError{"URL scheme must not be blank"};
  if (platform::utf::trimmed(host).empty()) return WebFetchError{"URL host must not be blank"};
  return FetchUri{scheme, host, path};
}

// A blank header counts as a missing one, so later checks need to handle just one empty case.
std::optional<std::string> normalized_content_type(const platform::http::Headers& headers) {
  auto v = platform::http::find_header(headers, "content-type");
  if (!v) return std::nullopt;
  std::string t = platform::utf::trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// A substring match on the lowered value lets parameters and letter case vary.
bool content_type_is_pdf(const std::optional<std::string>& content_type) {
  return content_type && ascii_lower(*content_type).find("application/pdf") != std::string::npos;
}

// The flag tells whether text was lost. Trimming applies to cut text alone: "ab  cd" at 4 is first
// "ab  " and then "ab", while text that fits comes back unchanged.
std::pair<std::string, bool> truncate_text(const std::string& text, std::int32_t max_chars) {
  if (max_chars < 1) return {"", !text.empty()};
  // Lengths are in UTF-16 units, not bytes, so a character outside the basic plane counts as two.
  if (platform::utf::utf16_length(text) <= static_cast<std::size_t>(max_chars)) return {text, false};
  // A cut inside a surrogate pair drops the pair (truncate_utf16 never splits a code point).
  return {platform::utf::trimmed(platform::utf::truncate_utf16(text, static_cast<std::size_t>(max_chars))),
          true};
}

// Passes the PDF through files in a temporary directory: write it, run the extractor, read its
// text back. Each step that fails throws with its own wording, so the error text tells which one
// it was.
Task<std::tuple<std::string, bool, std::string>> extracted_pdf_text(std::string body,
                                                                    std::int32_t max_chars) {
  using Out = std::tuple<std::string, bool, std::string>;
  // The lambda refers to body and max_chars, which live in this coroutine's frame until the
  // awaited call has ended.
  co_return co_await trelmont::fsx::with_temporary_directory<Out>(
      "/tmp/tarnwick-web-fetch-pdf-XXXXXX", [&](std::string dir) -> Task<Out> {
        std::string pdf = dir + "/document.pdf", txt = dir + "/document.txt";
        if (auto failure = co_await platform::failure_of(trelmont::fsx::write_bytes_to_file(pdf, body, 0644)))
          throw platform::Failure("web_fetch could not stage PDF: " + platform::error_text(failure));
        auto extraction =
            co_await internal::pdf_ocr::extract_text_from_pdf(pdf, txt, dir, internal::pdf_ocr::run_process);
        // No text path means that no extractor succeeded; its note, when there is one, gives the
        // reason.
        if (!extraction.text_path)
          throw platform::Failure("web_fetch PDF extraction failed: " +
                                  extraction.note.value_or("no extractor produced text"));
        std::optional<std::string> read;
        if (auto failure = co_await platform::failure_of(
                trelmont::fsx::read_own_temporary_output(*extraction.text_path,
                                                         trelmont::fsx::bounds::kExtractedTextBytes),
                read))
          throw platform::Failure("web_fetch could not read extracted PDF text: " +
                                  platform::error_text(failure));
        std::string text = platform::utf::trimmed(trelmont::fsx::as_text(std::move(*read)));
        // A PDF that yields blank text is reported as a failure, so the caller does not take it
        // for an empty document.
        if (text.empty()) throw platform::Failure("web_fetch PDF extraction produced no readable text");
        auto [cut, truncated] = truncate_text(text, max_chars);
        // The note is filled even when the extractor gave none; the caller stores it as the sign
        // that the PDF path ran.
        co_return Out{cut, truncated, extraction.note.value_or("Extracted PDF text")};
      });
}

Task<WebFetchResult> perform_web_fetch(std::string url, std::int32_t max_chars) {
  auto split = parse_fetch_uri(url);
  // The splitter returns its error as a value; here it becomes an exception, so it leaves by the
  // same way as network failures.
  if (auto* err = std::get_if<WebFetchError>(&split)) throw platform::Failure(err->to_repr());
  // This refers into split, which must therefore stay unchanged until the coroutine ends. The
  // scheme test below is case-sensitive: "HTTP" is refused.
  const FetchUri& uri = std::get<FetchUri>(split);
  // Checked here, before the HTTP client (whose own error text differs).
  if (uri.scheme != "http" && uri.scheme != "https")
    throw platform::PlatformError("UnsupportedProtocol(" + uri.scheme + ")");
  // The last argument starts the error text for a refused status, as in "web_fetch HTTP 404: not
  // here".
  auto answer = co_await web::get_public(
      uri.scheme + "://" + uri.host, uri.path,
      {{"Accept", "text/html,application/xhtml+xml,application/json,text/plain;q=0.9,*/*;q=0.8"},
       {"Connection", "close"},
       {"User-Agent",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
        "Safari/537.36 TarnwickWebFetch/1.0"}},
      "web_fetch HTTP ");
  std::string body = std::move(answer.body);
  const int status = answer.status;
  auto content_type = normalized_content_type(answer.headers);
  WebFetchResult r;
  // With no redirects followed, the final URL is the requested one.
  r.url = r.final_url = url;
  // The domain keeps the port when the URL names one.
  r.domain = uri.host;
  r.status_code = status;
  r.content_type = content_type;
  std::optional<std::string> note;
  // The PDF path needs the raw bytes, so the choice comes before any text decoding.
  if (content_type_is_pdf(content_type)) {
    auto [text, truncated, n] = co_await extracted_pdf_text(std::move(body), max_chars);
    r.text = std::move(text);
    r.truncated = truncated;
    note = n;
    r.source = "http-fetch-pdf";
  } else {
    // Decoding first means the tag scan and the length count work on valid UTF-8.
    auto [text0, title] = extracted_fetch_text(platform::utf::decode_lossy(body), content_type);
    std::tie(r.text, r.truncated) = truncate_text(text0, max_chars);
    r.title = title;
    r.source = "http-fetch";
  }
  json::object meta;
  meta["scheme"] = uri.scheme;
  meta["host"] = uri.host;
  meta["path"] = uri.path;
  meta["extracted_as_html"] = content_type && ascii_lower(*content_type).find("html") != std::string::npos;
  // The note is set in the PDF branch alone, so its presence doubles as the PDF flag.
  meta["extracted_as_pdf"] = note.has_value();
  if (note) meta["extraction_note"] = *note;
  r.metadata = std::move(meta);
  co_return r;
}

tool::Tool<WebFetchResult> create() {
  json::object schema = web::text_and_count_schema(
      "url", "HTTP or HTTPS URL to fetch", "max_chars",
      "Maximum number of characters to return from the fetched content", 200, 20000);
  using Result = tool::ToolResult<WebFetchResult>;
  return tool::Tool<WebFetchResult>::create(
      "Fetch a URL and return cleaned text content. Use this after finding a promising source or when you "
      "need "
      "the actual page contents rather than search snippets.",
      "web_fetch", std::move(schema), [](json::value args) -> Task<Result> {
        // Argument errors return here, before the try block, and so lack the "Web fetch failed: "
        // prefix.
        auto argument = web::required_text(args, "url");
        if (argument.error) co_return Result::error(*argument.error);
        std::string url = std::move(argument.text);
        std::int32_t max_chars = clamp_max_chars(args);
        // Read at each call, so a changed setting applies from the next fetch on.
        std::int64_t limit = web::settings().fetch_timeout_ms;
        std::optional<WebFetchResult> result;
        std::string failure;
        try {
          result = co_await platform::with_timeout<WebFetchResult>(
              limit, [&]() -> Task<WebFetchResult> { co_return co_await perform_web_fetch(url, max_chars); });
        } catch (const platform::TimeoutError&) {
          // This handler stands before the general one so that the message can name the limit.
          // Building a Failure gives it the same "Failure(...)" form as other errors.
          failure = platform::Failure("web_fetch timed out after " + timeout_text(limit)).text();
        } catch (const std::exception& e) {
          // A cancelled call must end as cancelled and not come back as a failed fetch.
          tool::rethrow_if_cancelled();
          failure = platform::error_text(e);
        }
        if (result) co_return Result(std::move(*result));
        co_return Result::error("Web fetch failed: " + failure);
      });
}

}  // namespace tools::web_fetch
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
