/*
 * Creates a certificate authority and server certificates by running openssl, and serves one of
 * them with openssl's own server. The TlsCa constructor writes the CA's key and certificate,
 * issue() signs with those files, and TlsStatusServer is given the resulting paths. What passes
 * between these steps is files on disk, so the folder must last as long as they are in use.
 */
#include "support/tls_ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/interrupted.hpp"
#include "support/pace.hpp"
#include "support/raw_socket.hpp"

extern char** environ;

namespace testsupport {

// The command goes to a shell with its parts unquoted, so folders and names must hold no spaces or
// shell characters. openssl's output is discarded; the exception carries only the command.
static void run(const std::string& command) {
  std::string full = "env -u CI " + command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// -nodes leaves the private key unencrypted, so openssl asks for no pass phrase.
static const char* kKeyArgs = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

TlsCa::TlsCa(std::string dir, std::string name)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      ca_file_(dir_ + "/" + name_ + ".pem"),
      ca_key_(dir_ + "/" + name_ + ".key") {
  run("openssl req -x509 " + std::string(kKeyArgs) + " -keyout " + ca_key_ + " -out " + ca_file_ +
      " -days 2 -subj /CN=" + name_ +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

TlsCa::Issued TlsCa::issue(const std::string& common_name, const std::string& subject_alt_names) const {
  // The common name is part of the file names: "localhost" from "test-ca" gives
  // test-ca-localhost.pem and .key. Issuing the same name again overwrites them.
  std::string base = dir_ + "/" + name_ + "-" + common_name;
  Issued out{base + ".pem", base + ".key"};
  {
    // The inner block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(base + ".ext");
    ext << "subjectAltName=" << subject_alt_names
        << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl req " + std::string(kKeyArgs) + " -keyout " + out.key_file + " -out " + base +
      ".csr -subj /CN=" + common_name);
  // The extensions come from the -extfile, not from the signing request, which carries only the
  // key and the subject.
  run("openssl x509 -req -in " + base + ".csr -CA " + ca_file_ + " -CAkey " + ca_key_ +
      " -CAcreateserial -out " + out.cert_file + " -days 2 -extfile " + base + ".ext");
  return out;
}

static bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = connect_interruptible(fd, addr);
  ::close(fd);
  return ok;
}

TlsStatusServer::TlsStatusServer(const TlsCa::Issued& cert) {
  port_ = free_port();
  std::string accept = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::string> args = {"openssl", "s_server", "-quiet",       "-www", "-accept",
                                   accept,    "-cert",    cert.cert_file, "-key", cert.key_file};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
  // null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server neither reads the test's standard input nor mixes its output with the test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) throw std::runtime_error("cannot start openssl s_server");
  pid_ = pid;
  // The spawn returns before the server listens, and a request sent at once could be refused, so
  // the port is probed with plain TCP connections.
  wait_until([this] { return can_connect(port_); }, kLoadedMachineBoundMs, 20);
}

TlsStatusServer::~TlsStatusServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The ended server is waited for, so that it does not stay a zombie of the test process.
    wait_child(pid_);
  }
}

}  // namespace testsupport
