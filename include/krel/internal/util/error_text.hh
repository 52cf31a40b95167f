#pragma once

#include <cstring>
#include <string>

namespace krel::internal {

namespace error_text_detail {
// strerror_r comes in two forms: the XSI one returns a status and fills the buffer, the GNU one
// (glibc with _GNU_SOURCE, which g++ defines) returns the text and may leave the buffer empty.
inline const char* text_of(int status, const char* buffer) { return status == 0 ? buffer : ""; }
inline const char* text_of(const char* text, const char*) { return text; }
}  // namespace error_text_detail

// The system's text for an error code.
inline std::string error_text(int code) {
  char buffer[1024] = {};
  return error_text_detail::text_of(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace krel::internal
