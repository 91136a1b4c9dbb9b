// Workspace references, JSON files, digests and the request's contract policy members.

#include "cmd/main/flow_adapter/flow_adapter.hpp"
#include "platform/digest.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace cmd::main::flow_adapter {

// Does not return, so callers go on below a failed check as if it had passed and need no return of
// their own.
void fail(const std::string& message) { throw platform::Failure("flow_adapter FAILED: " + message); }

namespace {

// Just these four characters. A no-break space or a form feed counts as text.
bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The number of UTF-16 units of the first `chars` characters of a valid UTF-8 line.
std::int64_t utf16_column(std::string_view line, std::int64_t chars) {
  std::int64_t units = 0;
  std::size_t i = 0;
  for (std::int64_t n = 0; n < chars && i < line.size(); ++n) {
    auto c = static_cast<unsigned char>(line[i]);
    // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three;
    // 0xF0 >> 3 is 30, so four. Anything else counts as one byte, which keeps the loop moving
    // forward.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Only four-byte characters lie beyond U+FFFF and take a surrogate pair in UTF-16. For "a"
    // followed by U+1F600 the sum is 1 + 2 = 3.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// The character in quotes with the usual escapes; other unprintable characters as \u{hex}.
std::string quoted_char(const std::string& ch) {
  // A single byte is an ASCII character in valid UTF-8, so the named escapes and the control range
  // need checking only here.
  if (ch.size() == 1) {
    auto c = static_cast<unsigned char>(ch[0]);
    switch (c) {
      case '\'':
        return "'\\''";
      case '\\':
        return "'\\\\'";
      case '\b':
        return "'\\b'";
      case '\t':
        return "'\\t'";
      case '\n':
        return "'\\n'";
      case '\r':
        return "'\\r'";
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "'\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 15];
      return out + "}'";
    }
  }
  // Invisible characters outside ASCII: C1 controls, the soft hyphen, zero-width and direction marks, line
  // and paragraph separators, and the byte-order mark.
  if (!ch.empty()) {
    // Stays 0 for one-byte and four-byte characters, which then match no range below and are shown
    // as they are. The soft hyphen, bytes C2 AD, gives (2 << 6) | 0x2D = 0xAD and is escaped.
    std::uint32_t cp = 0;
    auto b0 = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 2) cp = ((b0 & 0x1FU) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3FU);
    if (ch.size() == 3)
      cp = ((b0 & 0x0FU) << 12) | ((static_cast<unsigned char>(ch[1]) & 0x3FU) << 6) |
           (static_cast<unsigned char>(ch[2]) & 0x3FU);
    bool invisible = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                     (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
    if (invisible) {
      std::string hex;
      // Takes the lowest digit first and puts each new one in front, so 0x200B comes out as
      // "200b".
      for (std::uint32_t v = cp; v; v >>= 4) hex.insert(hex.begin(), "0123456789abcdef"[v & 15U]);
      return "'\\u{" + hex + "}'";
    }
  }
  return "'" + ch + "'";
}

}  // namespace

// Empty text counts as blank, so callers that refuse blank strings refuse empty ones as well.
bool is_blank(std::string_view text) {
  for (char c : text)
    if (!blank_char(c)) return false;
  return true;
}

std::string trim_blanks(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && blank_char(text[b])) ++b;
  while (e > b && blank_char(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Judges the text alone and does not touch the disk; workspace_path adds the check of the real
// location. "a/b" and "." pass, while "/a", "a//b", "a/" and "a/../b" do not.
bool safe_ref(std::string_view ref) {
  std::string text = trim_blanks(ref);
  // Backslashes become slashes in the working copy, so "..\a" is split and refused like "../a".
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.empty() || text.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string_view piece =
        std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    // An empty piece comes from a doubled or trailing slash. Only a piece that is exactly ".." is
    // refused, so a name such as "..a" passes.
    if (piece.empty() || piece == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Hands back the reference as it was given; the trimming in safe_ref affects its own copy only.
std::string require_ref(const std::string& ref, std::string_view label) {
  if (!safe_ref(ref)) fail("Tarnwick flow adapter " + std::string(label) + " must be workspace-relative");
  return ref;
}

// Unlike require_ref this returns the trimmed text, so callers must use the result and not their
// argument. The "." test is needed because safe_ref accepts it, and as a segment it would name the
// parent folder itself.
std::string require_segment(const std::string& value, std::string_view label) {
  std::string text = trim_blanks(value);
  if (!safe_ref(text) || text.find('/') != std::string::npos || text == ".")
    fail("Tarnwick flow adapter " + std::string(label) + " must be a safe path segment");
  return text;
}

std::string workspace_option(cmd::main::argument::Args args) {
  return trelmont::pathx::normalize(trelmont::pathx::resolve(required_option(args, "--workspace")));
}

// The parameters are taken by value so that they live in the coroutine's frame across the
// co_await. The text check comes first, then stays_within is asked about the joined path.
platform::Task<std::string> workspace_path(std::string workspace, std::string ref, std::string label) {
  require_ref(ref, label);
  std::string path = workspace + "/" + ref;
  if (!co_await trelmont::fsx::stays_within(workspace, path))
    fail("Tarnwick flow adapter " + label + " must be workspace-relative");
  co_return path;
}

std::string parse_error_text(const json::ParseError& error, std::string_view text) {
  using Kind = json::ParseError::Kind;
  auto at = [&] {
    std::string_view line = text;
    for (std::int64_t n = 1; n < error.line(); ++n) {
      std::size_t nl = line.find('\n');
      line = nl == std::string_view::npos ? std::string_view() : line.substr(nl + 1);
    }
    // The parser's column counts characters from 1, while the message counts UTF-16 units from 1.
    // For column 3 after one four-byte and one ASCII character, the units before it are 2 + 1, so
    // the message says column 4.
    std::int64_t column = utf16_column(line, error.column() - 1) + 1;
    return " at line " + std::to_string(error.line()) + ", column " + std::to_string(column);
  };
  switch (error.kind()) {
    case Kind::InvalidEof:
      return "Unexpected end of file";
    case Kind::InvalidChar:
      return "Invalid character " + quoted_char(error.detail()) + at();
    case Kind::InvalidNumber:
      return "Invalid number " + error.detail() + at();
    case Kind::InvalidIdentEscape:
      return "Invalid escape sequence in identifier" + at();
    case Kind::DepthLimitExceeded:
      // Leaves the switch to use the parser's own text, with no position added here.
      break;
  }
  return error.text();
}

json::value parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::ParseError& e) {
    // Turns the parser's error into the type that carries the finished message. The text has to be
    // passed along, because the column is worked out from it.
    throw JsonFileError(parse_error_text(e, text));
  }
}

// The size bound for dossier files is handed to the read, before any parsing takes place.
platform::Task<json::value> read_json(std::string path) {
  std::string text = trelmont::fsx::as_text(
      co_await trelmont::fsx::read_record_file(std::move(path), trelmont::fsx::bounds::kDossierFileBytes));
  co_return parse_json(text);
}

std::string json_file_text(const json::value& value) { return json::write_pretty(value) + "\n"; }

platform::Task<void> write_json(std::string path, json::value value) {
  // The folder has to exist before the file is written into it. It also has to be derived first,
  // because the next line moves path away.
  co_await trelmont::fsx::make_home_aware_directory(trelmont::pathx::dirname(path));
  co_await trelmont::fsx::write_bytes_no_follow(std::move(path), json_file_text(value), 0644);
}

// Returns a reference into value, so the caller must keep that value alive; passing a temporary
// would leave the result dangling.
const json::object& object(const json::value& value, std::string_view label) {
  if (!value.is_object()) fail("Tarnwick " + std::string(label) + " must be a JSON object");
  return value.get_object();
}

// Blank counts as absent, but a good value is returned with its outer blanks intact.
std::string string_field(const json::object& members, std::string_view key) {
  const json::value* v = members.if_contains(key);
  if (!v || !v->is_string() || is_blank(v->get_string()))
    fail("Tarnwick flow request requires " + std::string(key));
  return std::string(v->get_string());
}

// Only builds the name and creates nothing. Run "r1" and attempt "a1" in workspace /w give
// /w/.ostrane/products/tarnwick/flow/r1/a1.
std::string flow_attempt_root(const std::string& workspace, const std::string& run_id,
                              const std::string& attempt_id) {
  std::string run = require_segment(run_id, "run_id");
  std::string attempt = require_segment(attempt_id, "attempt_id");
  return workspace + "/.ostrane/products/tarnwick/flow/" + run + "/" + attempt;
}

platform::Task<void> walk_product_folder(std::string workspace, std::vector<std::string> below) {
  namespace fsx = trelmont::fsx;
  // The workspace is a project's checkout, which may carry any of these folders as a link to anywhere (git
  // keeps absolute links). Walking a folder right before it is used refuses such a link; the files in it
  // are then made by path, as the agent's child processes work in a capsule by path anyway.
  co_await platform::run_blocking_void([&] {
    // The lambda refers to the coroutine's own parameters, which stay alive because the coroutine
    // is suspended until the blocking call ends. Only a refused entry is turned into a flow
    // failure; other exceptions pass through unchanged.
    try {
      // The workspace's own `.ostrane`, a book's workspace (<suite>/books/<book>) included.
      (void)fsx::open_own_product_folder(workspace, "tarnwick", below, true);
    } catch (const fsx::RefusedEntry& refused) {
      fail(refused.text());
    }
  });
}

// The mask keeps the low four bits, so the index stays within the sixteen digits: 0x2b gives 'b'.
char hex_digit(unsigned value) { return "0123456789abcdef"[value & 15U]; }

std::string sha256_hex(std::string_view bytes) {
  return platform::digest::hex(platform::digest::sha256(bytes));
}

// Hashes a list with one line per file, the reference, "|sha256:" and the file's digest. Renaming
// a file or changing the order of refs therefore changes the result, even when the contents stay
// the same.
platform::Task<std::string> artifact_digest(std::string workspace, std::vector<std::string> refs) {
  std::string lines;
  bool first = true;
  for (const std::string& ref : refs) {
    std::string path = co_await workspace_path(workspace, ref, "artifact");
    std::string bytes = co_await trelmont::fsx::read_record_file(path, trelmont::fsx::bounds::kArtifactBytes);
    // Newlines go between lines and not after the last one. Adding one at the end would change the
    // digests.
    if (!first) lines += '\n';
    first = false;
    lines += ref + "|sha256:" + sha256_hex(bytes);
  }
  co_return "sha256:" + sha256_hex(lines);
}

// ---- contract policy ----

std::optional<json::object> contract_policy(const json::object& request) {
  const json::value* v = request.if_contains("contract_policy");
  // A contract_policy of another type, null included, counts as no policy at all.
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

// An absent key, a non-array and an empty array give the same empty list. Elements that are not
// strings or are blank are dropped without an error.
std::vector<std::string> request_string_array(const json::object& members, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = members.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const json::value& e : v->get_array())
    if (e.is_string() && !is_blank(e.get_string())) out.emplace_back(e.get_string());
  return out;
}

bool request_bool_field(const json::object& members, std::string_view key) {
  const json::value* v = members.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// A policy object wins over the flag: with both present the request is not in legacy mode.
bool uses_legacy_contract_policy(const json::object& request) {
  return request_bool_field(request, "legacy_product_contract_compatibility") && !contract_policy(request);
}

namespace {

bool string_member_is(const json::object& members, std::string_view key, std::string_view expected) {
  const json::value* v = members.if_contains(key);
  return v && v->is_string() && v->get_string() == expected;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& s : list)
    if (s == item) return true;
  return false;
}

}  // namespace

bool request_allows_public_web(const json::value& request) {
  if (!request.is_object()) return false;
  const json::object& r = request.get_object();
  std::vector<std::string> permissions = request_string_array(r, "tool_permissions");
  // With both web tools permitted, the authority alone decides for any product; one tool without
  // the other does not count here.
  if (contains(permissions, "web_search") && contains(permissions, "web_fetch"))
    return string_member_is(r, "requested_authority", "observe");
  // The second way in needs no tool permissions: product glossen, authority "observe" and the
  // evidence-bundle contract among the outputs.
  if (!string_member_is(r, "product_id", "glossen") || !string_member_is(r, "requested_authority", "observe"))
    return false;
  const json::value* contracts = r.if_contains("output_contracts");
  if (!contracts || !contracts->is_array()) return false;
  for (const json::value& c : contracts->get_array())
    if (c.is_string() && c.get_string() == "glossen.evidence-bundle.v1") return true;
  return false;
}

// Returns at the first rule that decides, so there is at most one issue, and an empty list means
// that the request is accepted.
Issues request_responsibility_issues(const json::value& request) {
  if (!request.is_object()) return {"flow request must be an object"};
  const json::object& r = request.get_object();
  const json::value* product = r.if_contains("product_id");
  if (!product || !product->is_string() || is_blank(product->get_string()))
    return {"flow request requires product_id"};
  std::string_view id = product->get_string();
  // Tarnwick's own work needs no policy, so this is decided before any policy member is read.
  if (id == "tarnwick") return {};
  // Once a policy object is present it decides alone, and a matching legacy owner cannot make up
  // for a wrong owner_product.
  if (auto policy = contract_policy(r)) {
    if (string_member_is(*policy, "owner_product", id)) return {};
    return {"external contract_policy.owner_product must equal product_id"};
  }
  // Both members are needed: the flag without an owner, or with the owner of another product, ends
  // in the issue below.
  if (request_bool_field(r, "legacy_product_contract_compatibility") &&
      string_member_is(r, "contract_policy_owner", id))
    return {};
  return {
      "external product work requires pack-owned contract_policy; legacy compatibility also requires an "
      "explicit matching contract_policy_owner"};
}

}  // namespace cmd::main::flow_adapter
