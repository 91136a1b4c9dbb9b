// The Feishu/Lark long connection (frames, chunked events, the endpoint and the managed client), monitor
// sockets, and the channel's lifecycle and extension operations.

#include <boost/json.hpp>
#include <chrono>

#include "channels/feishu/channel.hpp"
#include "channels/feishu/frame.hpp"
#include "channels/intake/log.hpp"
#include "platform/digest.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"

namespace channels::feishu {

namespace json = boost::json;
using channel::ChannelError;
using channel::ExtensionResponse;

namespace {

// The UTF-8 check comes first, so bytes that are no text never reach the JSON parser; both
// failures look the same to the caller.
std::optional<json::value> parse_json(std::string_view text) {
  if (!platform::utf::is_valid(text)) return std::nullopt;
  return platform::json::parse_or_none(text);
}

// Context, logger and the info function may each be absent; the text is then dropped.
void info(const FeishuChannelState& s, const std::string& text) {
  if (s.extension_context && s.extension_context->logger && s.extension_context->logger->info)
    s.extension_context->logger->info(text);
}

// Heartbeat times come from the steady clock, so setting the system time cannot make a link look
// silent. The values mean something just as differences from each other, and must not be mixed
// with those of state_->clock, which dates the chunk states.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- frame handling ----

std::string platform_chunk_key(const std::string& account_id, const std::string& message_id) {
  // Account "a" and message "om_1" give "a:om_1". The account comes first so that its entries can
  // be found by the prefix "a:", which merge_platform_event_chunks and drop_account_chunks both
  // rely on.
  return account_id + ":" + message_id;
}

// Reduces the status to two codes. Status 200 with the body "hi" gives code 200 and data "aGk=",
// status 204 without a body gives code 200 alone, and status 404 gives code 500 without its body.
std::string ack_response_payload(const ExtensionResponse& response) {
  json::object o;
  bool ok = response.status >= 200 && response.status <= 299;
  o["code"] = ok ? 200 : 500;
  if (ok && !response.body.empty()) o["data"] = platform::digest::base64_encode(response.body);
  return platform::json::write(o);
}

// Starts from a copy so that the ids, service, method and original headers go back unchanged with
// the answer; just a header is added and the payload replaced.
FeishuWebSocketFrame ack_event_frame(const FeishuWebSocketFrame& frame, const ExtensionResponse& response) {
  FeishuWebSocketFrame ack = frame;
  ack.headers.push_back({"biz_rt", "0"});
  ack.payload = ack_response_payload(response);
  return ack;
}

void FeishuChannel::drop_account_chunks(const std::string& account_id) const {
  std::string prefix = account_id + ":";
  // The keys are collected first because erasing inside the loop would change the map being
  // walked.
  std::vector<std::string> keys;
  for (const auto& [key, chunks] : state_->websocket_chunks)
    if (key.starts_with(prefix)) keys.push_back(key);
  for (const auto& key : keys) state_->websocket_chunks.erase(key);
}

// Gives the parsed event once it is complete, and nothing while chunks are missing or when the
// text is not valid JSON. The pieces wait in the shared state under account and message id, so
// chunks of several events may arrive interleaved.
std::optional<json::value> FeishuChannel::merge_platform_event_chunks(
    const std::string& account_id, const FeishuWebSocketFrame& frame) const {
  std::optional<std::string> message_id = feishu_ws_header(frame, "message_id");
  if (!message_id || platform::utf::is_blank(*message_id)) return std::nullopt;
  // A frame without a usable sum counts as a complete event: the default 1 leads straight to
  // parsing its payload, and no state is kept. A missing seq is taken as the first chunk, 0.
  std::int32_t sum = parse_feishu_ws_header_int(frame, "sum").value_or(1);
  std::int32_t seq = parse_feishu_ws_header_int(frame, "seq").value_or(0);
  std::string chunk = frame.payload.value_or("");
  if (sum <= 1) return parse_json(chunk);

  std::int64_t now = state_->clock->now();
  std::string key = platform_chunk_key(account_id, *message_id);
  // Incomplete events are bounded: too old ones are dropped, and an account holds at most 64 at once.
  std::string prefix = account_id + ":";
  // Stale keys are noted here and erased after the loop. The event at hand is left out of both the
  // age check and the count, so its own arrival does not drop it.
  std::vector<std::string> stale;
  std::size_t held = 0;
  for (const auto& [k, state] : state_->websocket_chunks) {
    if (!k.starts_with(prefix) || k == key) continue;
    if (now - state.started_ms > kChunkStateMaxAgeMs)
      stale.push_back(k);
    else
      ++held;
  }
  for (const auto& k : stale) {
    state_->websocket_chunks.erase(k);
    log_warn("Dropped an incomplete Feishu event of account " + account_id + " after 5 minutes");
  }
  // Looked up after the stale entries are gone, so that the pointer is not taken before those
  // erasures.
  FeishuWebSocketChunkState* state = state_->websocket_chunks.find(key);
  if (!state) {
    // Checked just when a new event begins: further chunks of an event already in progress evict
    // nothing. One entry is given up to make room for the new one.
    if (held >= kMaxChunkStatesPerAccount) {
      for (const auto& [k, s] : state_->websocket_chunks)
        if (k.starts_with(prefix)) {
          // A copy, because k refers into the entry that is about to be erased. The loop has to
          // end right after the erasure for the same reason.
          std::string oldest = k;
          state_->websocket_chunks.erase(oldest);
          log_warn("Dropped an incomplete Feishu event of account " + account_id + ": too many in progress");
          break;
        }
    }
    // The age counts from the first chunk. Later chunks do not renew started_ms, so a slow trickle
    // cannot keep an event going forever.
    state = &state_->websocket_chunks.put(key, FeishuWebSocketChunkState{{}, now});
  }
  // Stored by index, so a chunk delivered twice replaces itself and does not raise the count.
  state->parts[seq] = std::move(chunk);
  // With sum 3 and the chunks arriving as 2, 0, 1, the first two calls end here and the third
  // joins them as 0, 1, 2. The loop checks every index because the right number of parts does not
  // prove that they are the right ones.
  if (state->parts.size() != static_cast<std::size_t>(sum)) return std::nullopt;
  std::string joined;
  for (std::int32_t i = 0; i < sum; ++i) {
    auto it = state->parts.find(i);
    if (it == state->parts.end()) return std::nullopt;
    joined += it->second;
  }
  // The state goes before parsing, so an event with bad JSON leaves nothing behind. Parsing waits
  // for the joined text because a chunk border may fall inside a multi-byte character, which would
  // fail the UTF-8 check on its own.
  state_->websocket_chunks.erase(key);
  return parse_json(joined);
}

// Handles one binary message of the long connection: a pong may adjust the heartbeat, a ping is
// answered, and an event is merged, dispatched and acknowledged. Everything else is dropped
// without an answer. The arguments are taken by value because the coroutine outlives the call that
// starts it.
platform::Task<void> FeishuChannel::handle_platform_websocket_frame(std::string account_id,
                                                                    channel::WebSocketConnection connection,
                                                                    std::string bytes) const {
  // Any frame shows the link is alive.
  std::shared_ptr<FeishuHeartbeat> beat;
  // The shared pointer is copied so that the heartbeat survives the wait further down, even when
  // stop() or the end of the link removes the map entry meanwhile.
  if (auto* found = state_->heartbeats.find(account_id)) {
    beat = *found;
    beat->last_frame_ms = steady_ms();
  }
  FrameOrError decoded = decode_feishu_websocket_frame(bytes);
  auto* frame = std::get_if<FeishuWebSocketFrame>(&decoded);
  if (!frame) co_return;
  std::optional<std::string> type = feishu_ws_header(*frame, "type");
  // The interval changes just when the payload holds a usable one: {"PingInterval":120} sets
  // 120000 ms, and anything else leaves the current value.
  if (frame->method == 0 && type == "pong") {
    // The answer to our ping may carry a new ClientConfig.
    if (beat && frame->payload)
      if (auto config = parse_json(*frame->payload))
        if (auto interval = parse_feishu_ping_interval_ms(*config)) beat->interval_ms = *interval;
    co_return;
  }
  if (frame->method == 0 && type == "ping") {
    // Copied from the ping so that its ids, service and payload go back with the answer, while the
    // headers are replaced by the type alone.
    FeishuWebSocketFrame pong = *frame;
    pong.method = 0;
    pong.headers = {{"type", "pong"}};
    // The frame codec is binary: its frames go out as binary messages, also when the bytes happen to be
    // valid UTF-8.
    connection.send_binary(encode_feishu_websocket_frame(pong));
    co_return;
  }
  if (frame->method != 1 || type != "event") co_return;
  // Nothing comes back until the last chunk is in, so the acknowledgement below is sent once per
  // event and is built from the frame that completed it.
  std::optional<json::value> event = merge_platform_event_chunks(account_id, *frame);
  if (!event) co_return;
  ExtensionResponse response = co_await dispatch_feishu_event_frame(std::move(*event));
  // Frames are read one at a time: the time spent on this event is no silence of the platform's.
  if (beat) beat->last_frame_ms = steady_ms();
  if (response.status < 200 || response.status > 299)
    log_warn("Feishu event on the long connection of account " + account_id + " refused (" +
             std::to_string(response.status) +
             "): " + (platform::utf::is_valid(response.body) ? response.body : std::string("<binary>")));
  // Sent for refused events as well; ack_response_payload then reports code 500. The frame pointer
  // is still good after the wait because the decoded frame lives in this coroutine.
  connection.send_binary(encode_feishu_websocket_frame(ack_event_frame(*frame, response)));
}

// ---- endpoint and managed client ----

std::string feishu_runtime_client_id(const std::string& account_id) { return "feishu:" + account_id; }

// This endpoint takes the names AppID and AppSecret, unlike the tenant token request with its
// app_id and app_secret.
json::value websocket_endpoint_request_payload(const std::string& app_id, const std::string& app_secret) {
  return json::object{{"AppID", app_id}, {"AppSecret", app_secret}};
}

// Data that is no object, and a URL that is missing, blank or no string, all give nothing, which
// resolve_websocket_endpoint reports as a missing data.URL.
std::optional<std::string> parse_feishu_websocket_endpoint_data(const json::value& data) {
  const auto* o = data.if_object();
  const auto* url = o ? o->if_contains("URL") : nullptr;
  if (url && url->is_string() && !platform::utf::is_blank(url->get_string()))
    return std::string(url->get_string());
  return std::nullopt;
}

// Converts whole seconds from 1 to 86400, one day, into milliseconds: 120 gives 120000. A missing,
// fractional, zero, negative or larger value gives nothing, so the caller keeps the interval it
// has.
std::optional<std::int64_t> parse_feishu_ping_interval_ms(const json::value& client_config) {
  constexpr std::int64_t kLongestSeconds = 24LL * 60 * 60;
  const auto* o = client_config.if_object();
  const auto* seconds = o ? o->if_contains("PingInterval") : nullptr;
  if (!seconds) return std::nullopt;
  std::int64_t value = 0;
  // Boost.JSON holds integers as signed or unsigned. The unsigned value is compared before the
  // cast, so a huge one cannot turn negative.
  if (seconds->is_int64())
    value = seconds->get_int64();
  else if (seconds->is_uint64() && seconds->get_uint64() <= static_cast<std::uint64_t>(kLongestSeconds))
    value = static_cast<std::int64_t>(seconds->get_uint64());
  else
    return std::nullopt;
  if (value < 1 || value > kLongestSeconds) return std::nullopt;
  return value * 1000;
}

std::int32_t feishu_service_id(std::string_view url) {
  std::size_t query = url.find('?');
  if (query == std::string_view::npos) return 0;
  std::string_view rest = url.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // The extra 1 removes the separator. The last pair has none, and remove_prefix must not go
    // past the end, hence the minimum.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (!pair.starts_with("service_id=")) continue;
    try {
      // 11 is the length of "service_id=".
      return platform::parse_int32(pair.substr(11));
    } catch (const platform::IntParseError&) {
      return 0;
    }
  }
  return 0;
}

// The ids stay 0 and no payload is set; the service id taken from the URL is what ties the ping to
// the connection.
FeishuWebSocketFrame feishu_ping_frame(std::int32_t service_id) {
  FeishuWebSocketFrame ping;
  ping.service = service_id;
  ping.method = 0;
  ping.headers = {{"type", "ping"}};
  return ping;
}

// Packs what a connector needs into JSON metadata. Headers and bot_name are present as null when
// not configured, so the set of keys is the same for each account.
channel::WebSocketDialRequest feishu_websocket_dial_request(const std::string& account_id,
                                                            const std::string& url,
                                                            const FeishuAccountConfig& config) {
  json::object metadata;
  metadata["account_id"] = account_id;
  metadata["app_id"] = config.app_id;
  metadata["domain"] = config.domain;
  metadata["url"] = url;
  if (config.websocket_headers) {
    json::object headers;
    // A header name listed twice keeps its last value, because the JSON object holds one entry per
    // name.
    for (const auto& [name, value] : *config.websocket_headers) headers[name] = value;
    metadata["headers"] = std::move(headers);
  } else {
    metadata["headers"] = nullptr;
  }
  metadata["bot_name"] = config.bot_name ? json::value(*config.bot_name) : json::value(nullptr);
  return channel::WebSocketDialRequest{feishu_runtime_client_id(account_id), "feishu", std::move(metadata)};
}

// Asks the platform for the address of the long connection. Transport failures, a status outside
// 200 to 299, unreadable JSON, a code other than 0 and a missing URL each end as a
// connection_failed error with their own text.
platform::Task<channel::Result<FeishuEndpoint>> resolve_websocket_endpoint(std::string app_id,
                                                                           std::string app_secret,
                                                                           std::string domain) {
  std::string url = feishu_base_url(domain) + "/callback/ws/endpoint";
  auto [status, body, failure] = co_await post_json(
      std::move(url), websocket_endpoint_request_payload(app_id, app_secret), {{"locale", "zh"}});
  if (failure)
    co_return ChannelError::connection_failed("Failed to fetch Feishu websocket endpoint: " + *failure);
  platform::utf::decode_strict(body);
  if (status < 200 || status > 299)
    co_return ChannelError::connection_failed("Feishu websocket endpoint API error " +
                                              std::to_string(status) + ": " + body);
  std::optional<json::value> parsed = parse_json(body);
  if (!parsed)
    co_return ChannelError::connection_failed("Invalid Feishu websocket endpoint response: " + body);
  const auto* o = parsed->if_object();
  const auto* code = o ? o->if_contains("code") : nullptr;
  const auto* msg = o ? o->if_contains("msg") : nullptr;
  // Both code and msg are required, so a reply without msg is refused even when its code is 0.
  if (!code || !platform::json::is_number(*code) || !msg || !msg->is_string())
    co_return ChannelError::connection_failed("Failed to decode Feishu websocket endpoint response: " + body);
  if (platform::json::as_int64(*code) != 0)
    co_return ChannelError::connection_failed("Feishu websocket endpoint lookup failed: " +
                                              std::string(msg->get_string()));
  const auto* data = o->if_contains("data");
  std::optional<std::string> endpoint = data ? parse_feishu_websocket_endpoint_data(*data) : std::nullopt;
  if (!endpoint)
    co_return ChannelError::connection_failed("Feishu websocket endpoint response is missing data.URL");
  // data is not null here, since an endpoint was found in it. ClientConfig is optional: without a
  // usable PingInterval the heartbeat keeps its default.
  const auto* client_config = data->is_object() ? data->get_object().if_contains("ClientConfig") : nullptr;
  co_return FeishuEndpoint{std::move(*endpoint),
                           client_config ? parse_feishu_ping_interval_ms(*client_config) : std::nullopt};
}

namespace {

// Pings at the heartbeat's interval until the link ends; when no frame came in for kFeishuSilentIntervals
// intervals, cancels the group, which ends the link (the runtime then dials again).
// The two tasks below take their group by reference: it awaits them before it goes.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> ping_until_silent(channel::WebSocketConnection connection,
                                       std::shared_ptr<FeishuHeartbeat> beat,
                                       std::weak_ptr<FeishuChannelState> weak, std::string account_id,
                                       platform::TaskGroup& group) {
  // Counting starts at the connection, so the first ping goes out one interval later and not at
  // once.
  std::int64_t last_ping = steady_ms();
  for (;;) {
    // Both deadlines are computed anew on each pass because incoming frames move last_frame_ms and
    // a pong may change interval_ms. A change made during a sleep takes effect when that sleep
    // ends.
    const std::int64_t now = steady_ms();
    const std::int64_t silent_at = beat->last_frame_ms + kFeishuSilentIntervals * beat->interval_ms;
    // Checked before the ping, so a link already given up gets no further one.
    if (now >= silent_at) {
      if (auto state = weak.lock())
        FeishuChannel(state).log_warn("Feishu websocket of account " + account_id + " sent nothing for " +
                                      std::to_string(now - beat->last_frame_ms) + " ms: reconnecting");
      group.cancel();
      co_return;
    }
    const std::int64_t ping_at = last_ping + beat->interval_ms;
    if (now >= ping_at) {
      connection.send_binary(encode_feishu_websocket_frame(feishu_ping_frame(beat->service_id)));
      last_ping = now;
      continue;
    }
    // Sleeps until the nearer deadline. Neither has passed at this point, so the difference is
    // above zero.
    co_await platform::sleep_ms(std::min(ping_at, silent_at) - now);
  }
}

platform::Task<void> wait_then_end(std::function<platform::Task<void>()> wait, platform::TaskGroup& group) {
  co_await wait();
  group.cancel();  // the link ended: so does its heartbeat
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

platform::Task<void> keep_alive(std::function<platform::Task<void>()> wait,
                                channel::WebSocketConnection connection,
                                std::shared_ptr<FeishuHeartbeat> beat, std::weak_ptr<FeishuChannelState> weak,
                                std::string account_id) {
  // Whichever task finishes first cancels the group: the end of the link stops the pings, and
  // silence stops the wait for the link.
  platform::TaskGroup group;
  group.spawn(wait_then_end(std::move(wait), group));
  group.spawn(ping_until_silent(std::move(connection), beat, weak, account_id, group));
  co_await group.wait();
  // By now a new connection of the same account may have stored its own heartbeat. The entry is
  // erased just when it is still this one, otherwise the new link would lose its heartbeat.
  if (auto state = weak.lock())
    if (auto* current = state->heartbeats.find(account_id); current && *current == beat)
      state->heartbeats.erase(account_id);
}

// The connect operation of the managed client: a fresh endpoint on every attempt, then the gateway's dialler.
platform::Task<channel::DialResult> connect_account(FeishuChannel channel, std::string account_id,
                                                    FeishuAccountConfig config) {
  // This reference stays good across the waits because the channel parameter, held by value in the
  // coroutine, keeps the state alive.
  const FeishuChannelState& s = channel.state();
  info(s, "Resolving Feishu websocket endpoint for account " + account_id);
  std::string url;
  auto beat = std::make_shared<FeishuHeartbeat>();
  // A configured URL skips the endpoint request, so the ping interval then starts from the default
  // in FeishuHeartbeat.
  if (config.websocket_url && !platform::utf::is_blank(*config.websocket_url)) {
    url = *config.websocket_url;
  } else {
    auto endpoint = co_await resolve_websocket_endpoint(config.app_id, config.app_secret, config.domain);
    if (!endpoint.ok()) {
      std::string text = "Feishu websocket account " + account_id +
                         " failed to resolve websocket endpoint: " + endpoint.error().debug();
      channel.log_warn(text);
      co_return channel::DialResult(text);
    }
    url = endpoint.value().url;
    if (endpoint.value().ping_interval_ms) beat->interval_ms = *endpoint.value().ping_interval_ms;
  }
  // Taken from the URL in both cases; a URL without a service_id gives 0.
  beat->service_id = feishu_service_id(url);
  info(s, "Registering Feishu websocket client for account " + account_id);
  // Checked here and not at the start, because the context may have been reset while the endpoint
  // was being resolved. The connector is copied next, so that a reset during the dial does not
  // pull it away.
  if (!s.extension_context || !s.extension_context->connector)
    co_return channel::DialResult(std::string("no websocket connector is available"));
  channel::WebSocketClientConnector connector = *s.extension_context->connector;
  channel::DialResult dialled =
      co_await connector.connect(feishu_websocket_dial_request(account_id, url, config));
  if (auto* managed = std::get_if<channel::WebSocketManagedConnection>(&dialled)) {
    // Set before the heartbeat is shared: silence is measured from this moment, and the time spent
    // dialling does not count.
    beat->last_frame_ms = steady_ms();
    channel.state().heartbeats.put(account_id, beat);
    // The connection is waited for together with its heartbeat, which ends it when the link falls silent.
    managed->wait_until_closed_fn = [wait = std::move(managed->wait_until_closed_fn),
                                     connection = managed->connection, beat,
                                     weak = std::weak_ptr(channel.shared_state()), account_id] {
      // keep_alive gets a copy of wait, so the lambda itself is left unchanged. It holds the state
      // weakly, so a waiting link does not keep the channel alive.
      return keep_alive(wait, connection, beat, weak, account_id);
    };
  }
  co_return dialled;
}

platform::Task<channel::DialResult> channel_gone() {
  co_return channel::DialResult(std::string("the Feishu channel is gone"));
}

}  // namespace

// Hands the account to the runtime, which dials and redials it; this call does not wait for a
// connection. Without a context or runtime it does nothing, and without a connector it logs a
// warning.
void FeishuChannel::ensure_websocket_runtime_client(const std::string& account_id,
                                                    const FeishuAccountConfig& config) const {
  const auto& context = state_->extension_context;
  if (!context || !context->runtime) return;
  if (!context->connector) {
    log_warn("Feishu websocket account " + account_id +
             " is enabled but no websocket connector is available");
    return;
  }
  channel::WebSocketClientRegistration registration;
  registration.spec = channel::WebSocketClientSpec::create(
      feishu_runtime_client_id(account_id), "Feishu[" + account_id + "]", kFeishuReconnectDelayMs);
  // The registration lives in the runtime, which the channel's own context refers to: it holds the channel
  // weakly, so the two do not keep each other alive.
  std::weak_ptr<FeishuChannelState> weak = state_;
  // The account's config is captured by value: later attempts use the settings given at this
  // start, until another start registers the client again under the same id.
  registration.connect = [weak, account_id, config] {
    // lock() gives a strong reference that passes into the coroutine, so the state lasts for the
    // whole attempt once it has begun.
    if (auto state = weak.lock()) return connect_account(FeishuChannel(state), account_id, config);
    return channel_gone();
  };
  registration.on_connected = [weak, account_id](const channel::WebSocketConnection& connection) {
    auto state = weak.lock();
    if (!state) return;
    FeishuChannel self(state);
    info(self.state(), "Feishu websocket connected for account " + account_id + " as " + connection.id);
    self.bind_platform_websocket(account_id, connection);
  };
  registration.logger = context->logger;
  context->runtime->upsert(std::move(registration));
}

// The id must be built by the same function as at registration, or the runtime would not find the
// client to remove.
void FeishuChannel::stop_websocket_runtime_client(const std::string& account_id) const {
  const auto& context = state_->extension_context;
  if (context && context->runtime) context->runtime->remove(feishu_runtime_client_id(account_id));
}

void FeishuChannel::bind_platform_websocket(const std::string& account_id,
                                            const channel::WebSocketConnection& connection) const {
  // The handlers keep a copy of the channel, and with it the shared state, for as long as the
  // connection holds them.
  FeishuChannel self = *this;
  connection.on_message([self, account_id, handle = connection](std::string bytes) {
    return self.handle_platform_websocket_frame(account_id, handle, std::move(bytes));
  });
  // Half-received events are dropped with the link, so chunks from before and after a reconnect
  // are not joined.
  connection.on_close([self, account_id] {
    self.log_warn("Feishu websocket closed for account " + account_id);
    self.drop_account_chunks(account_id);
  });
}

// ---- monitor sockets ----

std::vector<std::string> FeishuChannel::websocket_monitor_accounts() const {
  // Lists accounts by their settings, not by whether they run, so a stopped account still appears
  // with running set to false.
  std::vector<std::string> out;
  for (const auto& [id, config] : state_->accounts)
    if (config.connection_mode == "websocket" && config.enabled) out.push_back(id);
  return out;
}

bool FeishuChannel::supports_websocket() const { return !websocket_monitor_accounts().empty(); }

// An unknown account is reported as webhook and not running instead of as an error.
json::value FeishuChannel::websocket_account_status_json(const std::string& account_id) const {
  const FeishuAccountConfig* config = state_->accounts.find(account_id);
  return json::object{{"account_id", account_id},
                      {"connection_mode", config ? config->connection_mode : "webhook"},
                      {"running", is_running(account_id)}};
}

namespace {
json::array monitor_statuses(const FeishuChannel& channel) {
  json::array out;
  for (const auto& id : channel.websocket_monitor_accounts())
    out.push_back(channel.websocket_account_status_json(id));
  return out;
}
}  // namespace

// Registers the connection first, since the reply helpers find it by id in monitor_connections,
// and then greets it with the current account states.
void FeishuChannel::handle_websocket(const channel::WebSocketConnection& connection) const {
  FeishuChannel self = *this;
  std::string id = connection.id;
  state_->monitor_connections.put(id, connection);
  connection.on_message(
      [self, id](std::string bytes) { return self.handle_monitor_frame(id, std::move(bytes)); });
  connection.on_close([self, id] { self.remove_monitor_connection(id); });
  json::object ready{{"type", "feishu.monitor.ready"},
                     {"channel", "feishu"},
                     {"supports_websocket", supports_websocket()},
                     {"accounts", monitor_statuses(*this)}};
  connection.send(platform::json::write(ready));
}

// A connection that has gone meanwhile is no longer in the map, and its frame is quietly dropped.
// Dispatching an event can take long enough for that to happen.
void FeishuChannel::send_monitor_frame(const std::string& connection_id, const json::value& frame) const {
  if (const channel::WebSocketConnection* c = state_->monitor_connections.find(connection_id))
    c->send(platform::json::write(frame));
}

void FeishuChannel::send_monitor_error(const std::string& connection_id, const std::string& code,
                                       const std::string& message, int status) const {
  send_monitor_frame(
      connection_id,
      json::object{{"type", "feishu.monitor.error"},
                   {"error", json::object{{"code", code}, {"message", message}, {"status_code", status}}}});
}

void FeishuChannel::broadcast_monitor_status() const {
  if (state_->monitor_connections.empty()) return;
  // Written once and sent to all connections; the early return saves building it when nobody
  // listens.
  std::string frame = platform::json::write(json::object{
      {"type", "feishu.monitor.status"}, {"channel", "feishu"}, {"accounts", monitor_statuses(*this)}});
  for (const auto& [id, connection] : state_->monitor_connections) connection.send(frame);
}

void FeishuChannel::remove_monitor_connection(const std::string& connection_id) const {
  state_->monitor_connections.erase(connection_id);
  // A client that authenticated twice is listed twice, and std::erase removes all copies. A
  // leftover would let a later connection with the same id pass as authenticated.
  std::erase(state_->authenticated_monitors, connection_id);
}

// The order of the steps matters: a ping is answered without a token, auth is handled next, and
// just then comes the check that guards pushed events. A new frame type that needs a token belongs
// below that check.
platform::Task<void> FeishuChannel::handle_monitor_frame(std::string connection_id, std::string bytes) const {
  if (!platform::utf::is_valid(bytes)) {
    send_monitor_error(connection_id, "invalid_utf8", "Invalid UTF-8 monitor frame", 400);
    co_return;
  }
  std::optional<json::value> frame = parse_json(bytes);
  if (!frame) {
    send_monitor_error(connection_id, "invalid_json", "Invalid JSON monitor frame", 400);
    co_return;
  }
  const auto* o = frame->if_object();
  const auto* type = o ? o->if_contains("type") : nullptr;
  bool typed = type && type->is_string();
  if (typed && type->get_string() == "ping") {
    send_monitor_frame(connection_id, json::object{{"type", "pong"}, {"channel", "feishu"}});
    co_return;
  }
  // Pushed events are dispatched like platform events, so a monitor client first proves it may push them.
  if (typed && type->get_string() == "auth") {
    const auto* token = o->if_contains("token");
    // With no monitor_access_token configured every auth attempt is refused, so no client can push
    // events.
    bool ok = state_->monitor_access_token && token && token->is_string() &&
              platform::digest::equal_constant_time(token->get_string(), *state_->monitor_access_token);
    if (ok) {
      state_->authenticated_monitors.push_back(connection_id);
      send_monitor_frame(connection_id,
                         json::object{{"type", "feishu.monitor.authenticated"}, {"channel", "feishu"}});
    } else {
      send_monitor_error(connection_id, "unauthorized", "Monitor access token required", 401);
    }
    co_return;
  }
  if (std::find(state_->authenticated_monitors.begin(), state_->authenticated_monitors.end(),
                connection_id) == state_->authenticated_monitors.end()) {
    send_monitor_error(connection_id, "unauthorized", "Monitor access token required", 401);
    co_return;
  }
  // A copy, so that the inner event read through o still points into the untouched frame when it
  // is assigned. A frame that is no "feishu.event" wrapper, or lacks the event key, is dispatched
  // whole.
  json::value event = *frame;
  if (typed && type->get_string() == "feishu.event")
    if (const auto* inner = o->if_contains("event")) event = *inner;
  co_await handle_monitor_event_frame(connection_id, std::move(event));
}

platform::Task<void> FeishuChannel::handle_monitor_event_frame(std::string connection_id,
                                                               json::value event) const {
  ExtensionResponse response = co_await dispatch_feishu_event_frame(std::move(event));
  // The body becomes a JSON string, which must be valid UTF-8, so binary bodies are sent as empty
  // text.
  std::string body = platform::utf::is_valid(response.body) ? response.body : std::string();
  if (response.status >= 200 && response.status <= 299)
    send_monitor_frame(connection_id, json::object{{"type", "feishu.monitor.ack"},
                                                   {"status", "ok"},
                                                   {"status_code", response.status},
                                                   {"body", body}});
  else
    send_monitor_error(connection_id, "event_rejected", body, response.status);
}

// ---- lifecycle ----

channel::ChannelMeta FeishuChannel::meta() const {
  return channel::ChannelMeta{.id = "feishu",
                              .label = "Feishu",
                              .selection_label = "Feishu/Lark (飞书)",
                              .docs_path = "/channels/feishu",
                              .docs_label = "feishu",
                              .blurb = "飞书/Lark enterprise messaging.",
                              .order = 70,
                              .aliases = {"lark"}};
}

// Lists direct and channel chats and sets seven flags; whatever is not named here keeps the
// default of ChannelCapabilities.
channel::ChannelCapabilities FeishuChannel::capabilities() const {
  channel::ChannelCapabilities c;
  c.chat_types = {channel::ChatType::Direct, channel::ChatType::Channel};
  c.reactions = c.edit = c.reply = c.threads = c.media = c.native_commands = c.block_streaming = true;
  return c;
}

void FeishuChannel::configure(channel::ChannelConfig config) const {
  // The queued messages are dropped, and settled with them.
  for (auto& [key, queue] : state_->message_queues) settle_dropped(std::move(queue));
  // Caches, queues and half-received events belong to the old settings and go with them. The
  // clients and running flags are not touched here, so a running account stays marked as running.
  state_->accounts.clear();
  state_->user_name_cache.clear();
  state_->recent_event_ids.clear();
  state_->recent_message_ids.clear();
  state_->message_queues.clear();
  state_->processing_queues.clear();
  state_->cancelled_queues.clear();
  state_->reaction_indicators.clear();
  state_->websocket_chunks.clear();
  // The accounts are read before config is moved into the state below; the other order would read
  // a moved-from object.
  for (const auto& [id, value] : config.accounts) state_->accounts.put(id, get_feishu_config(value));
  state_->config = std::move(config);
}

// Refuses a faulty or disabled config before anything is stored. Success means the account is set
// up and marked as running, not that its long connection is already open.
platform::Task<channel::Result<void>> FeishuChannel::start(std::string account_id, json::value config) const {
  if (auto problem = feishu_config_problem(config))
    co_return ChannelError::not_configured("Invalid account config: " + *problem);
  FeishuAccountConfig account = get_feishu_config(config);
  if (!account.enabled) co_return ChannelError::not_configured("Channel is not enabled");
  // The started account is the one whose events are taken in: webhook and long-connection events find
  // their account, its app id and its verify token here.
  state_->accounts.put(account_id, account);
  state_->clients.put(account_id, FeishuClient(account));
  // Set before the broadcast at the end, so monitors see the account as running.
  state_->running.put(account_id, true);
  if (account.connection_mode == "websocket") {
    log_info("Starting Feishu websocket runtime for account " + account_id);
    ensure_websocket_runtime_client(account_id, account);
  }
  // What a gateway that ended left in the account's intake log is answered now that replies can be sent.
  if (!state_->intake_dir.empty() && state_->message_handler)
    state_->workers->spawn_ignoring_failure(take_over_logged(*this, account_id, state_->message_handler));
  broadcast_monitor_status();
  co_return channel::Result<void>();
}

// The account itself stays in accounts, so its settings remain visible in the monitor status.
// Stopping an account that is not running does no harm and still succeeds.
platform::Task<channel::Result<void>> FeishuChannel::stop(std::string account_id) const {
  // Removed first, so the runtime does not dial again while the rest is taken down.
  stop_websocket_runtime_client(account_id);
  state_->heartbeats.erase(account_id);
  state_->clients.erase(account_id);
  // Set to false rather than erased; is_running treats both alike.
  state_->running.put(account_id, false);
  drop_account_chunks(account_id);
  broadcast_monitor_status();
  co_return channel::Result<void>();
}

bool FeishuChannel::is_running(const std::string& account_id) const {
  const bool* running = state_->running.find(account_id);
  return running && *running;
}

// The intake directory is derived once: a value already set is kept, also across a later
// registration. The home path is read before the context is moved away, and the log line comes
// last because its logger arrives with the context.
void FeishuChannel::on_register(channel::ExtensionContext context) const {
  if (!context.home.empty() && state_->intake_dir.empty())
    state_->intake_dir = intake::intake_dir_for_home(context.home);
  state_->extension_context = std::move(context);
  log_info("Feishu channel extension registered");
}

void FeishuChannel::on_unregister() const {
  // Has to come before the context is reset, since the runtime is reached through it.
  for (const auto& [id, config] : state_->accounts) stop_websocket_runtime_client(id);
  // The connections are closed from a copy, because their close handlers erase from
  // monitor_connections and would otherwise change the map during the loop.
  auto connections = state_->monitor_connections;
  state_->monitor_connections.clear();
  state_->authenticated_monitors.clear();
  for (const auto& [id, connection] : connections) connection.close();
  state_->websocket_chunks.clear();
  state_->extension_context.reset();
  // The ids are collected first, so that put does not alter the map being walked.
  std::vector<std::string> running;
  for (const auto& [id, flag] : state_->running) running.push_back(id);
  for (const auto& id : running) {
    state_->clients.erase(id);
    state_->running.put(id, false);
  }
}

namespace {

// The channel seen through the extension interface; every operation goes to the shared state's handle.
class FeishuExtension final : public channel::ChannelExtension {
 public:
  explicit FeishuExtension(FeishuChannel channel) : channel_(std::move(channel)) {}

