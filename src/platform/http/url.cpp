/*
 * Splits URL text into the scheme, host, port and request target a client needs, and joins host
 * and port back into one text. The URL library does the parsing; the code then rejects what a
 * client cannot use, each time with a UrlError that carries the whole input. The host is kept
 * without IPv6 brackets, so authority has to put them back.
 */
#include "platform/http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace platform {

std::string Url::authority() const {
  // A colon marks an IPv6 literal: "::1" with http and port 8080 gives "[::1]:8080".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!default_port) out += ":" + std::to_string(port);
  return out;
}

Url parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw UrlError(text);
  const boost::urls::url_view& u = *parsed;
  Url out;
  out.scheme = std::string(u.scheme());
  for (char& c : out.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (out.scheme != "http" && out.scheme != "https") throw UrlError(text);
  if (!u.has_authority() || u.encoded_host().empty()) throw UrlError(text);
  if (u.has_userinfo()) throw UrlError(text);
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_ipv6_address().to_string();
  } else {
    out.host = std::string(u.encoded_host());
  }
  if (u.has_port()) {
    if (u.port().empty()) throw UrlError(text);
    unsigned long p = 0;
    for (char c : u.port()) {
      if (c < '0' || c > '9') throw UrlError(text);
      p = p * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so p never passes 655359 and a long port cannot overflow.
      if (p > 65535) throw UrlError(text);
    }
    if (p == 0) throw UrlError(text);
    out.port = static_cast<std::uint16_t>(p);
  } else {
    out.port = out.secure() ? 443 : 80;
  }
  out.target = std::string(u.encoded_path());
  // After an authority the path is empty or begins with "/"; the URL parser also hands back as the path
  // whatever follows the port's digits ("http://h:8*x" gives "*x"), which would become the request target.
  if (!out.target.empty() && out.target.front() != '/') throw UrlError(text);
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace platform
