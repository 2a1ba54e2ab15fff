/*
 * Decides for each HTTP request whether the camera server may answer it, and builds the refusal
 * when not. Gate::judge runs fixed checks in order: single copies of key headers, a Host naming
 * this machine under loopback, the token from Authorization, query or cookie, a matching Origin
 * for upgrades and state-changing methods, a JSON body type, and a well-formed WebSocket key.
 * admit counts refusals and logs them under a per-second cap kept behind a mutex, and
 * answer_request hands admitted requests to route. cookie_for turns a correct ?token= into a
 * cookie so later requests need not carry it.
 */
#include "access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace zelcamera {
namespace {

// Lines a second the default log writes; the rest are counted and summed up in the next line.
constexpr int kLogLinesPerSecond = 5;

// Shown in place of the page to a browser that came without the token: pasting it opens the
// page with ?token=, which sets the cookie.
constexpr const char *kTokenForm = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>zelcamera: token</title><link rel="icon" href="data:,">
<style>body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; background: #16181c;
color: #e6e6e6; } input { width: 28em; }</style></head>
<body>
<h1>zelcamera</h1>
<p>This camera wants its token: open the address zelcamera printed when it started, or paste
the token here.</p>
<form method="get" action="/"><input name="token" type="password" autocomplete="off"
autofocus> <button>Open</button></form>
</body>
</html>
)";

// Each byte goes through unsigned char first, since std::tolower is undefined for negative char
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Header values as they may be shown in a log line or a reason: printable, short.
std::string printable(std::string_view text) {
  std::string out;
  // At most 120 characters, each unprintable one, newlines included, shown as '?', so a header
  // cannot split a log line.
  for (const char c : text.substr(0, 120))
    out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  if (text.size() > 120) out += "...";
  return out;
}

struct Headers {
  // An empty optional means the header was absent, which the checks tell apart from an empty
  // value.
  std::optional<std::string> host, origin, authorization, content_type, upgrade, ws_key;
  std::string cookie;
  std::string duplicate;  // the first header that came twice where once is the rule
};

// Names match case-insensitively; for single-valued headers the last copy wins and the first
// repeated name, as sent, is kept for the 400 reason. Cookie headers may repeat and are joined.
Headers gather(const Request &r) {
  Headers h;
  auto once = [&](std::optional<std::string> *slot, const std::string &name,
                  const std::string &value) {
    if (slot->has_value() && h.duplicate.empty()) h.duplicate = name;
    *slot = value;
  };
  for (const auto &[name, value] : r.headers) {
    const std::string n = lower(name);
    if (n == "host")
      once(&h.host, name, value);
    else if (n == "origin")
      once(&h.origin, name, value);
    else if (n == "authorization")
      once(&h.authorization, name, value);
    else if (n == "content-type")
      once(&h.content_type, name, value);
    else if (n == "upgrade")
      once(&h.upgrade, name, value);
    else if (n == "sec-websocket-key")
      once(&h.ws_key, name, value);
    else if (n == "cookie")
      h.cookie += (h.cookie.empty() ? "" : "; ") + value;
  }
  return h;
}

bool is_websocket_upgrade(const Headers &h) {
  // Any Upgrade value containing websocket in any case counts, such as "WebSocket".
  return h.upgrade && lower(*h.upgrade).find("websocket") != std::string::npos;
}

// Scheme, host and port, the default port filled in; nullopt for what is not one.
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin &) const = default;
};

// host[:port] or [v6]:port; the host lowercased.
bool split_host_port(std::string_view text, std::string *host, int *port) {
  std::string_view port_text;
  // A bracketed IPv6 host keeps its brackets: "[::1]:8080" gives host "[::1]" and port 8080.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    *host = lower(text.substr(0, close + 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    // The last colon splits off the port; a host part still holding a colon is an unbracketed IPv6
    // address and is refused.
    const size_t colon = text.rfind(':');
    *host = lower(text.substr(0, colon));
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
    if (host->find(':') != std::string::npos) return false;
  }
  if (host->empty()) return false;
  if (port_text.empty()) return true;  // *port keeps the scheme's default
  if (port_text.size() > 5) return false;
  int p = 0;
  for (const char c : port_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  *port = p;
  return true;
}

std::optional<Origin> origin_of(const std::string &scheme, std::string_view host_port) {
  Origin o{scheme, "", scheme == "https" ? 443 : 80};
  if (!split_host_port(host_port, &o.host, &o.port)) return std::nullopt;
  return o;
}

std::optional<Origin> parse_origin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(text.substr(0, sep));
  // Only http and https, compared lowercased; an Origin without "://", such as "null", yields
  // nullopt and so never matches.
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return origin_of(scheme, text.substr(sep + 3));
}

