// The web server: civetweb carries HTTP and the WebSocket; the routes answer requests, and every
// page that opens the map stream gets a sender thread of its own that sends the latest map
// whenever the previous one has gone out, so a slow page drops maps without holding up others;
// with a video, a second sender does the same with the pictures.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "routes.h"

struct mg_context;
struct mg_connection;

namespace zelcamera {

class Audio;
class Gate;
class Video;

class Server {
 public:
  // Pages that may hold the map stream at once; more are refused.
  static constexpr int kMaxClients = 16;

  // `video` may be null: no picture stream; `audio` (may be null) streams the listened sound to
  // the pages that play it.
  Server(Backend *backend, Video *video = nullptr, Audio *audio = nullptr);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Every request, WebSocket upgrades too, passes gate before any handler; until this is
  // called, a gate for loopback without a token. gate outlives the server.
  void set_gate(Gate *gate);
  // Serves https and wss with these PEM files from the next start (checked beforehand).
  void set_tls(const std::string &cert, const std::string &key);

  // Listens on address:port. "" or why it cannot.
  std::string start(const std::string &address, int port);
  // Closes every connection and joins every thread. Idempotent.
  void stop();

 private:
  struct Client {
    mg_connection *conn = nullptr;
    std::atomic<bool> closed{false};
    std::thread sender;
    std::thread picture_sender;  // with a video: pictures go out apart from maps
    int audio_page = 0;
  };

  static int on_begin_request(mg_connection *conn);
  static int on_init_ssl(void *ssl_ctx, void *self);
  static int on_request(mg_connection *conn, void *self);
  static int on_ws_connect(const mg_connection *conn, void *self);
  static void on_ws_ready(mg_connection *conn, void *self);
  static int on_ws_data(mg_connection *conn, int bits, char *data, size_t length, void *self);
  static void on_ws_close(const mg_connection *conn, void *self);

  void send_maps(Client *client);
  void send_pictures(Client *client);
  void answer(mg_connection *conn);

  Backend *backend_;
  Video *video_;
  Audio *audio_;
  std::unique_ptr<Gate> default_gate_;
  std::atomic<Gate *> gate_;
  std::string tls_cert_, tls_key_;
  mg_context *context_ = nullptr;
  std::mutex clients_lock_;
  std::list<std::unique_ptr<Client>> clients_;
  int reserved_ = 0;  // connections accepted but not yet closed
};

}  // namespace zelcamera
