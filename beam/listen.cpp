// Time-domain delay-and-sum toward points, streaming.
#include "beam_internal.h"

extern "C" {

zelbeam_listener_t *zelbeam_listener_create(const zelbeam_geometry_t *, const double *, int,
                                            const zelbeam_settings_t *, zelbeam_error *err) {
  zelbeam_report(err, ZELBEAM_ENOMEM);
  return nullptr;
}

void zelbeam_listener_free(zelbeam_listener_t *) {}

size_t zelbeam_listener_push(zelbeam_listener_t *, const float *, size_t, int, float *, size_t,
                             zelbeam_error *err) {
  zelbeam_report(err, ZELBEAM_ENULL);
  return 0;
}

void zelbeam_listener_set_point(zelbeam_listener_t *, int, const double *, zelbeam_error *err) {
  zelbeam_report(err, ZELBEAM_ENULL);
}

void zelbeam_listener_reset(zelbeam_listener_t *, zelbeam_error *err) {
  zelbeam_report(err, ZELBEAM_ENULL);
}

}  // extern "C"
