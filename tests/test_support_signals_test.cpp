// The test support under signals: a handler installed without SA_RESTART and fired at the waiting threads
// every millisecond interrupts each poll, read, write, recv, connect and waitpid they are in (poll is never
// restarted, whatever the flag). What a child wrote, what a test gave it to read, what a fake model server
// streamed and what a raw server sent still arrive whole, and a child's status is its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end; lambda coroutines
// capture only while the lambda outlives its coroutine (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace test_support_signals {

using namespace testsupport::e2e;

constexpr int kSignal = SIGUSR2;

void nothing(int) {}

// While it lives, kSignal is caught by a handler that does nothing, installed without SA_RESTART, and a
// thread sends it to each of `targets` every millisecond.
class Pelting {
 public:
  explicit Pelting(std::vector<pthread_t> targets) {
    struct sigaction action{};
    action.sa_handler = nothing;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(kSignal, &action, &old_);
    thread_ = std::thread([this, targets = std::move(targets)] {
      while (!stop_) {
        for (const pthread_t target : targets)
          if (pthread_kill(target, kSignal) == 0) ++sent_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // A signal sent before the end may still be pending at a thread that has not run since: ignoring the
  // signal for a moment discards it, before the old action (which may be the default, ending the process)
  // is back.
  ~Pelting() {
    stop_ = true;
    thread_.join();
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(kSignal, &ignore, nullptr);
    sigaction(kSignal, &old_, nullptr);
  }
  Pelting(const Pelting&) = delete;
  Pelting& operator=(const Pelting&) = delete;
  int sent() const { return sent_; }

 private:
  struct sigaction old_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// The built program writes its output in parts with waits between them (each wait is a poll the signals
// interrupt), then closes it and goes on before it exits with a status of its own (the wait for its end is
// interrupted too); a child given 4 MiB to read (cat) writes it back as it reads it. Each arrives whole.
TEST(TestSupportSignals, AChildsOutputInputAndStatusArriveWholeWhileSignalsInterruptTheWaits) {
  const std::string bin = testsupport::tarnwick_bin();
  const auto help = testsupport::run({bin, "--help"});
  const auto version = testsupport::run({bin, "version"});
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(version.status, 0);
  ASSERT_FALSE(help.out.empty());
  std::string input;
  for (int i = 0; input.size() < (std::size_t{4} << 20); ++i) input += "line " + std::to_string(i) + "\n";

  Pelting pelting({pthread_self()});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto r = testsupport::run({"sh", "-c",
                                     "\"$0\" --help; sleep 0.05; \"$0\" version; sleep 0.05; \"$0\" version "
                                     ">&2; exec >&- 2>&-; sleep 0.1; "
                                     "exit 3",
                                     bin});
    EXPECT_EQ(r.out, help.out + version.out);
    EXPECT_EQ(r.err, version.out);
    EXPECT_EQ(r.status, 3);
    RunOptions given;
    given.input = input;
    const auto echoed = testsupport::run({"cat"}, given);
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.out.size(), input.size());
    EXPECT_TRUE(echoed.out == input);
  }
  EXPECT_GT(pelting.sent(), 100);
}

// A fake model server streams a reply in 200 events with a pause after each while the signals hit the
// event loop that serves it and the thread of the client that reads it (curl run by the test support):
// every byte arrives, in order. The built program reads such a stream to its end as well.
TEST(TestSupportSignals, AFakeModelServersStreamArrivesWholeWhileSignalsHitTheServerAndTheClient) {
  TempDir home, work;
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    std::vector<std::string> chunks;
    std::string words;
    for (int i = 0; i < 200; ++i) {
      const std::string word = "w" + std::to_string(i) + " ";
      chunks.push_back(testsupport::chat_chunk(json::object{{"content", word}}));
      words += word;
    }
    chunks.push_back(testsupport::chat_chunk(json::object(), "stop"));
    chunks.emplace_back("data: [DONE]\n\n");
    std::string streamed;
    for (const auto& c : chunks) streamed += c;
    s.push(FakeReply::sse(chunks, 1));
    s.push(FakeReply::sse(chunks, 1));

    testsupport::RunResult fetched;
    testsupport::RunResult exec;
    testsupport::write_fake_providers(home.path(), s.url() + "/v1");
    testsupport::write_file(work.file("prompt.txt"), "hello");
    std::promise<void> ran;
    std::thread client([&] {
      RunOptions o;
      o.env["CI"] = std::nullopt;
      fetched = testsupport::run(
          {"curl", "-sN", "--max-time", "60", "-d", "{}", s.url() + "/v1/chat/completions"}, o);
      exec = testsupport::run_tarnwick({"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"},
                                       testsupport::home_options(home.path(), work.path()));
      ran.set_value();
    });
    {
      // Ended before the client's thread is joined, which it must not signal once it is gone.
      Pelting pelting({pthread_self(), client.native_handle()});
      co_await platform::run_blocking_void([&] { ran.get_future().wait(); });
      EXPECT_GT(pelting.sent(), 100);
    }
    client.join();
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out.size(), streamed.size());
    EXPECT_TRUE(fetched.out == streamed);
    EXPECT_EQ(exec.status, 0) << exec.out << exec.err;
    // The conversation the run saved holds the whole answer.
    std::string saved;
    const std::string conversations = home.path() + "/.ostrane/products/tarnwick/conversations";
    if (fs::is_directory(conversations))
      for (const auto& e : fs::directory_iterator(conversations)) saved += testsupport::read_file(e.path());
    EXPECT_NE(saved.find(words.substr(0, words.size() - 1)), std::string::npos) << saved;
    EXPECT_EQ(s.requests().size(), 2u);
  });
}

// A raw server sends its answer in 50 parts with pauses between them while the signals hit the test's
// thread, which reads it to the end through the test support's raw connection: every part arrives.
TEST(TestSupportSignals, ARawConnectionReadsAnAnswerToItsEndWhileSignalsInterruptItsWaits) {
  std::string whole;
  for (int i = 0; i < 50; ++i) whole += "part " + std::to_string(i) + "\n";
  testsupport::RawServer server([&](const std::string&, int fd) {
    for (int i = 0; i < 50; ++i) {
      testsupport::RawServer::write_all(fd, "part " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Pelting pelting({pthread_self()});
  for (int round = 0; round < 3; ++round) {
    testsupport::RawConnection c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(c.read_to_end(), whole);
  }
  EXPECT_GT(pelting.sent(), 100);
}

}  // namespace test_support_signals
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