bool changes_something(const std::string &method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool is_json(std::string_view content_type) {
  // Parameters after ';' are dropped: "Application/JSON; charset=utf-8" passes.
  const std::string media = lower(trim(content_type.substr(0, content_type.find(';'))));
  return media == "application/json";
}

// The values of our cookie in a Cookie header; pieces that are not name=value are passed over,
// since other programs on this host may set cookies of their own.
std::vector<std::string> cookie_values(std::string_view header, const std::string &name) {
  std::vector<std::string> out;
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view piece = trim(header.substr(0, end));
    const size_t eq = piece.find('=');
    // Every matching piece is kept, not only the first, since a client may send the same cookie
    // name more than once; surrounding double quotes are stripped.
    if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name) {
      std::string_view value = trim(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(value);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_decode(std::string_view text, std::string *out) {
  out->clear();
  for (size_t k = 0; k < text.size(); ++k) {
    // '+' decodes to a space as in form encoding, so a literal plus must arrive as %2B.
    if (text[k] == '+') {
      *out += ' ';
    } else if (text[k] == '%') {
      if (k + 2 >= text.size()) return false;
      const int hi = hex_value(text[k + 1]);
      const int lo = hex_value(text[k + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      k += 2;
    } else {
      *out += text[k];
    }
  }
  return true;
}

Response refusal(int status, const std::string &reason, bool form) {
  if (form) return Response{status, "text/html; charset=utf-8", kTokenForm, ""};
  return Response{status, "application/json", error_json(reason), ""};
}

bool wants_page(const Request &r) {
  if (r.method != "GET") return false;
  for (const auto &[name, value] : r.headers) {
    if (lower(name) == "accept" && value.find("text/html") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string access_mode_name(const AccessConfig &config) {
  if (!config.token.empty()) return "token";
  return config.loopback ? "loopback" : "open";
}

bool is_loopback_host(std::string_view host_port) {
  std::string host;
  int port = 0;
  if (!split_host_port(host_port, &host, &port)) return false;
  // The port is parsed only for validity and ignored; IPv6 loopback is recognised only as "[::1]".
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool same_token(std::string_view given, std::string_view expected) {
  // Every byte of the expected token is looked at whatever the given one holds, so the time
  // tells nothing of how much of it was right.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t k = 0; k < expected.size(); ++k) {
    const unsigned char g = k < given.size() ? static_cast<unsigned char>(given[k]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(expected[k]));
  }
  // An empty expected token never matches, so an unset token cannot be satisfied by an empty one.
  return diff == 0 && !expected.empty();
}

bool is_websocket_key(std::string_view key) {
  // 16 bytes in base64: 22 characters, the last of which carries 2 bits and 4 of padding, then
  // "==".
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  key = trim(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t k = 0; k < 22; ++k) {
    const size_t v = kAlphabet.find(key[k]);
    if (v == std::string_view::npos) return false;
    // The 22nd character holds only 2 data bits, so its low four alphabet bits must be zero: only
    // 'A', 'Q', 'g' and 'w' pass.
    if (k == 21 && (v & 0x0f) != 0) return false;
  }
  return true;
}

bool parse_query(std::string_view query, std::vector<std::pair<std::string, std::string>> *out) {
  out->clear();
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    // Empty pieces such as in "a&&b" are skipped; a name with no '=' gets an empty value; one bad
    // escape anywhere rejects the whole query.
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      std::string name, value;
      if (!percent_decode(piece.substr(0, eq), &name)) return false;
      if (eq != std::string_view::npos && !percent_decode(piece.substr(eq + 1), &value)) {
        return false;
      }
      out->emplace_back(std::move(name), std::move(value));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return true;
}

bool is_token_text(std::string_view token) {
  // Visible ASCII without quote, comma, semicolon or backslash, so the token can sit unquoted in a
  // cookie value as cookie_for writes it.
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
  });
}

std::string cookie_name(int port) {
  // Cookies are not kept apart by port, so the port in the name lets servers on several ports of
  // one host keep their own tokens.
  return "zelcamera_token_" + std::to_string(port);
}

std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only the unreserved characters stay literal; the rest become %XX in uppercase hex, so a
    // space is %20 and '+' is %2B.
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Gate::Gate(AccessConfig config, std::function<void(const std::string &)> log)
    : config_(std::move(config)), log_(std::move(log)) {
  if (!log_) {
    log_ = [](const std::string &line) {
      std::fprintf(stderr, "zelcamera: %s\n", line.c_str());
      std::fflush(stderr);
    };
  }
}

Gate::Verdict Gate::check_token(const Request &r) const {
  const Headers h = gather(r);
  bool presented = false;
  bool matched = false;
  // A present but malformed Authorization header refuses at once, before the query or cookies are
  // looked at.
  if (h.authorization) {
    const std::string_view value = trim(*h.authorization);
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || lower(value.substr(0, space)) != "bearer" ||
        trim(value.substr(space)).empty()) {
      return {401, "malformed Authorization header (Bearer TOKEN)"};
    }
    presented = true;
    // same_token runs before || matched, so every presented value is compared in full even after a
    // match.
    matched = same_token(trim(value.substr(space)), config_.token) || matched;
  }
  std::vector<std::pair<std::string, std::string>> query;
  if (!parse_query(r.query, &query)) return {400, "malformed query string"};
  for (const auto &[name, value] : query) {
    if (name != "token") continue;
    presented = true;
    matched = same_token(value, config_.token) || matched;
  }
  for (const std::string &value : cookie_values(h.cookie, cookie_name(config_.port))) {
    presented = true;
    matched = same_token(value, config_.token) || matched;
  }
  // A token found in any of the three places admits the request; the reason tells a missing token
  // from a wrong one.
  if (matched) return {};
  return {401, presented ? "wrong token" : "this camera wants its token"};
}

Gate::Verdict Gate::judge(const Request &r) const {
  const Headers h = gather(r);
  // The checks run in a fixed order and the first failure is returned, so a client without the
  // token gets 401 before any Origin or body check.
  if (!h.duplicate.empty()) return {400, "more than one " + h.duplicate + " header"};
  if (!h.host || trim(*h.host).empty()) return {400, "no Host header"};
  // With loopback set, a request whose Host names any other machine gets 403.
  if (config_.loopback && !is_loopback_host(trim(*h.host))) {
    return {403, "Host '" + printable(*h.host) + "' is not this machine"};
  }
  if (!config_.token.empty()) {
    if (Verdict v = check_token(r); v.status != 0) return v;
  }
  const bool websocket = is_websocket_upgrade(h);
  if (h.origin && (websocket || changes_something(r.method))) {
    const std::optional<Origin> own = origin_of(r.tls ? "https" : "http", trim(*h.host));
    const std::optional<Origin> theirs = parse_origin(trim(*h.origin));
    if (!own || !theirs || !(*own == *theirs)) {
      return {403, "Origin '" + printable(*h.origin) + "' is not this server's"};
    }
  }
  if (changes_something(r.method) && !websocket && !(h.content_type && is_json(*h.content_type))) {
    return {415, "send the body as Content-Type: application/json"};
  }
  if (websocket && !(h.ws_key && is_websocket_key(*h.ws_key))) {
    return {400, "Sec-WebSocket-Key must be 16 bytes in base64"};
  }
  return {};
}

std::optional<Response> Gate::admit(const Request &r) {
  const Verdict v = judge(r);
  if (v.status == 0) return std::nullopt;
  refused_.fetch_add(1, std::memory_order_relaxed);
  report(r, v);
  // The form page is sent only for 401s that a browser made while loading a page; every other
  // refusal is JSON.
  return refusal(v.status, v.reason, v.status == 401 && wants_page(r));
}

void Gate::report(const Request &r, const Verdict &v) {
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  std::string line;
  {
    const std::lock_guard<std::mutex> guard(log_lock_);
    // A new steady-clock second resets the count; lines past five in one second are only counted,
    // and that count rides on the next logged line.
    if (second != log_second_) {
      log_second_ = second;
      logged_this_second_ = 0;
    }
    if (logged_this_second_ >= kLogLinesPerSecond) {
      ++unlogged_;
      return;
    }
    ++logged_this_second_;
    // The path only: the query may hold a token.
    line = "refused " + std::to_string(v.status) + " " + printable(r.method) + " " +
           printable(r.path) + " from " + printable(r.peer) + ": " + v.reason;
    if (unlogged_ > 0) {
      line += " (and " + std::to_string(unlogged_) + " more refused before, not shown)";
      unlogged_ = 0;
    }
  }
  // log_ is called after the lock is released, so a slow sink does not hold up other requests
  // being counted.
  log_(line);
}

std::string Gate::cookie_for(const Request &r) const {
  if (config_.token.empty()) return "";
  std::vector<std::pair<std::string, std::string>> query;
  if (!parse_query(r.query, &query)) return "";
  for (const auto &[name, value] : query) {
    if (name == "token" && same_token(value, config_.token)) {
      // HttpOnly keeps the token from page scripts, SameSite=Strict keeps it off cross-site
      // requests, and Secure is added only over TLS.
      return cookie_name(config_.port) + "=" + config_.token +
             "; Path=/; HttpOnly; SameSite=Strict" + (config_.tls ? "; Secure" : "");
    }
  }
  return "";
}

AccessStatus Gate::status() const {
  return AccessStatus{access_mode_name(config_), config_.tls,
                      refused_.load(std::memory_order_relaxed)};
}

Response answer_request(Gate *gate, Backend *backend, const Request &request,
                        const std::string &body) {
  if (std::optional<Response> refused = gate->admit(request)) return *refused;
  return route(backend, request.method, request.path, body);
}

}  // namespace zelcamera
