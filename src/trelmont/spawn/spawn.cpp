#include "trelmont/spawn/spawn.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstdio>

#include "platform/process/process.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/spawn/child.hpp"

namespace trelmont::spawn {

namespace {

// A double-quoted string with \" \\ \b \t \n \r and \u{hh} for the other characters below U+0020.
void write_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%02x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool only_blank(const std::string& text) { return text.find_first_not_of(" \t\n\r") == std::string::npos; }

}  // namespace

void CompletedProcess::check() const {
  if (status != 0) throw Failed(*this);
}

boost::json::value CompletedProcess::to_json() const {
  boost::json::object o;
  o["exec"] = exec;
  boost::json::array a;
  for (const auto& arg : args) a.emplace_back(arg);
  o["args"] = std::move(a);
  o["status"] = status;
  o["stdout"] = stdout;
  o["stderr"] = stderr;
  o["elapsed"] = elapsed;
  if (timeout) o["timeout"] = *timeout;
  return o;
}

std::string Failed::output() const {
  std::string out = "Process ";
  write_quoted(out, result_.exec);
  for (const auto& arg : result_.args) {
    out += ' ';
    write_quoted(out, arg);
  }
  out += " failed with status " + std::to_string(result_.status) + ".\n";
  if (!only_blank(result_.stdout)) out += "Standard Output:\n" + result_.stdout + "\n";
  if (!only_blank(result_.stderr)) out += "Standard Error:\n" + result_.stderr + "\n";
  return out;
}

boost::json::value Failed::to_json() const {
  boost::json::array a;
  a.emplace_back("Failed");
  a.push_back(result_.to_json());
  return a;
}

platform::Task<CompletedProcess> spawn(std::string exec, std::vector<std::string> args, Options options) {
  return run_to_completion<CompletedProcess, TimedOut>(std::move(exec), std::move(args), std::move(options));
}

void kill(std::int32_t pid, std::int32_t signal) {
  // kill(2) reads 0 and negative ids as process groups (-1: every process this program may signal), so an id
  // taken from a stale or damaged record could stop far more than one process. Only a process's own id is
  // signalled; any other is "no such process".
  if (pid <= 0) throw errno_::Errno(ESRCH);
  if (int rc = platform::process::send_signal(pid, signal); rc != 0) throw errno_::Errno(rc);
}

}  // namespace trelmont::spawn
