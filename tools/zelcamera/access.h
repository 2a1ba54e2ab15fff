// Who may use the camera: every request, plain or WebSocket upgrade, passes the gate before any
// route sees it, so that a route added later is guarded without doing anything.
//   On loopback, the Host must name this machine (a page whose name is re-pointed at 127.0.0.1
//   reads nothing); beyond loopback, or wherever a token is configured, the token must come with
//   the request (Authorization: Bearer, ?token= or the cookie that ?token= sets). Everywhere, a
//   WebSocket upgrade or a request that changes something must come from the server's own
//   origin when it names one, a body must be JSON (so that a browser asks before sending one
//   from elsewhere), and a WebSocket key must be what the protocol says.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.h"
#include "routes.h"

namespace zelcamera {

struct AccessConfig {
  bool loopback = true;  // served on a loopback address: the Host must name this machine
  std::string token;     // "" when none is required
  bool tls = false;
  int port = 8080;  // names the cookie, so that two cameras on one host keep theirs apart
};

// What the gate reads of a request.
struct Request {
  std::string method;
  std::string path;
  std::string query;  // after '?', still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  bool tls = false;
  std::string peer;  // the client's address, for the log
};

class Gate {
 public:
  // log receives one line per refusal (never the token); the default writes to stderr, at most
  // a few lines a second.
  explicit Gate(AccessConfig config, std::function<void(const std::string &)> log = nullptr);

  // nullopt when the request may go on, else the answer to send; refusals are counted and logged.
  std::optional<Response> admit(const Request &request);
  // The Set-Cookie value for a request that brought the right ?token=, else "".
  std::string cookie_for(const Request &request) const;
  AccessStatus status() const;
  const AccessConfig &config() const { return config_; }

 private:
  struct Verdict {
    int status = 0;  // 0: admitted
    std::string reason;
  };
  Verdict judge(const Request &request) const;
  Verdict check_token(const Request &request) const;
  void report(const Request &request, const Verdict &verdict);

  AccessConfig config_;
  std::function<void(const std::string &)> log_;
  std::atomic<uint64_t> refused_{0};
  std::mutex log_lock_;  // the log's rate limit
  int64_t log_second_ = 0;
  int logged_this_second_ = 0;
  uint64_t unlogged_ = 0;
};

// The gate, then the routes: what the server does for a plain request, in memory.
Response answer_request(Gate *gate, Backend *backend, const Request &request,
                        const std::string &body);

// The pieces of the gate, for the tests.
std::string access_mode_name(const AccessConfig &config);
bool is_loopback_host(std::string_view host);
// Equal in time that depends only on the expected token's length.
bool same_token(std::string_view given, std::string_view expected);
bool is_websocket_key(std::string_view key);
// name=value pairs, percent-decoded ('+' is a space, as forms send it); false when malformed.
bool parse_query(std::string_view query, std::vector<std::pair<std::string, std::string>> *out);
// The token as a cookie may carry it: printable ASCII but space, '"', ',', ';' and '\'.
bool is_token_text(std::string_view token);
std::string cookie_name(int port);
// Percent-encodes what a query value may not hold as it is.
std::string query_escape(std::string_view text);

}  // namespace zelcamera
