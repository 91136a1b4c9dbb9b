/*
 * Starts a real daemon for each test and lets the test talk to it only over HTTP and through the
 * files it leaves. SetUp writes the provider list, starts the daemon and reads the port it got
 * into port_, from which base() builds the addresses. Requests go through curl(), whose text is
 * the body, a newline and the status code; body_of, text_of and status_of take that apart. What
 * the daemon recorded is read back with journal() and event_kinds(). TearDown asks for a shutdown
 * only if SetUp got as far as a port.
 */
#pragma once
// A detached daemon on a free loopback port, a temporary home and suite, and curl against it: the fixture
// of the runtime-events, stream, loop and service tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/run.hpp"

class ScrivelDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(serve_ + "/.ostrane/products/tarnwick");
    std::filesystem::create_directories(book());
    testsupport::write_file(serve_ + "/.ostrane/products/tarnwick/providers.json",
                            R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k",)"
                            R"("models":[{"id":"m"}]}}})");
    // Port 0 lets the system pick a free port, so the real one has to be read from daemon.json
    // afterwards. If the assertion below fails, the test body is skipped and port_ stays empty.
    auto started =
        testsupport::run_tarnwick({"daemon", "--detach", "--port", "0", "--serve", serve_}, options());
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    auto info =
        platform::json::parse(testsupport::read_file(serve_ + "/.ostrane/products/tarnwick/daemon.json"));
    port_ = std::to_string(info.at("port").as_int64());
  }
  void TearDown() override {
    if (!port_.empty()) curl({"-X", "POST", base() + "/v1/shutdown"});
  }
  testsupport::RunOptions options() const {
    testsupport::RunOptions o;
    o.env["HOME"] = home_;
    o.env["CI"] = std::nullopt;
    testsupport::clear_provider_keys(o.env);
    o.cwd = serve_;
    return o;
  }
  std::string base() const { return "http://127.0.0.1:" + port_; }
  std::string book() const { return serve_ + "/books/b1"; }
  std::string sessions() const { return base() + "/v1/code/sessions/"; }
  std::string journal_path(const std::string& session = "s1") const {
    return serve_ + "/.ostrane/products/tarnwick/scrivel/sessions/" + session + "/journal.jsonl";
  }
  // curl's output followed by a line with the status code.
  std::string curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"curl", "-s", "-w", "\n%{http_code}"});
    return testsupport::run(args, options()).out;
  }
  std::string post(const std::string& url, const std::string& body) const {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, url});
  }
  // A prompt command with explicit tool calls (`calls` is a JSON array text).
  std::string command(const std::string& id, const std::string& calls,
                      const std::string& session = "s1") const {
    // The parts are joined without escaping, so id, session and the book path must need none in
    // JSON, and calls must be a complete array such as [].
    return post(sessions() + session + "/commands", R"({"protocol":"scrivel.v1","session_id":")" + session +
                                                        R"(","book_root":")" + book() +
                                                        R"(","model":"fake/m","packet":{"command_id":")" +
                                                        id + R"("},"runtime_tool_calls":)" + calls + "}");
  }
  std::vector<platform::json::value> journal(const std::string& session = "s1") const {
    std::vector<platform::json::value> out;
    // A journal that does not exist yet gives an empty list, since the first getline fails.
    std::ifstream in(journal_path(session));
    for (std::string line; std::getline(in, line);) out.push_back(platform::json::parse(line));
    return out;
  }
  // The event kinds of the journal in order.
  std::vector<std::string> event_kinds(const std::string& session = "s1") const {
    std::vector<std::string> out;
    for (const auto& record : journal(session))
      if (record.at("record_kind") == "event") out.emplace_back(record.at("payload").at("kind").as_string());
    return out;
  }
  static platform::json::value body_of(const std::string& answer) {
    return platform::json::parse(answer.substr(0, answer.rfind('\n')));
  }
  static std::string text_of(const std::string& answer) { return answer.substr(0, answer.rfind('\n')); }
  // The last newline is the one curl() added, whatever the body holds: "{}\n202" splits into {}
  // and 202.
  static std::string status_of(const std::string& answer) { return answer.substr(answer.rfind('\n') + 1); }

  // Must stay the first member: home_ and serve_ are initialised from its path in declaration
  // order.
  testsupport::TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string serve_ = dir_.path() + "/serve";
  std::string port_;
};
