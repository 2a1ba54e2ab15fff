/*
 * Makes and reads the access token, checks the TLS certificate and key, and loads the TLS
 * compatibility library. plan_access is the entry point. It refuses TLS options given by halves,
 * runs check_tls_files, then takes the token from token_from_file, makes one with new_token, or
 * leaves it empty, and last builds the URL and the warnings. Every check returns "" or a one-line
 * reason, so callers only test for emptiness. The helpers share no state, and the only resources
 * they hold are descriptors, which Fd closes.
 */
#include "credentials.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "access.h"

#ifndef ZELCAMERA_TLS_COMPAT_INSTALLED
// An empty default means there is no installed path, so load_tls_compat tries only the copy beside
// the executable.
#define ZELCAMERA_TLS_COMPAT_INSTALLED ""
#endif

namespace zelcamera {
namespace {

// Longer first lines are refused rather than cut: a cut token would never match.
constexpr size_t kMaxTokenLength = 1024;
constexpr const char *kTlsCompatName = "libzelcamera_tls.so";

// Closes the descriptor when it leaves scope, so every early return below releases it; the
// negative fd of a failed open is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Encodes whole groups of three bytes as four characters, six bits at a time from the top, without
// padding: the 24 bytes of new_token make 8 groups, so 32 characters.
std::string base64url(const unsigned char *bytes, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t k = 0; k + 2 < n; k += 3) {
    const unsigned v = (bytes[k] << 16) | (bytes[k + 1] << 8) | bytes[k + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

std::string create_token_file(const std::string &path, std::string *token) {
  const std::string made = new_token();
  if (made.empty()) return "cannot make a token: the system's random source failed";
  // O_EXCL makes the open fail if the file appeared after token_from_file found it missing, so an
  // existing token is never overwritten.
  const Fd out{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) return "cannot create token file '" + path + "': " + std::strerror(errno);
  const std::string line = made + "\n";
  if (write(out.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      fsync(out.fd) != 0) {
    // errno is saved before unlink can change it; the partial file is removed, so the next run
    // finds no file and makes a fresh token rather than reading a cut one.
    const std::string why = std::strerror(errno);
    unlink(path.c_str());
    return "cannot write token file '" + path + "': " + why;
  }
  *token = made;
  return "";
}

// The first line, without its end; false with *why when it cannot be read or is too long.
bool first_line(int fd, const std::string &path, std::string *line, std::string *why) {
  // Reads in chunks and stops at the first newline or at end of file; the check after each append
  // bounds the line however long the file's first line is.
  char chunk[256];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read token file '" + path + "': " + std::strerror(errno);
      return false;
    }
    const std::string_view got(chunk, static_cast<size_t>(n));
    const size_t end = got.find('\n');
    line->append(got.substr(0, end));
    if (line->size() > kMaxTokenLength) {
      *why = "token file '" + path + "': the first line is over " +
             std::to_string(kMaxTokenLength) + " characters";
      return false;
    }
    if (n == 0 || end != std::string_view::npos) break;
  }
  // A file with CRLF endings gives the same token: "abc\r\n" gives "abc".
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Takes the earliest queued OpenSSL error and clears the rest, so a later call does not report a
// stale reason.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char *reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown reason";
}

// Opening the file and reading one byte gives the system's own reason, named with the option,
// before OpenSSL tries the file; an empty file passes here and fails at loading.
std::string readable(const std::string &what, const std::string &path) {
  const Fd in{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return what + " '" + path + "': " + std::strerror(errno);
  char byte;
  if (read(in.fd, &byte, 1) < 0) return what + " '" + path + "': " + std::strerror(errno);
  return "";
}

std::string beside_executable(const char *name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  // Keeps the text up to the last '/'; with no '/', rfind gives npos, npos + 1 is 0, and only the
  // bare name is returned.
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

}  // namespace

std::string new_token() {
  unsigned char bytes[24];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it is called until all 24 are filled; an error
  // or a zero count gives "".
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return base64url(bytes, sizeof bytes);
}

std::string token_from_file(const std::string &path, std::string *token, bool *created) {
  *created = false;
  const Fd in{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  // Only a missing file leads to creation; any other open failure is reported, so an unreadable
  // token file is never replaced.
  if (in.fd < 0 && errno == ENOENT) {
    *created = true;
    return create_token_file(path, token);
  }
  if (in.fd < 0) return "cannot read token file '" + path + "': " + std::strerror(errno);
  std::string line, why;
  if (!first_line(in.fd, path, &line, &why)) return why;
  if (line.size() < kMinTokenLength) {
    return "token file '" + path + "' holds fewer than " + std::to_string(kMinTokenLength) +
           " characters on its first line";
  }
  if (!is_token_text(line)) {
    return "token file '" + path +
           "': the token may hold printable ASCII only, without spaces, '\"', ',', ';' or '\\'";
  }
  *token = line;
  return "";
}

bool load_tls_files(void *ssl_ctx, const std::string &cert, const std::string &key) {
  SSL_CTX *ctx = static_cast<SSL_CTX *>(ssl_ctx);
  // && stops at the first failure: a TLS 1.2 floor, the chain, the PEM key, then the check that
  // the key belongs to the certificate.
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
}

std::string check_tls_files(const std::string &cert, const std::string &key) {
  if (std::string why = readable("--tls-cert", cert); !why.empty()) return why;
  if (std::string why = readable("--tls-key", key); !why.empty()) return why;
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
  if (!ctx) return "cannot set up TLS: " + openssl_reason();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return "--tls-cert '" + cert + "' does not load as a PEM certificate: " + openssl_reason();
  }
  const bool key_loaded =
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) == 1;
  // A key that parses but does not match the certificate can fail with X509_R_KEY_VALUES_MISMATCH;
  // that case goes on to the mismatch message rather than being called unloadable.
  if (!key_loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    return "--tls-key '" + key + "' does not load as a PEM private key: " + openssl_reason();
  }
  if (!key_loaded || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return "--tls-key '" + key + "' is not the key of --tls-cert '" + cert + "'";
  }
  return "";
}

std::string load_tls_compat() {
  std::string tried;
  for (const std::string &path :
       {beside_executable(kTlsCompatName), std::string(ZELCAMERA_TLS_COMPAT_INSTALLED)}) {
    if (path.empty()) continue;
    // RTLD_GLOBAL makes the library's symbols visible to later lookups by name; the first path
    // that loads ends the search.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return "";
    const char *why = dlerror();
    tried += (tried.empty() ? "" : "; ") + std::string(why != nullptr ? why : path);
  }
  return "cannot serve TLS: " +
         (tried.empty() ? std::string(kTlsCompatName) + " not found" : tried);
}

namespace {

// For the wildcard address the start line shows the machine's name, which other machines can use;
// if gethostname fails, the address itself is shown.
std::string host_to_show(const std::string &listen) {
  if (listen != "0.0.0.0") return listen;
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return listen;
  return name;
}

}  // namespace

std::string plan_access(const Options &o, AccessPlan *plan) {
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    return o.tls_cert.empty() ? "--tls-key needs --tls-cert FILE too"
                              : "--tls-cert needs --tls-key FILE too";
  }
  if (o.no_token && !o.token_file.empty()) return "--no-token and --token-file exclude each other";
  AccessConfig &c = plan->config;
  c.loopback = is_loopback_listen(o.listen);
  c.port = o.port;
  c.tls = !o.tls_cert.empty();
  if (c.tls) {
    if (std::string why = check_tls_files(o.tls_cert, o.tls_key); !why.empty()) return why;
  }
  bool made_for_this_run = false;
  // A token file is used even on loopback. Without one, a token is made only when other machines
  // may connect and --no-token is absent, so a loopback listener runs without a token.
  if (!o.token_file.empty()) {
    bool created = false;
    if (std::string why = token_from_file(o.token_file, &c.token, &created); !why.empty()) {
      return why;
    }
    plan->token_source = (created ? "new token in " : "token in ") + o.token_file;
  } else if (!c.loopback && !o.no_token) {
    c.token = new_token();
    if (c.token.empty()) return "cannot make a token: the system's random source failed";
    made_for_this_run = true;
  }
  plan->url = std::string(c.tls ? "https" : "http") + "://" + host_to_show(o.listen) + ":" +
              std::to_string(o.port) + "/";
  if (made_for_this_run) plan->url += "?token=" + query_escape(c.token);
  if (!c.loopback && c.token.empty()) {
    plan->warnings.push_back("warning: --no-token: anyone who can reach port " +
                             std::to_string(o.port) + " can watch and listen");
  }
  if (!c.loopback && !c.tls) {
    plan->warnings.push_back(
        "warning: no TLS beyond this machine: the token and the audio cross the network in "
        "clear (--tls-cert, --tls-key)");
  }
  return "";
}

}  // namespace zelcamera
