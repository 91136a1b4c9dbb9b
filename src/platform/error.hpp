#pragma once
// The error base every failure of the program derives from. Each error has one text form, used wherever an
// error becomes text (messages, log fields, summaries); its JSON form is that text as a JSON string.

#include <boost/json/fwd.hpp>
#include <exception>
#include <string>

namespace platform {

class Error : public std::exception {
 public:
  // The error's text form.
  virtual std::string text() const = 0;
  const char* what() const noexcept override;
  // The text form as a JSON string.
  virtual boost::json::value to_json() const;

 private:
  mutable std::string what_;
};

// An error raised with a plain message: "Failure(" + message + ")".
class Failure : public Error {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return "Failure(" + message_ + ")"; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A named case of one of the program's own error types. Its text is the qualified case name
// "Quorbel/tarnwick/<package>.<Type>.<Case>" (or "Quorbel/trelmont/..." for the utility library); the payload
// an error carries beside its name never shows in the text.
class NamedError : public Error {
 public:
  NamedError(std::string package, std::string type, std::string kase, std::string root = "Quorbel/tarnwick")
      : root_(std::move(root)),
        package_(std::move(package)),
        type_(std::move(type)),
        case_(std::move(kase)) {}
  std::string text() const override { return root_ + "/" + package_ + "." + type_ + "." + case_; }
  const std::string& package() const { return package_; }
  const std::string& type() const { return type_; }
  const std::string& case_name() const { return case_; }

 private:
  std::string root_, package_, type_, case_;
};

// A named case of the utility library (trelmont).
class TrelmontError : public NamedError {
 public:
  TrelmontError(std::string package, std::string type, std::string kase)
      : NamedError(std::move(package), std::move(type), std::move(kase), "Quorbel/trelmont") {}
};

// An error of the platform itself whose text is its own message (time-outs, I/O failures, TLS, ...).
class PlatformError : public Error {
 public:
  explicit PlatformError(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The operating-system error of the asynchronous file and process operations: the failed operation and the
// C library's message; the errno stays available to callers.
class OsError : public Error {
 public:
  OsError(int code, std::string operation, std::string path = {});
  std::string text() const override;
  int code() const { return code_; }
  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }

 private:
  int code_;
  std::string operation_, path_;
};

// Raised by a time-out facility when its limit passes.
class TimeoutError : public PlatformError {
 public:
  // `message` names what timed out where a caller needs to tell phases apart ("connecting to ... timed out").
  explicit TimeoutError(std::string message = "Timeout") : PlatformError(std::move(message)) {}
};

// Raised where an operation sees its task cancelled (so clean-up code can tell a cancel from a failure).
class CancelledError : public PlatformError {
 public:
  CancelledError() : PlatformError("Cancelled") {}
};

// The text form of any exception: our own errors give text(), anything else what().
std::string error_text(const std::exception& e);
std::string error_text(std::exception_ptr e);

}  // namespace platform
