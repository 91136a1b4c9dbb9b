/*
 * Makes throwaway system accounts and groups with the account tools and runs programs under them
 * through setpriv. Accounts records the names it asked for, and its destructor walks those records
 * to delete them. A test first checks accounts_unavailable, then makes accounts, then hands a
 * returned name to run_as, which puts the words of as_user before the tarnwick command line.
 */
#include "support/accounts.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>

#include "support/system_tools.hpp"

namespace testsupport {

namespace {

// A name no other account of this process took: accounts of two tests that run at once in one process
// (or one test's two Accounts) never meet.
std::string next_name() {
  // Atomic, so concurrent callers get different numbers: in process 4242 the names run twac4242x0,
  // twac4242x1 and so on.
  static std::atomic<int> count{0};
  return "twac" + std::to_string(::getpid()) + "x" + std::to_string(count++);
}

}  // namespace

std::string accounts_unavailable(const std::vector<std::string>& more) {
  if (::geteuid() != 0) return "making accounts and running as them needs root";
  std::vector<std::string> tools = {"useradd", "userdel", "groupadd", "groupdel", "setpriv"};
  tools.insert(tools.end(), more.begin(), more.end());
  return missing_tools(tools);
}

Accounts::~Accounts() {
  // Users go before groups, because groupdel refuses a group that is still the primary group of an
  // account.
  for (auto it = users_.rbegin(); it != users_.rend(); ++it) (void)run_tool({"userdel", *it});
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) (void)run_tool({"groupdel", *it});
}

std::string Accounts::user(const std::vector<std::string>& options, bool own_group) {
  const std::string name = next_name();
  std::vector<std::string> argv = {"useradd", "-M", own_group ? "-U" : "-N"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(name);
  auto r = run_tool(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  users_.push_back(name);
  if (own_group) groups_.push_back(name);  // userdel removes it too, unless it failed
  return name;
}

std::string Accounts::group() {
  const std::string name = next_name();
  auto r = run_tool({"groupadd", name});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  groups_.push_back(name);
  return name;
}

uid_t uid_of(const std::string& name) {
  const passwd* p = ::getpwnam(name.c_str());
  return p != nullptr ? p->pw_uid : static_cast<uid_t>(-1);
}

gid_t gid_of(const std::string& name) {
  const group* g = ::getgrnam(name.c_str());
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// The account name serves as the group name too, so the account needs a group of the same name, as
// Accounts::user makes with own_group.
std::vector<std::string> as_user(const std::string& user) {
  return {system_tool("setpriv"), "--reuid=" + user, "--regid=" + user, "--init-groups", "--"};
}

RunResult run_tool(std::vector<std::string> argv, const RunOptions& options) {
  // When the lookup finds nothing, the bare name stays and run is given that.
  if (const std::string found = system_tool(argv.front()); !found.empty()) argv.front() = found;
  return run(argv, options);
}

RunResult run_as(const std::string& user, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = as_user(user);
  argv.push_back(tarnwick_bin());
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

}  // namespace testsupport
