#pragma once
// Helpers for the tools' tests: calling a tool the way the agent does and reading its description.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "tool/tool.hpp"
#include "transport/message.hpp"

namespace tools::testing {

// Calls the tool's agent form with arguments given as JSON text.
template <class T>
tool::AgentResult call(const tool::Tool<T>& t, std::string_view args) {
  return platform::block_on(t.to_agent_tool().call(platform::json::parse(args)));
}

// Calls the tool itself with arguments given as JSON text: the compact JSON of its result, or the failure's
// message.
template <class T>
std::string result_or_message(const tool::Tool<T>& t, std::string_view args) {
  auto r = platform::block_on(t.call(platform::json::parse(args)));
  return r.ok() ? platform::json::write(r.value().to_json()) : r.message();
}

// The message of a failed call, or a marker with the success text so a mismatch shows what came back.
inline std::string failure_of(const tool::AgentResult& r) {
  return r.ok() ? "<success: " + r.value().text + ">" : r.failure().message;
}

// The success text of a call, or a marker with the failure message.
inline std::string text_of(const tool::AgentResult& r) {
  return r.ok() ? r.value().text : "<failure: " + r.failure().message + ">";
}

// The compact JSON of the tool's chat-completion function tool.
template <class T>
std::string openai_json(const tool::Tool<T>& t) {
  return platform::json::write(t.desc->to_openai().to_json());
}

// The peak resident memory of this process so far (VmHWM), in KiB; -1 when it cannot be read.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The number after "<key>: " in a child's output, or -1.
inline long reported(const std::string& output, const std::string& key) {
  std::size_t at = output.find(key + ": ");
  return at == std::string::npos ? -1 : std::stol(output.substr(at + key.size() + 2));
}

// Runs `argv` with the environment changed by `env` (a value sets, nullopt removes), standard output and
// error going to the file `output`, and waits for it: its exit status, or -1 when it could not be started.
// A child measures its own memory (peak_rss_kib): the usage wait4 reports would include what the spawning
// process held when the child started.
inline int run_child(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const std::string& output) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(std::move(var));
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  std::vector<char*> argp, envp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tools::testing
