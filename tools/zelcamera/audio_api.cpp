/*
 * Converts listening's wire forms to and from plain values: it parses the "listen" setting (also
 * splitting it out of a settings body), clip queries and page reports, and it writes WAV bytes,
 * ZPCM chunks and the status JSON. Every parser fills a local value and copies it to the caller
 * only after all checks pass, so a refused input leaves the caller's value untouched. Each returns
 * "" on success or the reason text. Binary fields are copied with memcpy at fixed offsets in host
 * byte order.
 */
#include "audio_api.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zelcamera {
namespace {

using nlohmann::json;

constexpr const char *kListenForm = "listen must be [x, y, z] in metres, \"peak\" or null";

// The caller must already have sized `out` to hold `at + sizeof value` bytes; memcpy avoids any
// alignment demand on the offset.
template <class T>
void put(std::string *out, size_t at, T value) {
  std::memcpy(out->data() + at, &value, sizeof value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query value; '+' is a space as forms send it. False on a bad escape.
bool url_decode(const std::string &text, std::string *out) {
  out->clear();
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '+') {
      out->push_back(' ');
    } else if (text[k] != '%') {
      out->push_back(text[k]);
    } else {
      // A '%' without two characters after it gives -1 and is refused, so "50%" and "%4" both
      // fail. For example, "%41" gives 4*16+1 = 65, and k then skips the two digits.
      const int hi = k + 1 < text.size() ? hex_digit(text[k + 1]) : -1;
      const int lo = k + 2 < text.size() ? hex_digit(text[k + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      k += 2;
    }
  }
  return true;
}

// A whole finite decimal number, nothing before or after it.
bool parse_finite(const std::string &text, double *out) {
  // strtod would skip leading spaces, so they are refused here. The end check refuses trailing
  // text such as "1.5m", ERANGE refuses values like "1e999", and isfinite refuses the "inf" and
  // "nan" that strtod accepts.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0) return false;
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

json number_or_null(double v) {
  // JSON has no NaN or infinity, and quantile returns NaN for an empty list, so a page with no
  // timings yet shows null.
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// Median and 99th percentile of recent times, in milliseconds.
json times_json(const std::vector<double> &ms) {
  return json{{"median", number_or_null(quantile(ms, 0.5))},
              {"p99", number_or_null(quantile(ms, 0.99))},
              {"count", ms.size()}};
}

}  // namespace

// Any other shape, such as a two-element array or an object, falls through to kListenForm.
std::string parse_listen(const json &value, ListenTarget *target) {
  ListenTarget t;
  if (value.is_null()) {
    t.kind = ListenTarget::kOff;
  } else if (value.is_string()) {
    if (value.get<std::string>() != "peak") return kListenForm;
    t.kind = ListenTarget::kPeak;
  } else if (value.is_array() && value.size() == 3) {
    for (int k = 0; k < 3; ++k) {
      if (!value[k].is_number()) return kListenForm;
      t.xyz[k] = value[k].get<double>();
      if (!std::isfinite(t.xyz[k])) return "listen: the point's coordinates must be finite";
    }
    t.kind = ListenTarget::kPoint;
  } else {
    return kListenForm;
  }
  *target = t;
  return "";
}

json listen_target_json(const ListenTarget &target) {
  switch (target.kind) {
    case ListenTarget::kPoint:
      return json::array({target.xyz[0], target.xyz[1], target.xyz[2]});
    case ListenTarget::kPeak:
      return "peak";
    case ListenTarget::kOff:
      break;
  }
  return nullptr;
}

SplitSettings split_listen(const std::string &body) {
  SplitSettings split;
  split.rest = body;
  json parsed = json::parse(body, nullptr, false);
  // Parsing does not throw. A body that is not JSON, or has no "listen", goes on byte for byte
  // with has_listen false.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("listen")) return split;
  split.has_listen = true;
  // When the value is refused, `why` is set and target keeps its default of kOff, so callers must
  // check `why` before using target.
  split.why = parse_listen(parsed["listen"], &split.target);
  parsed.erase("listen");
  // `rest` is re-serialized, so its formatting and key order may differ from the body that was
  // sent.
  split.rest = parsed.dump();
  return split;
}

std::string parse_clip_query(const std::string &query, ClipRequest *request) {
  ClipRequest r;
  bool have[3] = {false, false, false};
  // Pairs are split on '&', and empty pairs as in "x=1&&y=2" are skipped. When a key repeats, the
  // later value wins.
  for (size_t start = 0; start < query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    std::string value;
    // This branch also covers a percent escape that is bad. The key is cut to 40 characters in the
    // message.
    if (eq == std::string::npos || !url_decode(pair.substr(eq + 1), &value)) {
      const std::string shown = key.substr(0, 40);  // a named copy: GCC 12 -O3 -Wrestrict
      return "'" + shown + "' needs a value";
    }
    double v = 0;
    // The value is parsed before the key is known, so a non-numeric value is refused only for the
    // keys that need a number, and "token" may hold any text.
    const bool number = parse_finite(value, &v);
    const int axis = key == "x" ? 0 : key == "y" ? 1 : key == "z" ? 2 : -1;
    if (axis >= 0) {
      if (!number) return key + " must be a finite number (metres)";
      r.xyz[axis] = v;
      have[axis] = true;
    } else if (key == "seconds") {
      // When "seconds" is absent it stays kDefaultClipSeconds, which is 2.
      if (!number || v <= 0 || v > kMaxClipSeconds) {
        return "seconds must lie in (0, 10]";
      }
      r.seconds = v;
    } else if (key != "token") {  // the token is the access gate's, checked before
      return "unknown parameter '" + key.substr(0, 40) + "' (x, y, z, seconds)";
    }
  }
  // All three axes are required; seconds is optional.
  if (!have[0] || !have[1] || !have[2]) return "x, y and z are needed (metres)";
  *request = r;
  return "";
}

std::string wav_float_bytes(const std::vector<float> &samples, int rate) {
  // For example, 2 s at 48000 Hz gives 96000 samples, so data_bytes is 384000, the RIFF size is
  // 384036 and the file is 384044 bytes long.
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  std::string out(44 + static_cast<size_t>(data_bytes), '\0');
  std::memcpy(out.data(), "RIFF", 4);
  put(&out, 4, static_cast<uint32_t>(36 + data_bytes));
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put(&out, 16, static_cast<uint32_t>(16));
  put(&out, 20, static_cast<uint16_t>(3));  // IEEE float
  put(&out, 22, static_cast<uint16_t>(1));  // mono
  put(&out, 24, static_cast<uint32_t>(rate));
  // The byte rate is rate*4 because there is one channel of 4-byte samples. The block align is 4
  // and there are 32 bits per sample.
  put(&out, 28, static_cast<uint32_t>(rate * 4));
  put(&out, 32, static_cast<uint16_t>(4));
  put(&out, 34, static_cast<uint16_t>(32));
  std::memcpy(out.data() + 36, "data", 4);
  put(&out, 40, data_bytes);
  if (!samples.empty()) std::memcpy(out.data() + 44, samples.data(), data_bytes);
  return out;
}

std::string encode_pcm(const PcmChunk &chunk, const float *samples, size_t count) {
  // The header layout is magic 0–3, format 4–7, rate 8–11, count 12–15, first as a uint64 at 16–23
  // and arrival as a double at 24–31, which fills the 32 bytes.
  std::string out(kPcmHeaderBytes + count * sizeof(float), '\0');
  std::memcpy(out.data(), "ZPCM", 4);
  put(&out, 4, kPcmFloat32);
  put(&out, 8, chunk.rate);
  put(&out, 12, static_cast<uint32_t>(count));
  put(&out, 16, chunk.first);
  put(&out, 24, chunk.arrival);
  if (count > 0) std::memcpy(out.data() + kPcmHeaderBytes, samples, count * sizeof(float));
  return out;
}

std::string parse_page_report(const std::string &text, PageReport *report) {
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "not a JSON object";
  PageReport r;
  // A missing key is accepted and leaves the field at 0. A present key must be a non-negative
  // integer, so -1 and 5.0 are refused. has_counts is set when either key is present.
  const auto count = [&](const char *key, uint64_t *out) {
    const auto it = parsed.find(key);
    if (it == parsed.end()) return true;
    if (!it->is_number_unsigned()) return false;
    *out = it->get<uint64_t>();
    r.has_counts = true;
    return true;
  };
  if (!count("received", &r.received) || !count("underruns", &r.underruns)) {
    return "received and underruns must be whole numbers";
  }
  if (const auto it = parsed.find("play"); it != parsed.end()) {
    if (!it->is_boolean()) return "play must be true or false";
    r.has_play = true;
    r.play = it->get<bool>();
  }
  if (const auto it = parsed.find("ack"); it != parsed.end()) {
    if (!it->is_number() || !std::isfinite(it->get<double>())) return "ack must be a number";
    r.has_ack = true;
    r.ack = it->get<double>();
  }
  *report = r;
  return "";
}

// The values are taken by copy so that they can be sorted. For {10,20,30,40} and q=0.99, at=2.97,
// below=2 and above=3, giving 30+0.97*10 = 39.7. For one value, above is clamped to 0.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double at = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  const auto below = static_cast<size_t>(std::floor(at));
  const size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (at - static_cast<double>(below)) * (values[above] - values[below]);
}

json listen_status_json(const ListenStatus &s) {
  json pages = json::array();
  for (const PageListening &p : s.pages) {
    pages.push_back(json{{"page", p.page},
                         {"playing", p.playing},
                         {"samples_sent", p.samples_sent},
                         {"samples_received", p.samples_received},
                         {"underruns", p.underruns},
                         {"sent_ms", times_json(p.sent_ms)},
                         {"latency_ms", times_json(p.latency_ms)}});
  }
  // The point stays null until have_point is set, for example while following the peak before the
  // first map.
  json point = nullptr;
  if (s.have_point) point = json::array({s.point[0], s.point[1], s.point[2]});
  return json{{"available", s.available},
              {"target", listen_target_json(s.target)},
              {"point", point},
              {"rate", s.rate},
              {"format", "float32"},
              {"samples", s.samples},
              {"gaps", s.gaps},
              {"history_seconds", s.history_seconds},
              {"made_ms", times_json(s.made_ms)},
              {"pages", pages}};
}

}  // namespace zelcamera
