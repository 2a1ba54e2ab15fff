/* Loaded with the name "libssl.so" before the web server looks for libssl, so that its lookups by
 * name land here first and then in the real libssl: the one function it needs that OpenSSL 3
 * renamed is given back under the old name, with the old meaning (a new reference). */
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate
__attribute__((visibility("default"))) X509 *SSL_get_peer_certificate(const SSL *ssl);

X509 *SSL_get_peer_certificate(const SSL *ssl) {
  return SSL_get1_peer_certificate(ssl);
}