  std::string webhook_path() const override { return "/webhook/feishu"; }
  platform::Task<ExtensionResponse> handle_webhook(channel::ExtensionRequest request) override {
    return channel_.handle_webhook(std::move(request));
  }
  bool supports_websocket() const override { return channel_.supports_websocket(); }
  void handle_websocket(channel::WebSocketConnection connection) override {
    channel_.handle_websocket(connection);
  }
  std::vector<std::string> allowed_methods() const override { return {"POST", "GET"}; }
  channel::ChannelDockConfig dock_config() const override {
    return channel::ChannelDockConfig::default_for_channel("feishu");
  }
  void on_register(channel::ExtensionContext context) override { channel_.on_register(std::move(context)); }
  void on_unregister() override { channel_.on_unregister(); }
  std::string id() const override { return "feishu"; }
  channel::ChannelMeta meta() const override { return channel_.meta(); }
  channel::ChannelCapabilities capabilities() const override { return channel_.capabilities(); }
  void configure(channel::ChannelConfig config) override { channel_.configure(std::move(config)); }
  platform::Task<channel::Result<void>> start(std::string account_id, json::value config) override {
    return channel_.start(std::move(account_id), std::move(config));
  }
  // The same check that start makes, offered here without starting anything.
  std::optional<std::string> account_config_problem(const json::value& config) const override {
    return feishu_config_problem(config);
  }
  platform::Task<channel::Result<void>> stop(std::string account_id) override {
    return channel_.stop(std::move(account_id));
  }
  platform::Task<channel::Result<channel::SendResult>> send(std::string to, channel::Message message,
                                                            std::optional<std::string> account_id) override {
    return channel_.send(std::move(to), std::move(message), std::move(account_id));
  }
  // Channel events are accepted and ignored.
  platform::Task<void> handle_event(channel::ChannelEvent) override { co_return; }
  bool is_running(const std::string& account_id) const override { return channel_.is_running(account_id); }

 private:
  FeishuChannel channel_;
};

}  // namespace

// Each call makes a new adapter, but all of them hold a copy of this channel and so act on the
// same state.
std::shared_ptr<channel::ChannelExtension> FeishuChannel::as_extension() const {
  return std::make_shared<FeishuExtension>(*this);
}

}  // namespace channels::feishu
