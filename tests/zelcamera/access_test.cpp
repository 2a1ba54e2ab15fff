// Who the camera lets in, in memory: every route under every rule, the token's three ways in,
// the cookie, the log, and the token file and start-up plan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "access.h"
#include "credentials.h"

namespace zelcamera {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char *kToken = "s3cret-Token_0123456789";
constexpr const char *kKey = "dGhlIHNhbXBsZSBub25jZQ==";

class CountingBackend : public Backend {
 public:
  Status current_status() override { return Status{}; }
  bool latest_map(std::vector<double> *, int *, int *) override { return false; }
  std::string change_settings(const std::string &, LiveSettings *now) override {
    ++changes;
    *now = LiveSettings{};
    return "";
  }
  std::string geometry() override { return "{}"; }
  int changes = 0;
};

enum class Kind { kRead, kPost, kWebSocket };

struct Route {
  const char *method, *path;
  Kind kind;
  int status;  // when admitted
};

// Every path the camera answers, and its WebSocket.
const Route kRoutes[] = {
    {"GET", "/", Kind::kRead, 200},
    {"GET", "/index.html", Kind::kRead, 200},
    {"GET", "/camera.js", Kind::kRead, 200},
    {"HEAD", "/api/status", Kind::kRead, 200},
    {"GET", "/api/status", Kind::kRead, 200},
    {"GET", "/api/geometry", Kind::kRead, 200},
    {"GET", "/api/map.npy", Kind::kRead, 503},
    {"GET", "/nothing", Kind::kRead, 404},
    {"POST", "/api/settings", Kind::kPost, 200},
    {"GET", "/ws", Kind::kWebSocket, 0},
};

AccessConfig loopback() {
  return AccessConfig{};
}
AccessConfig beyond(std::string token) {
  return AccessConfig{false, std::move(token), false, 8080};
}
AccessConfig loopback_with_token() {
  return AccessConfig{true, kToken, false, 8080};
}

// A request as a browser on this machine sends it to a route, with the case's headers over it.
Request request_to(const Route &route, const Headers &extra, const std::string &query) {
  Request r{route.method, route.path, query, {}, false, "192.0.2.7"};
  bool has_host = false, has_type = false;
  for (const auto &[name, value] : extra) {
    has_host = has_host || name == "Host" || name == "-Host";
    has_type = has_type || name == "Content-Type";
  }
  if (!has_host) r.headers.emplace_back("Host", "127.0.0.1:8080");
  if (route.kind == Kind::kPost && !has_type) {
    r.headers.emplace_back("Content-Type", "application/json");
  }
  if (route.kind == Kind::kWebSocket) {
    r.headers.emplace_back("Upgrade", "websocket");
    r.headers.emplace_back("Connection", "Upgrade");
    r.headers.emplace_back("Sec-WebSocket-Key", kKey);
  }
  for (const auto &[name, value] : extra) {
    if (name != "-Host") r.headers.emplace_back(name, value);
  }
  return r;
}

TEST(Gate, EveryRouteUnderEveryRuleAndNothingRefusedIsApplied) {
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::string cookie = cookie_name(8080) + "=" + kToken;
  struct Case {
    const char *what;
    AccessConfig config;
    Headers headers;
    std::string query;
    int read, post, websocket;  // 0: admitted
  } cases[] = {
      {"own page", loopback(), {}, "", 0, 0, 0},
      {"localhost", loopback(), {{"Host", "localhost:8080"}}, "", 0, 0, 0},
      {"LOCALHOST no port", loopback(), {{"Host", "LOCALHOST"}}, "", 0, 0, 0},
      {"::1", loopback(), {{"Host", "[::1]:8080"}}, "", 0, 0, 0},
      {"127/8", loopback(), {{"Host", "127.3.4.5"}}, "", 0, 0, 0},
      {"foreign host", loopback(), {{"Host", "evil.example:8080"}}, "", 403, 403, 403},
      {"host under 127", loopback(), {{"Host", "127.0.0.1.evil.example"}}, "", 403, 403, 403},
      {"host under localhost", loopback(), {{"Host", "localhost.evil.example"}}, "", 403, 403, 403},
      {"no host", loopback(), {{"-Host", ""}}, "", 400, 400, 400},
      {"two hosts",
       loopback(),
       {{"Host", "127.0.0.1"}, {"host", "evil.example"}},
       "",
       400,
       400,
       400},
      {"own origin", loopback(), {{"Origin", "http://127.0.0.1:8080"}}, "", 0, 0, 0},
      {"foreign origin", loopback(), {{"Origin", "http://evil.example"}}, "", 0, 403, 403},
      {"null origin", loopback(), {{"Origin", "null"}}, "", 0, 403, 403},
      {"other port", loopback(), {{"Origin", "http://127.0.0.1:9999"}}, "", 0, 403, 403},
      {"other scheme", loopback(), {{"Origin", "https://127.0.0.1:8080"}}, "", 0, 403, 403},
      {"text body", loopback(), {{"Content-Type", "text/plain"}}, "", 0, 415, 0},
      {"text body, foreign",
       loopback(),
       {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}},
       "",
       0,
       403,
       403},
      {"json; charset",
       loopback(),
       {{"Content-Type", "Application/JSON; charset=utf-8"}},
       "",
       0,
       0,
       0},
      {"form body",
       loopback(),
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "",
       0,
       415,
       0},
      {"no token", beyond(kToken), {}, "", 401, 401, 401},
      {"bearer", beyond(kToken), {{"Authorization", bearer}}, "", 0, 0, 0},
      {"bearer any case",
       beyond(kToken),
       {{"Authorization", std::string("bEARER ") + kToken}},
       "",
       0,
       0,
       0},
      {"wrong bearer",
       beyond(kToken),
       {{"Authorization", "Bearer s3cret-Token_012345678"}},
       "",
       401,
       401,
       401},
      {"basic", beyond(kToken), {{"Authorization", "Basic dXNlcjpwYXNz"}}, "", 401, 401, 401},
      {"bare bearer", beyond(kToken), {{"Authorization", "Bearer"}}, "", 401, 401, 401},
      {"empty authorization", beyond(kToken), {{"Authorization", ""}}, "", 401, 401, 401},
      {"query", beyond(kToken), {}, std::string("token=") + kToken, 0, 0, 0},
      {"query among others",
       beyond(kToken),
       {},
       std::string("a=1&&token=") + kToken + "&b",
       0,
       0,
       0},
      {"wrong query", beyond(kToken), {}, "token=nope", 401, 401, 401},
      {"bad escape", beyond(kToken), {}, "token=%zz", 400, 400, 400},
      {"cut escape", beyond(kToken), {}, "x=%4", 400, 400, 400},
      {"cookie", beyond(kToken), {{"Cookie", cookie}}, "", 0, 0, 0},
      {"cookie among others",
       beyond(kToken),
       {{"Cookie", "a=1; junk; ==;" + cookie + "; b"}},
       "",
       0,
       0,
       0},
      {"other port's cookie",
       beyond(kToken),
       {{"Cookie", cookie_name(8081) + "=" + kToken}},
       "",
       401,
       401,
       401},
      {"garbage cookie", beyond(kToken), {{"Cookie", ";;=;\x01\xff"}}, "", 401, 401, 401},
      {"any host with token",
       beyond(kToken),
       {{"Host", "camera.lab:8080"}, {"Authorization", bearer}},
       "",
       0,
       0,
       0},
      {"foreign origin with token",
       beyond(kToken),
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
       "",
       0,
       403,
       403},
      {"open", beyond(""), {{"Host", "camera.lab"}}, "", 0, 0, 0},
      {"open, foreign origin", beyond(""), {{"Origin", "http://evil.example"}}, "", 0, 403, 403},
      {"loopback token missing", loopback_with_token(), {}, "", 401, 401, 401},
      {"loopback token", loopback_with_token(), {{"Cookie", cookie}}, "", 0, 0, 0},
      {"loopback token, foreign host",
       loopback_with_token(),
       {{"Cookie", cookie}, {"Host", "evil.example"}},
       "",
       403,
       403,
       403},
  };
  for (const Case &c : cases) {
    for (const Route &route : kRoutes) {
      Gate gate(c.config, [](const std::string &) {});
      CountingBackend backend;
      const Request request = request_to(route, c.headers, c.query);
      const int expected = route.kind == Kind::kRead   ? c.read
                           : route.kind == Kind::kPost ? c.post
                                                       : c.websocket;
      const std::string where = std::string(c.what) + ": " + route.method + " " + route.path;
      if (route.kind == Kind::kWebSocket) {
        const std::optional<Response> refused = gate.admit(request);
        EXPECT_EQ(refused ? refused->status : 0, expected) << where;
      } else {
        const Response r = answer_request(&gate, &backend, request, "{}");
        EXPECT_EQ(r.status, expected != 0 ? expected : route.status) << where;
        EXPECT_EQ(backend.changes, route.kind == Kind::kPost && expected == 0 ? 1 : 0) << where;
      }
      EXPECT_EQ(gate.status().refused, expected != 0 ? 1u : 0u) << where;
    }
  }
}

