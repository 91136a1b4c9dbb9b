#include "gateway/client/client.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <utility>

#include "internal/buildinfo/version.hpp"
#include "internal/httpx/server.hpp"
#include "internal/text/text.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/http/url.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/rand/rand.hpp"

namespace gateway::client {

namespace {

// scheme "://" host [":" port] ["/"], nothing more.
void check_base_url(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) throw platform::UrlError(text);
  auto slash = text.find('/', sep + 3);
  if (slash != std::string::npos && slash + 1 != text.size()) throw platform::UrlError(text);
}

// At most this many bytes of a body that is no answer of the gateway are shown.
constexpr std::size_t kExcerptBytes = 160;

// Whether `text` at `at` opens the element `name` ("<style", "<STYLE ...>"), ASCII case aside: the name
// ends there, at a blank, a '>' or a '/'.
bool opens_element(std::string_view text, std::size_t at, std::string_view name) {
  if (at + 1 + name.size() > text.size() || text[at] != '<') return false;
  if (internal::text::ascii_lower(text.substr(at + 1, name.size())) != name) return false;
  const std::size_t end = at + 1 + name.size();
  return end == text.size() || text[end] == '>' || text[end] == '/' ||
         platform::utf::is_blank_char(text[end]);
}

// Where the element `name` opened before `from` ends: past the '>' of its "</name", or the end of `text`.
std::size_t past_element(std::string_view text, std::size_t from, std::string_view name) {
  const std::string closing = "/" + std::string(name);
  for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (!opens_element(text, at, closing)) continue;
    const std::size_t close = text.find('>', at);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  return text.size();
}

// A body that is no answer of the gateway (a proxy's error page) as a short line of text: an HTML page's
// markup left out, with the content of its <style> and <script> elements (a stylesheet is no words of the
// page, and often comes first), blanks folded into one space, what is no UTF-8 replaced, and control
// characters written as \xNN, so nothing of it acts on the terminal it is printed to; cut after
// kExcerptBytes with "...".
std::string body_excerpt(std::string_view body, bool html) {
  const std::string text = platform::utf::decode_lossy(body);
  std::string out;
  bool in_tag = false;
  bool blank = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (html && !in_tag && c == '<') {
      if (const auto* skipped = opens_element(text, i, "style")    ? "style"
                                : opens_element(text, i, "script") ? "script"
                                                                   : nullptr) {
        i = past_element(text, i + 1, skipped) - 1;
        blank = true;
        continue;
      }
    }
    if (html && (in_tag || c == '<')) {
      in_tag = c != '>';
      blank = true;
      continue;
    }
    if (platform::utf::is_blank_char(static_cast<char>(c))) {
      blank = true;
      continue;
    }
    // A new piece starts on a character's first byte only, so the cut never splits a character.
    if ((c & 0xC0) != 0x80 && out.size() >= kExcerptBytes) return out + "...";
    if (blank && !out.empty()) out += ' ';
    blank = false;
    // C1 controls (U+0080 to U+009F) are two bytes in UTF-8, C2 80 to C2 9F.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) {
      const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
      constexpr std::string_view kHex = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether `body` is a JSON object of the gateway's answers (a frame, or an error of its HTTP layer), which is
// read for what it says whatever the status.
bool is_gateway_answer(std::string_view body) {
  if (!platform::utf::is_valid(body)) return false;
  try {
    const protocol::Json value = platform::json::parse(body);
    return value.is_object() && (value.get_object().contains("ok") || value.get_object().contains("error"));
  } catch (const platform::json::ParseError&) {
    return false;
  }
}

}  // namespace

Client::Client(std::string base_url, std::optional<std::string> token,
               std::shared_ptr<trelmont::uuid::Source> uuid_source)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      uuids_(uuid_source ? std::move(uuid_source)
                         : std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8())) {
  check_base_url(base_url_);
  auto url = platform::parse_url(base_url_);
  // A token in clear text may only travel on this machine.
  if (token_ && !url.secure() && !internal::httpx::is_loopback_host(url.authority()))
    throw platform::Failure("refusing to send the gateway token over plain http to " + url.host);
  // Each call bounds its whole exchange, connecting included (send_rpc): a time-out of the connection's
  // own would be told as the call's wait passing when it had not.
  platform::http::ClientOptions options;
  options.connect_timeout_ms = 0;
  http_ = std::make_unique<platform::http::Client>(base_url_, platform::http::Headers{}, std::move(options));
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::string NoAnswer::text() const {
  // Whole seconds where the wait is a whole number of them, as every wait here is.
  const std::string wait =
      wait_ms_ % 1000 == 0 ? std::to_string(wait_ms_ / 1000) + " s" : std::to_string(wait_ms_) + " ms";
  return "the gateway at " + base_url_ + " did not answer within " + wait;
}

std::string NothingAnswers::text() const {
  return "nothing answers at the gateway's address " + base_url_ + " (connection refused)";
}

std::string Client::next_id() { return uuids_.v4().to_string(); }

Outcome<protocol::ResponseFrame> read_response(std::string_view body, const std::string& id) {
  if (!platform::utf::is_valid(body)) return std::string("Failed to decode response as UTF-8");
  protocol::Json value;
  try {
    value = platform::json::parse(body);
  } catch (const platform::json::ParseError& e) {
    return "Failed to parse response: " + e.text();
  }
  if (!value.is_object()) return std::string("Response is not a JSON object");
  const auto& o = value.get_object();
  protocol::ResponseFrame frame;
  frame.id = id;
  const auto* ok = o.if_contains("ok");
  frame.ok = ok != nullptr && ok->is_bool() && ok->get_bool();
  if (const auto* p = o.if_contains("payload"); p != nullptr && !p->is_null()) frame.payload = *p;
  if (const auto* e = o.if_contains("error"); e != nullptr && !e->is_null()) {
    try {
      frame.error = protocol::ErrorShape::from_json(*e, {});
    } catch (const platform::json::DecodeError&) {
      return std::string("Failed to parse error");
    }
  }
  return frame;
}

platform::Task<Outcome<protocol::ResponseFrame>> Client::send_rpc(protocol::RequestFrame frame,
                                                                  std::int64_t answer_wait_ms) {
  platform::http::Headers headers = {{"Content-Type", "application/json"}};
  if (token_) headers.emplace_back("Authorization", "Bearer " + *token_);
  auto body = platform::json::write(frame.to_json());
  std::string text;
  int status = 0;
  std::string reason;
  bool html = false;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited where it is called
  auto exchange = [&]() -> platform::Task<void> {
    auto response =
        co_await http_->request(platform::http::Method::Post, "/v1/rpc", std::move(body), headers);
    status = response.status();
    reason = response.reason();
    html = response.header("Content-Type").value_or("").starts_with("text/html");
    text = co_await response.read_all();
  };
  try {
    co_await platform::with_timeout_void(answer_wait_ms, exchange);
  } catch (const platform::TimeoutError&) {
    // The connection the request was on is given up with it, so a later call starts afresh.
    http_->close();
    throw NoAnswer(base_url_, answer_wait_ms);
  } catch (const platform::http::ClientError& e) {
    // Caught by hand for one kind only: a refused connection is told as the gateway's absence, every other
    // failure of the transport goes on as it is.
    if (e.os_error() != ECONNREFUSED) throw;
    throw NothingAnswers(base_url_);
  }
  // Something between the client and the gateway (a proxy whose upstream is down) answers with a status
  // and a page of its own: said as such, not as a reply of the gateway that does not parse.
  if ((status < 200 || status > 299) && !is_gateway_answer(text)) {
    std::string said = "Gateway answered HTTP " + std::to_string(status);
    if (!reason.empty()) said += " " + body_excerpt(reason, false);
    const std::string excerpt = body_excerpt(text, html);
    if (!excerpt.empty()) said += ": " + excerpt;
    co_return said;
  }
  co_return read_response(text, frame.id);
}

platform::Task<Outcome<protocol::HelloOk>> Client::connect() {
  protocol::ConnectParams params;
  params.min_protocol = 1;
  params.max_protocol = 1;
  params.client.id = next_id();
  params.client.display_name = "tarnwick-client";
  params.client.version = internal::buildinfo::version().to_string();
  params.client.mode = protocol::ClientMode::Cli;
  params.auth.token = token_;
  params.role = protocol::ClientRole::Operator;
  params.scopes = std::vector<std::string>{"operator.admin"};
  auto outcome =
      co_await send_rpc(protocol::RequestFrame{next_id(), "connect", params.to_json()}, kHealthAnswerWaitMs);
  auto hello = decode_ok_payload<protocol::HelloOk>(outcome, "Connection failed with unknown error",
                                                    "Missing hello response payload",
                                                    "Failed to parse hello response");
  if (std::holds_alternative<protocol::HelloOk>(hello)) connected_ = true;
  co_return hello;
}

platform::Task<Outcome<protocol::Json>> Client::wait_agent(std::string run_id, std::int32_t timeout_ms) {
  boost::json::object params;
  params.emplace("run_id", std::move(run_id));
  params.emplace("timeout_ms", timeout_ms);
  const std::int64_t answer_wait_ms = std::max<std::int64_t>(timeout_ms, 0) + kAgentWaitMarginMs;
  auto outcome =
      co_await send_rpc(protocol::RequestFrame{next_id(), "agent.wait", std::move(params)}, answer_wait_ms);
  co_return decode_ok_payload<protocol::Json>(outcome, "Agent wait failed with unknown error",
                                              "Missing agent wait response payload");
}

}  // namespace gateway::client
