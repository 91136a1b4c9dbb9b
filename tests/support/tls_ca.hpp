#pragma once
// A throw-away certificate authority for TLS tests, made with the openssl command line in a directory the
// test owns. Point SSL_CERT_FILE at `ca_file()` (before the first TLS connection of the process) so the
// client trusts it.

#include <string>

namespace testsupport {

class TlsCa {
 public:
  // Creates the CA key and certificate in `dir` (which must exist); `name` names the files and the subject.
  TlsCa(std::string dir, std::string name = "test-ca");
  const std::string& ca_file() const { return ca_file_; }

  struct Issued {
    std::string cert_file;
    std::string key_file;
  };
  // A server certificate for `common_name` with `subject_alt_names` ("DNS:localhost,IP:127.0.0.1").
  Issued issue(const std::string& common_name, const std::string& subject_alt_names) const;

 private:
  std::string dir_, name_, ca_file_, ca_key_;
};

// An `openssl s_server -www` on 127.0.0.1 with the given certificate, stopped on destruction. It answers
// each HTTPS request with an HTTP/1.0 200 status page.
class TlsStatusServer {
 public:
  TlsStatusServer(const TlsCa::Issued& cert);
  ~TlsStatusServer();
  TlsStatusServer(const TlsStatusServer&) = delete;
  TlsStatusServer& operator=(const TlsStatusServer&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
