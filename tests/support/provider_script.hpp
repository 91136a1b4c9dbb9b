#pragma once
// A scripted stand-in for the HTTP connection of the model transports: each call is recorded and answered
// with the next scripted reply (status and body bytes, read whole or line by line as a stream would arrive).
// A reply marked silent never answers, for time-out tests. Also holds a temporary HOME for the test.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "internal/openai/http.hpp"

namespace support {

struct ScriptedReply {
  int status = 200;
  std::string body;
  bool silent = false;
};

class ProviderScript {
 public:
  void push(int status, std::string body) { replies_.push_back({status, std::move(body), false}); }
  void push_silent() { replies_.push_back({0, {}, true}); }
  // Repeats the last scripted reply once the script has run out.
  internal::openai::Connector connector();
  const std::vector<internal::openai::HttpCall>& calls() const { return *calls_; }
  std::string header(std::size_t call, std::string_view name) const;

 private:
  std::deque<ScriptedReply> replies_;
  std::shared_ptr<std::vector<internal::openai::HttpCall>> calls_ =
      std::make_shared<std::vector<internal::openai::HttpCall>>();
  ScriptedReply last_;
};

// Sets HOME to a fresh temporary directory for its lifetime and restores it afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return path_; }

 private:
  std::string path_, old_;
  bool had_old_ = false;
};

// Chat Completions SSE body from chunk JSON texts, ended by "data: [DONE]".
std::string sse_chunks(const std::vector<std::string>& chunks);
// A server-sent event stream of "event: <type>" and "data: <json>" pairs.
std::string sse_events(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace support
