/*
 * Gives each error code a name and a message, both taken from ZEL_ERRNO_MAP, and checks at compile
 * time that the table's positions match the codes. The C functions use this table to reset, test
 * and print an error.
 */
#include "zelerror.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace {

struct CodeEntry {
  std::string_view name;
  std::string_view text;
};

// The table has one entry per ZEL_ERRNO_MAP item, in list order. The name gets a ZEL_ prefix, and
// the code itself is not stored.
constexpr std::array<CodeEntry, ZEL_ERRNO_COUNT> _zelarray_errors = {{
#define ZEL_ERRNO_ENTRY(name, code, message) {"ZEL_" #name, message},
    ZEL_ERRNO_MAP(ZEL_ERRNO_ENTRY)
#undef ZEL_ERRNO_ENTRY
}};

// The table's positions and the codes come from the same list; this catches a gap or a reorder.
#define ZEL_ERRNO_CHECK(name, code, message) \
  static_assert(_zelarray_errors[code].text == std::string_view(message));
ZEL_ERRNO_MAP(ZEL_ERRNO_CHECK)
#undef ZEL_ERRNO_CHECK

constexpr const char *unknown_code = "unknown error";

// Negative codes and codes past the table's end both get "unknown error", as text and as name.
bool is_code(int code) {
  return code >= 0 && code < static_cast<int>(_zelarray_errors.size());
}

}  // namespace

extern "C" {

void zelarray_init_zelerror(zelerror *err) {
  zel_report(err, ZEL_OK);
}

// A null err counts as no error.
zelbool zelarray_check_zelerror(zelerror *err) {
  return (err != nullptr && *err != ZEL_OK) ? zel_true : zel_false;
}

const char *zelarray_strerror(int code) {
  return is_code(code) ? _zelarray_errors[code].text.data() : unknown_code;
}

const char *zelarray_err_name(int code) {
  return is_code(code) ? _zelarray_errors[code].name.data() : unknown_code;
}

const char *zelarray_version(void) {
  return ZEL_VERSION_TEXT;
}

void zelarray_perror(zelerror *err, const char *text) {
  // A null err is looked up as -1, so it prints "unknown error".
  fprintf(stderr, "%s: %s\n", text != nullptr ? text : "",
          zelarray_strerror(err != nullptr ? *err : -1));
}

}  // extern "C"
