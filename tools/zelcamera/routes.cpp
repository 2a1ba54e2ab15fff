/*
 * Answers the web server's HTTP requests for zelcamera. route splits the URI into path and query
 * and sends POST /api/settings and /api/listen.wav to their own handlers, because those need the
 * body or the query. Every other known path is a GET or HEAD entry in a static table of handlers
 * that take only the Backend. Refusals carry a JSON error body built by error_json.
 */
#include "routes.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "npy.h"

namespace zelcamera {
namespace {

Response json_response(int status, std::string body) {
  return Response{status, "application/json", std::move(body), ""};
}

Response refusal(int status, const std::string &reason) {
  return json_response(status, error_json(reason));
}

// latest_map fills the values and their nx by ny shape; until it reports a map, the answer is 503.
Response map_npy(Backend *backend) {
  std::vector<double> map;
  int nx = 0;
  int ny = 0;
  if (!backend->latest_map(&map, &nx, &ny)) return refusal(503, "no map yet");
  return Response{200, "application/octet-stream", zelbeam_tools::npy_bytes(map, nx, ny),
                  "attachment; filename=\"map.npy\""};
}

// The calibration and "listen" are checked before the engine sees the rest and put in force after
// the engine took it, so that a refusal of any part changes nothing.
Response settings(Backend *backend, const std::string &body) {
  std::string engine_part;
  std::optional<std::string> calibration_part;
  if (std::string why = take_calibration(body, &engine_part, &calibration_part); !why.empty()) {
    return refusal(400, why);
  }
  const SplitSettings split = split_listen(engine_part);
  if (!split.why.empty()) return refusal(400, split.why);
  // Starts from the calibration in force; check_calibration works on this copy, which takes effect
  // only through set_calibration below.
  Calibration calibration = backend->calibration();
  if (calibration_part) {
    if (std::string why = backend->check_calibration(*calibration_part, &calibration);
        !why.empty()) {
      return refusal(400, why);
    }
  }
  if (split.has_listen) {
    if (std::string why = backend->check_listen(split.target); !why.empty()) {
      return refusal(400, why);
    }
  }
  LiveSettings now;
  if (std::string why = backend->change_settings(split.rest, &now); !why.empty()) {
    return refusal(400, why);
  }
  if (calibration_part) {
    // Answered 500, not 400: by this point every part of the request has passed its check.
    if (std::string why = backend->set_calibration(calibration); !why.empty()) {
      return refusal(500, why);
    }
  }
  if (split.has_listen) backend->set_listen(split.target);
  // The reply is built after every change, from the settings returned by change_settings and the
  // calibration now in force, with the listen target added under "listen".
  nlohmann::json answer = nlohmann::json::parse(settings_reply_json(now, backend->calibration()));
  answer["listen"] = listen_target_json(backend->listen_target());
  return json_response(200, answer.dump());
}

Response listen_wav(Backend *backend, const std::string &query) {
  ClipRequest request;
  if (std::string why = parse_clip_query(query, &request); !why.empty()) {
    return refusal(400, "listen.wav: " + why);
  }
  Clip clip = backend->listen_clip(request);
  // The clip's own status and reason are passed through when it is not 200.
  if (clip.status != 200) return refusal(clip.status, clip.reason);
  return Response{200, "audio/wav", std::move(clip.wav), "attachment; filename=\"listen.wav\""};
}

}  // namespace

Response route(Backend *backend, const std::string &method, const std::string &uri,
               const std::string &body) {
  const size_t mark = uri.find('?');
  const std::string path = uri.substr(0, mark);
  // A URI without '?' has an empty query; the '?' itself belongs to neither part.
  const std::string query = mark == std::string::npos ? "" : uri.substr(mark + 1);
  struct Get {
    const char *uri;
    Response (*answer)(Backend *);
  };
  // Captureless lambdas convert to the plain function pointers of Get, so the table can be a
  // static array built once.
  static const Get gets[] = {
      {"/",
       [](Backend *) {
         return Response{200, "text/html; charset=utf-8", kIndexHtml, ""};
       }},
      {"/index.html",
       [](Backend *) {
         return Response{200, "text/html; charset=utf-8", kIndexHtml, ""};
       }},
      {"/camera.js",
       [](Backend *) {
         return Response{200, "text/javascript; charset=utf-8", kCameraJs, ""};
       }},
      {"/video.js",
       [](Backend *) {
         return Response{200, "text/javascript; charset=utf-8", kVideoJs, ""};
       }},
      {"/audio.js",
       [](Backend *) {
         return Response{200, "text/javascript; charset=utf-8", kAudioJs, ""};
       }},
      {"/audio-worklet.js",
       [](Backend *) {
         return Response{200, "text/javascript; charset=utf-8", kAudioWorkletJs, ""};
       }},
      {"/methods.js",
       [](Backend *) {
         return Response{200, "text/javascript; charset=utf-8", kMethodsJs, ""};
       }},
      {"/api/status",
       [](Backend *b) { return json_response(200, status_json(b->current_status())); }},
      {"/api/geometry", [](Backend *b) { return json_response(200, b->geometry()); }},
      {"/api/map.npy", map_npy},
  };
  if (path == "/api/settings") {
    if (method != "POST") return refusal(405, "use POST with a JSON object");
    return settings(backend, body);
  }
  if (path == "/api/listen.wav") {
    if (method != "GET" && method != "HEAD") return refusal(405, "use GET");
    return listen_wav(backend, query);
  }
  for (const Get &get : gets) {
    if (path != get.uri) continue;
    // The method is checked only after the path matches, so a known path with the wrong method
    // gets 405, not 404.
    if (method != "GET" && method != "HEAD") return refusal(405, "use GET");
    return get.answer(backend);
  }
  // The echoed path is cut to 200 characters, which keeps the message short for very long request
  // paths.
  return refusal(404, "no such path: " + path.substr(0, 200));
}

}  // namespace zelcamera
