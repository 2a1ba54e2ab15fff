#include "server.h"

#include <civetweb.h>

#include <algorithm>
#include <cstring>

#include "access.h"
#include "audio.h"
#include "camera.h"
#include "credentials.h"
#include "video.h"

namespace zelcamera {
namespace {

// Reads a request body of at most kMaxBody bytes; false when it is larger or the peer went away.
bool read_body(mg_connection *conn, std::string *body) {
  const mg_request_info *info = mg_get_request_info(conn);
  if (info->content_length > kMaxBody) return false;
  char chunk[1024];
  for (;;) {
    const int n = mg_read(conn, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) return true;
    body->append(chunk, static_cast<size_t>(n));
    if (body->size() > static_cast<size_t>(kMaxBody)) return false;
  }
}

// What the gate reads, from civetweb's parse of the request.
Request request_of(const mg_connection *conn) {
  const mg_request_info *info = mg_get_request_info(conn);
  Request r;
  r.method = info->request_method ? info->request_method : "";
  r.path = info->local_uri ? info->local_uri : "";
  r.query = info->query_string ? info->query_string : "";
  for (int k = 0; k < info->num_headers; ++k) {
    const mg_header &h = info->http_headers[k];
    r.headers.emplace_back(h.name ? h.name : "", h.value ? h.value : "");
  }
  r.tls = info->is_ssl != 0;
  r.peer = info->remote_addr;
  return r;
}

void send(mg_connection *conn, const Response &r, bool head, const std::string &cookie = "") {
  mg_response_header_start(conn, r.status);
  mg_response_header_add(conn, "Content-Type", r.content_type.c_str(), -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(r.body.size()).c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  if (!r.disposition.empty()) {
    mg_response_header_add(conn, "Content-Disposition", r.disposition.c_str(), -1);
  }
  if (!cookie.empty()) mg_response_header_add(conn, "Set-Cookie", cookie.c_str(), -1);
  if (r.status == 401) mg_response_header_add(conn, "WWW-Authenticate", "Bearer", -1);
  mg_response_header_send(conn);
  if (!head) mg_write(conn, r.body.data(), r.body.size());
}

// civetweb's header calls refuse a request it has marked as a WebSocket upgrade, so a refusal
// is written out whole; the connection closes after it.
void send_refusal(mg_connection *conn, const Response &r, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    mg_get_response_code_text(conn, r.status) +
                    "\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (r.status == 401) out += "WWW-Authenticate: Bearer\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  mg_write(conn, out.data(), out.size());
}

}  // namespace

Server::Server(Backend *backend, Video *video, Audio *audio)
    : backend_(backend),
      video_(video),
      audio_(audio),
      default_gate_(std::make_unique<Gate>(AccessConfig{})),
      gate_(default_gate_.get()) {}

void Server::set_gate(Gate *gate) {
  gate_.store(gate);
}

void Server::set_tls(const std::string &cert, const std::string &key) {
  tls_cert_ = cert;
  tls_key_ = key;
}

Server::~Server() {
  stop();
}

std::string Server::start(const std::string &address, int port) {
  const bool tls = !tls_cert_.empty();
  if (tls) {
    if (std::string why = load_tls_compat(); !why.empty()) return why;
  }
  mg_init_library(tls ? MG_FEATURES_TLS : 0);
  const std::string ports = address + ":" + std::to_string(port) + (tls ? "s" : "");
  // Each open page holds one worker for its stream; the rest answer requests. A write to a
  // peer that stopped reading gives up after the request timeout, so a stuck page cannot keep
  // its sender, or the stop, waiting for ever.
  const std::string threads = std::to_string(kMaxClients + 8);
  // No cross-origin headers (civetweb's default allows every origin): a page elsewhere gets
  // nothing it may read.
  const char *options[] = {"listening_ports",
                           ports.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "request_timeout_ms",
                           "5000",
                           "websocket_timeout_ms",
                           "3600000",
                           "enable_keep_alive",
                           "yes",
                           "access_control_allow_origin",
                           "",
                           "access_control_allow_methods",
                           "",
                           "access_control_allow_headers",
                           "",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = on_begin_request;
  if (tls) callbacks.init_ssl = on_init_ssl;
  mg_init_data init{&callbacks, this, options};
  char text[256] = "";
  unsigned code = 0;
  mg_error_data error{&code, text, sizeof text};
  context_ = mg_start2(&init, &error);
  if (context_ == nullptr) {
    mg_exit_library();
    return "cannot serve on " + ports + ": " + (text[0] != '\0' ? text : "unknown error");
  }
  mg_set_request_handler(context_, "/", on_request, this);
  mg_set_websocket_handler(context_, "/ws", on_ws_connect, on_ws_ready, on_ws_data, on_ws_close,
                           this);
  return "";
}

void Server::stop() {
  if (context_ == nullptr) return;
  // Senders blocked on the next map are woken by their closed flag; mg_stop closes every
  // connection, and the close handler joins each sender.
  {
    const std::lock_guard<std::mutex> guard(clients_lock_);
    for (auto &client : clients_) client->closed.store(true);
  }
  backend_->wake_waiters();
  if (video_ != nullptr) video_->wake_waiters();
  mg_stop(context_);
  context_ = nullptr;
  mg_exit_library();
}

// Before any handler, plain or WebSocket: a refused request is answered here and goes no further.
int Server::on_begin_request(mg_connection *conn) {
  Server *server = static_cast<Server *>(mg_get_user_data(mg_get_context(conn)));
  const Request request = request_of(conn);
  const std::optional<Response> refused = server->gate_.load()->admit(request);
  if (!refused) return 0;
  const Response &answer = *refused;
  send_refusal(conn, answer, request.method == "HEAD");
  return answer.status;
}

int Server::on_init_ssl(void *ssl_ctx, void *self) {
  const Server *server = static_cast<Server *>(self);
  return load_tls_files(ssl_ctx, server->tls_cert_, server->tls_key_) ? 1 : -1;
}

int Server::on_request(mg_connection *conn, void *self) {
  static_cast<Server *>(self)->answer(conn);
  return 1;
}

void Server::answer(mg_connection *conn) {
  const Request request = request_of(conn);
  // The routes see the query too: a clip's point comes in it.
  const std::string uri = request.query.empty() ? request.path : request.path + "?" + request.query;
  std::string body;
  if (!read_body(conn, &body)) {
    send(conn, Response{413, "application/json", error_json("request body over 4096 bytes"), ""},
         false);
    return;
  }
  send(conn, route(backend_, request.method, uri, body), request.method == "HEAD",
       gate_.load()->cookie_for(request));
}

int Server::on_ws_connect(const mg_connection *, void *self) {
  Server *server = static_cast<Server *>(self);
  const std::lock_guard<std::mutex> guard(server->clients_lock_);
  if (server->reserved_ >= kMaxClients) return 1;  // refuses the handshake
  ++server->reserved_;
  return 0;
}

void Server::on_ws_ready(mg_connection *conn, void *self) {
  Server *server = static_cast<Server *>(self);
  auto client = std::make_unique<Client>();
  client->conn = conn;
  Client *raw = client.get();
  mg_set_user_connection_data(conn, raw);
  {
    const std::lock_guard<std::mutex> guard(server->clients_lock_);
    server->clients_.push_back(std::move(client));
    server->backend_->set_clients(static_cast<int>(server->clients_.size()));
  }
  raw->sender = std::thread(&Server::send_maps, server, raw);
  if (server->video_ != nullptr)
    raw->picture_sender = std::thread(&Server::send_pictures, server, raw);
  if (server->audio_ != nullptr) {
    raw->audio_page = server->audio_->attach([conn](const std::string &frame) {
      return mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_BINARY, frame.data(), frame.size()) > 0;
    });
  }
}

// A page's text messages are about its sound; a close frame ends the connection.
int Server::on_ws_data(mg_connection *conn, int bits, char *data, size_t length, void *self) {
  const int opcode = bits & 0x0f;
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
  Server *server = static_cast<Server *>(self);
  const Client *client = static_cast<const Client *>(mg_get_user_connection_data(conn));
  if (opcode == MG_WEBSOCKET_OPCODE_TEXT && client != nullptr && server->audio_ != nullptr) {
    server->audio_->page_message(client->audio_page, std::string(data, length));
  }
  return 1;
}

void Server::on_ws_close(const mg_connection *conn, void *self) {
  Server *server = static_cast<Server *>(self);
  Client *client = static_cast<Client *>(mg_get_user_connection_data(conn));
  std::unique_ptr<Client> owned;
  {
    const std::lock_guard<std::mutex> guard(server->clients_lock_);
    --server->reserved_;
    if (client == nullptr) return;  // closed before it was ready
    auto it = std::find_if(server->clients_.begin(), server->clients_.end(),
                           [&](const auto &c) { return c.get() == client; });
    if (it == server->clients_.end()) return;
    owned = std::move(*it);
    server->clients_.erase(it);
    server->backend_->set_clients(static_cast<int>(server->clients_.size()));
  }
  owned->closed.store(true);
  if (server->audio_ != nullptr) server->audio_->detach(owned->audio_page);
  server->backend_->wake_waiters();
  if (server->video_ != nullptr) server->video_->wake_waiters();
  if (owned->sender.joinable()) owned->sender.join();
  if (owned->picture_sender.joinable()) owned->picture_sender.join();
}

void Server::send_maps(Client *client) {
  uint64_t sent = 0;
  std::shared_ptr<const MapFrame> frame = backend_->latest_frame();
  while (!client->closed.load()) {
    if (frame && frame->sequence > sent) {
      const int n = mg_websocket_write(client->conn, MG_WEBSOCKET_OPCODE_BINARY,
                                       frame->frame.data(), frame->frame.size());
      if (n <= 0) break;  // the page went away or stopped reading: the close handler follows
      sent = frame->sequence;
    }
    frame = backend_->wait_newer_frame(sent, client->closed);
    if (!frame) break;
  }
}

// civetweb's writes hold the connection's lock, so pictures and maps never interleave.
void Server::send_pictures(Client *client) {
  uint64_t sent = 0;
  std::shared_ptr<const VideoFrame> frame = video_->latest();
  while (!client->closed.load()) {
    if (frame && frame->sequence > sent) {
      const int n = mg_websocket_write(client->conn, MG_WEBSOCKET_OPCODE_BINARY,
                                       frame->frame.data(), frame->frame.size());
      if (n <= 0) break;
      sent = frame->sequence;
    }
    frame = video_->wait_newer(sent, client->closed);
    if (!frame) break;
  }
}

}  // namespace zelcamera
