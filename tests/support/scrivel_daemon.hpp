#pragma once
// The built daemon serving a temporary suite for one coding-session test: a temporary HOME, the served
// directory with its book books/b1, a detached daemon on a free loopback port, curl as the client and the
// session journals read back.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace testsupport {

class ScrivelDaemon : public ::testing::Test {
 protected:
  // `serve_name` is the served directory's name inside the temporary directory.
  explicit ScrivelDaemon(const std::string& serve_name = "serve");

  // Asks the daemon to shut down and waits (up to 10 s) until its process is gone, so that it writes nothing
  // more in the test's folder once that is removed.
  void TearDown() override;

  // Starts `tarnwick daemon --detach --port 0` serving serve_ with options() and takes its port from
  // daemon.json (a fatal failure when it does not start).
  void start_daemon();
  // Whether a daemon answers /v1/health at the port its daemon.json names, which port_ then holds: the look
  // of a test that starts the daemon its own way.
  bool answers_at_recorded_port();
  // Asks a started daemon to shut down; returns at once.
  void shutdown() const;
  // Shuts the daemon down and waits until its process has ended (the one start_daemon started and the one
  // daemon.json names; killed when it does not end), or until its port stops answering when no process is
  // known: the daemon lets go of daemon.json's lock as it exits, and a new one may start only after that.
  void stop();

  // Starts the daemon in a fresh suite whose providers.json names the fake provider (see
  // write_fake_provider).
  void start_with_fake_provider();
  // The same with the book created empty and the model providers' keys left out of every child's
  // environment, for tests that never ask a model.
  void start_in_empty_book();

  // What every child gets: HOME set to home_, CI cleared, env_ applied (TMPDIR a folder of the test's own
  // unless a test sets another), path_first_ first on PATH, the served directory as working directory,
  // timeout_ms_ as its time bound.
  RunOptions options() const;

  std::string base() const { return "http://127.0.0.1:" + port_; }
  std::string book() const { return serve_ + "/books/b1"; }
  std::string state_dir() const { return serve_ + "/.ostrane/products/tarnwick"; }
  // The session store (or the archived one).
  std::string store(bool archived = false) const;
  std::string journal_path(const std::string& session = "s1") const;
  // Writes the daemon's providers.json naming one provider "fake" whose one model "m" is at
  // `provider_base` (by default a loopback port nothing answers on).
  void write_fake_provider(const std::string& provider_base = "http://127.0.0.1:9") const;
  // Makes the book a git repository with one commit of README.md, the author identity in HOME's .gitconfig
  // (a fatal failure when git fails).
  void init_git_book() const;

  // curl with curl_flags_, then `args`; "-w" puts the status on a last line of its own.
  std::vector<std::string> curl_args(std::vector<std::string> args) const;
  // The answer of one curl call: the body, then a line with the status.
  std::string curl(std::vector<std::string> args) const;
  // A POST of the JSON text `body` to `path`.
  std::string post(const std::string& path, const std::string& body) const;
  static platform::json::value body_of(const std::string& answer);
  static std::string raw_body(const std::string& answer);
  static std::string status_of(const std::string& answer);

  // The whole records of a session's journal, in order (a line the daemon is still writing is left out).
  std::vector<platform::json::value> journal(const std::string& session = "s1") const;
  // The payload kinds of a session's journaled events, in order.
  std::vector<std::string> event_kinds(const std::string& session = "s1") const;
  // "<record kind> <payload kind or receipt status>" of each record of s1's journal from `from` on.
  std::vector<std::string> tail(std::size_t from) const;
  // Waits up to kLoadedMachineBoundMs until every runtime service started in s1's journal has journaled its
  // end
  // ("runtime.service_finished" or "runtime.service_failed"); false when one still runs then.
  bool services_ended() const;
  // One journal record of session s1 the way the journal writes it.
  static platform::json::value journal_record(std::int64_t sequence, const std::string& record_kind,
                                              const std::string& record_id,
                                              const platform::json::value& command_id,
                                              const platform::json::value& payload);

  std::vector<std::string> curl_flags_{"-s"};
  // Environment changes of the fixture: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env_;
  std::string path_first_;
  int timeout_ms_ = RunOptions{}.timeout_ms;
  TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string serve_;
  std::string port_;
  // The process start_daemon started, as its daemon.json names it (0 for a daemon started otherwise).
  pid_t daemon_process_ = 0;
};

// A daemon in a fresh suite whose home lists the fake provider (see start_with_fake_provider), started for
// each test and ended after it (ScrivelDaemon::TearDown), with the OpenRouter and OpenAI keys of the test's
// environment left out of its children.
class FakeProviderDaemon : public ScrivelDaemon {
 protected:
  FakeProviderDaemon() {
    env_["OPENROUTER_API_KEY"] = std::nullopt;
    env_["OPENAI_API_KEY"] = std::nullopt;
  }
  void SetUp() override { start_with_fake_provider(); }
};

}  // namespace testsupport
