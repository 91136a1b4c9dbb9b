/*
 * Builds curl command lines, runs them and splits what curl printed into status and body.
 * curl_answer takes the status from the response head, so its command must print the headers,
 * while curl_coded has curl append the code after the body. Both block their thread until curl
 * ends, which is why curl_coded_async hands the call to run_blocking.
 */
#include "support/http_answer.hpp"

#include <cstdlib>
#include <sstream>

#include "support/run.hpp"

namespace testsupport {

HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer a;
  auto split = raw.find("\r\n\r\n");
  a.head = raw.substr(0, split);
  if (split != std::string::npos) a.body = raw.substr(split + 4);
  std::istringstream line(a.head);
  std::string version;
  // "HTTP/1.1 404 Not Found" gives the status 404; without a number in second place it is 0.
  line >> version >> a.status;
  return a;
}

std::vector<std::pair<std::string, std::string>> sse_events(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string name;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The name is kept across blank lines, so a data line without an event line of its own repeats
    // the previous name.
    if (line.starts_with("event: ")) name = line.substr(7);
    if (line.starts_with("data: ")) out.emplace_back(name, line.substr(6));
  }
  return out;
}

std::vector<std::string> curl_request(const std::string& url, const std::vector<std::string>& flags,
                                      const std::vector<std::string>& headers,
                                      const std::optional<std::string>& json_body) {
  std::vector<std::string> argv{"curl"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
  if (json_body)
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", *json_body});
  argv.push_back(url);
  return argv;
}

HttpAnswer curl_answer(const std::vector<std::string>& argv) {
  RunOptions o;
  o.env["CI"] = std::nullopt;
  auto r = run(argv, o);
  if (r.out.find("\r\n\r\n") == std::string::npos) return {};
  return parse_answer(r.out);
}

CodedReply curl_coded(const std::string& url, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", url};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env["CI"] = std::nullopt;
  auto r = run(argv, o);
  CodedReply reply;
  // Searching from the end keeps the body's own line breaks: "a", "b" and "200" on three lines
  // give a two-line body and 200.
  auto cut = r.out.rfind('\n');
  reply.body = r.out.substr(0, cut);
  reply.status = cut == std::string::npos ? 0 : std::atoi(r.out.c_str() + cut + 1);
  return reply;
}

platform::Task<CodedReply> curl_coded_async(std::string url, std::vector<std::string> args) {
  co_return co_await platform::run_blocking(
      [url = std::move(url), args = std::move(args)] { return curl_coded(url, args); });
}

}  // namespace testsupport