TEST(Gate, WebSocketKeyMustBeSixteenBytesInBase64) {
  struct Case {
    const char *key;
    bool valid;
  } cases[] = {
      {kKey, true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {" AAAAAAAAAAAAAAAAAAAAAA== ", true},
      {"", false},
      {"short", false},
      {"AAAAAAAAAAAAAAAAAAAAAAA=", false},       // 17 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},   // 20 bytes
      {"AAAAAAAAAAAAAAAAAAAAAB==", false},       // stray bits in the padding
      {"AAAAAAAAAAAAAAAAAAAA*A==", false},       // not base64
      {"AAAAAAAAAAAAAAAAAAAAAA", false},         // no padding
      {"dGhlIHNhbXBsZSBub25jZQ==extra", false},  // longer
  };
  for (const Case &c : cases) EXPECT_EQ(is_websocket_key(c.key), c.valid) << c.key;
  Gate gate(loopback(), [](const std::string &) {});
  for (const char *key : {"", "short", "AAAAAAAAAAAAAAAAAAAAAAA="}) {
    Request r{"GET", "/ws", "", {{"Host", "127.0.0.1"}, {"Upgrade", "websocket"}}, false, ""};
    if (*key != '\0') r.headers.emplace_back("Sec-WebSocket-Key", key);
    const std::optional<Response> refused = gate.admit(r);
    ASSERT_TRUE(refused) << key;
    EXPECT_EQ(refused->status, 400) << key;
  }
}

TEST(Gate, TokenComparisonAndQueriesAndHosts) {
  EXPECT_TRUE(same_token(kToken, kToken));
  for (const char *other : {"", "s", "s3cret-Token_012345678", "s3cret-Token_01234567890",
                            "S3cret-Token_0123456789", "s3cret-Token_012345678\x00"}) {
    EXPECT_FALSE(same_token(other, kToken)) << other;
  }
  EXPECT_FALSE(same_token("", ""));  // no token configured is never matched
  std::vector<std::pair<std::string, std::string>> q;
  ASSERT_TRUE(parse_query("a=1&token=x%2By+z&flag&=v", &q));
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"token", "x+y z"}));
  EXPECT_EQ(q[2].first, "flag");
  for (const char *bad : {"%", "a=%", "a=%g0", "%zz=1", "token=%4"}) {
    EXPECT_FALSE(parse_query(bad, &q)) << bad;
  }
  for (const char *host : {"127.0.0.1", "127.255.0.1:1", "localhost", "[::1]", "[::1]:80"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char *host :
       {"", "128.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "[::2]", "[::1", "::1",
        "localhost:80:80", "0x7f.1", "127.1", "evil.example", "localhost:http"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  EXPECT_EQ(query_escape("a+b/c=d~e"), "a%2Bb%2Fc%3Dd~e");
}

TEST(Gate, QueryTokenSetsAStrictHttpOnlyCookieThatAdmits) {
  Gate gate(beyond(kToken), [](const std::string &) {});
  const Request with_query{"GET", "/", std::string("token=") + kToken, {{"Host", "h"}}, false, ""};
  const std::string set = gate.cookie_for(with_query);
  EXPECT_EQ(set, cookie_name(8080) + "=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(gate.cookie_for({"GET", "/", "token=nope", {}, false, ""}), "");
  EXPECT_EQ(gate.cookie_for({"GET", "/", "", {}, false, ""}), "");
  const Request with_cookie{"GET", "/api/status",
                            "",    {{"Host", "h"}, {"Cookie", set.substr(0, set.find(';'))}},
                            false, ""};
  EXPECT_FALSE(gate.admit(with_cookie));

  AccessConfig tls = beyond(kToken);
  tls.tls = true;
  EXPECT_NE(Gate(tls).cookie_for(with_query).find("; Secure"), std::string::npos);
  EXPECT_EQ(Gate(loopback()).cookie_for(with_query), "");  // no token, no cookie
}

TEST(Gate, RefusalsAreCountedAndLoggedWithoutTheTokenAndABrowserGetsTheForm) {
  std::vector<std::string> lines;
  Gate gate(beyond(kToken), [&](const std::string &line) { lines.push_back(line); });
  const std::string wrong = "a-wrong-but-long-token-0000";
  gate.admit({"GET", "/api/status", "token=" + wrong, {{"Host", "h"}}, false, "192.0.2.7"});
  gate.admit({"GET", "/", "", {{"Host", "h"}, {"Authorization", "Bearer " + wrong}}, false, ""});
  const std::optional<Response> page = gate.admit(
      {"GET", "/", "", {{"Host", "h"}, {"Accept", "text/html,*/*"}}, false, "192.0.2.7"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 401);
  EXPECT_EQ(page->content_type.rfind("text/html", 0), 0u);
  EXPECT_NE(page->body.find("name=\"token\""), std::string::npos);
  const std::optional<Response> api =
      gate.admit({"GET", "/api/status", "", {{"Host", "h"}}, false, ""});
  ASSERT_TRUE(api);
  EXPECT_TRUE(json::parse(api->body).contains("error"));
  EXPECT_EQ(gate.status().refused, 4u);
  EXPECT_EQ(gate.status().mode, "token");
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string &line : lines) {
    EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("refused 401 GET /"), 0u) << line;
  }
  EXPECT_NE(lines[0].find("from 192.0.2.7"), std::string::npos);
  // A flood is logged a few lines a second; the count stays whole.
  for (int k = 0; k < 100; ++k) gate.admit({"GET", "/x\x1b[2J", "", {}, false, ""});
  EXPECT_EQ(gate.status().refused, 104u);
  EXPECT_LT(lines.size(), 20u);
  for (const std::string &line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelcamera-token.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(TokenFile, MissingFileIsMadeWithANewTokenOnlyTheOwnerReads) {
  const std::string path = dir_ + "/token";
  std::string token;
  bool created = false;
  ASSERT_EQ(token_from_file(path, &token, &created), "");
  EXPECT_TRUE(created);
  EXPECT_GE(token.size(), 32u);  // 192 bits in base64
  EXPECT_TRUE(is_token_text(token));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string again;
  ASSERT_EQ(token_from_file(path, &again, &created), "");
  EXPECT_FALSE(created);
  EXPECT_EQ(again, token);
  EXPECT_NE(new_token(), new_token());
}

TEST_F(TokenFile, FirstLineIsTheTokenAndBadFilesSayWhy) {
  std::string token;
  bool created = false;
  ASSERT_EQ(token_from_file(write("ok", "0123456789abcdef\r\nsecond line\n"), &token, &created),
            "");
  EXPECT_EQ(token, "0123456789abcdef");
  struct Case {
    std::string path, reason_part;
  } cases[] = {
      {write("short", "0123456789abcde\n"), "fewer than 16 characters"},
      {write("empty", ""), "fewer than 16 characters"},
      {write("spaces", "0123456789 abcdef\n"), "printable ASCII"},
      {write("semicolon", "0123456789;abcdef\n"), "printable ASCII"},
      {write("long", std::string(5000, 'a')), "over 1024 characters"},
      {dir_, "cannot read token file"},
      {dir_ + "/no/such/dir/token", "cannot create token file"},
  };
  for (const Case &c : cases) {
    token = "unchanged";
    const std::string why = token_from_file(c.path, &token, &created);
    EXPECT_NE(why.find(c.reason_part), std::string::npos) << c.path << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(token, "unchanged") << c.path;
  }
}

TEST_F(TokenFile, PlanNamesTheModeTheAddressAndTheWarnings) {
  Options o;
  AccessPlan plan;
  ASSERT_EQ(plan_access(o, &plan), "");
  EXPECT_EQ(access_mode_name(plan.config), "loopback");
  EXPECT_EQ(plan.url, "http://127.0.0.1:8080/");
  EXPECT_TRUE(plan.warnings.empty());

  o.listen = "192.0.2.1";
  plan = AccessPlan{};
  ASSERT_EQ(plan_access(o, &plan), "");
  EXPECT_EQ(access_mode_name(plan.config), "token");
  EXPECT_EQ(plan.url, "http://192.0.2.1:8080/?token=" + query_escape(plan.config.token));
  EXPECT_GE(plan.config.token.size(), 22u);  // 128 bits at least
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_EQ(plan.warnings[0].rfind("warning: no TLS", 0), 0u);

  o.no_token = true;
  plan = AccessPlan{};
  ASSERT_EQ(plan_access(o, &plan), "");
  EXPECT_EQ(access_mode_name(plan.config), "open");
  ASSERT_EQ(plan.warnings.size(), 2u);
  EXPECT_NE(plan.warnings[0].find("anyone who can reach port 8080 can watch and listen"),
            std::string::npos);

  o = Options{};
  o.token_file = write("token", "0123456789abcdef\n");
  plan = AccessPlan{};
  ASSERT_EQ(plan_access(o, &plan), "");
  EXPECT_EQ(access_mode_name(plan.config), "token");  // a configured token holds on loopback too
  EXPECT_EQ(plan.url.find("token="), std::string::npos);  // the file keeps it, not the log

  o = Options{};
  o.tls_cert = dir_ + "/missing.pem";
  o.tls_key = write("key.pem", "not a key");
  EXPECT_NE(plan_access(o, &plan).find("missing.pem"), std::string::npos);
  o.tls_cert = write("cert.pem", "not a certificate");
  EXPECT_NE(plan_access(o, &plan).find("does not load as a PEM certificate"), std::string::npos);
}

}  // namespace
}  // namespace zelcamera
