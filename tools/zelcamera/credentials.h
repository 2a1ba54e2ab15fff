// The token and the TLS certificate: made, read and checked before anything is served, so that
// a bad file ends the program with one line instead of a server that lets in the wrong people.
#pragma once

#include <string>
#include <vector>

#include "access.h"
#include "options.h"

namespace zelcamera {

// Tokens shorter than this are refused: a short one can be guessed over the network.
inline constexpr size_t kMinTokenLength = 16;

// A token of 192 bits from the system's random source, in characters a URL carries as they are.
// "" when the random source fails.
std::string new_token();

// The token on the first line of path; a file that does not exist is created (mode 0600) with
// a new token, and *created says so. Returns "" or why the file cannot serve.
std::string token_from_file(const std::string &path, std::string *token, bool *created);

// "" when the certificate (PEM, may hold a chain) and its private key load and match, else why.
std::string check_tls_files(const std::string &cert, const std::string &key);

// Loads the certificate and key into an OpenSSL SSL_CTX; false when they do not load.
bool load_tls_files(void *ssl_ctx, const std::string &cert, const std::string &key);

// The web server library looks up, by name, a function that OpenSSL 3 no longer exports, and
// calls it on every TLS connection. A small library of ours that provides it, loaded under
// libssl's development name before the server starts, is found in its place. "" or why not.
std::string load_tls_compat();

// Who may use the camera, from the command line, with what the start line says about it.
struct AccessPlan {
  AccessConfig config;
  std::string url;                    // to open; holds the token when it was made for this run
  std::string token_source;           // "", or where the token is kept
  std::vector<std::string> warnings;  // each a line beginning "warning:"
};

// Reads or makes the token and checks the certificate. "" or why the camera cannot start.
std::string plan_access(const Options &options, AccessPlan *plan);

}  // namespace zelcamera
