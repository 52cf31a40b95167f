#pragma once

#include <cstddef>

// The position of a site as messages print it: the path relative to the source root without its
// extension ("src/lib/internal/util/strprintf"), the line and the unqualified function name.
//
// The library is compiled with -fmacro-prefix-map, so __FILE__ is already relative there. Public
// headers are also compiled by applications from an install prefix ("/usr/include/krel/..."); their
// path is cut back to "include/krel/..." so that a site reports the same position everywhere.

namespace krel::internal::site_detail {

template <std::size_t N>
struct path_text {
  char text[N] = {};
};

constexpr bool has_prefix(const char* path, std::size_t at, const char* prefix) {
  for (std::size_t i = 0; prefix[i] != '\0'; ++i)
    if (path[at + i] != prefix[i]) return false;
  return true;
}

// Start of the last "include/krel/" that begins the path or follows a '/'; 0 when there is none.
template <std::size_t N>
constexpr std::size_t begin_of_project_path(const char (&path)[N]) {
  constexpr const char* marker = "include/krel/";
  constexpr std::size_t marker_length = 13;
  std::size_t begin = 0;
  for (std::size_t i = 0; i + marker_length < N; ++i)
    if ((i == 0 || path[i - 1] == '/') && has_prefix(path, i, marker)) begin = i;
  return begin;
}

// End of the path without the extension of its last component.
template <std::size_t N>
constexpr std::size_t end_of_stem(const char (&path)[N]) {
  std::size_t end = N - 1;
  for (std::size_t i = N - 1; i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  }
  return end;
}

template <std::size_t N>
constexpr path_text<N> project_path(const char (&path)[N]) {
  path_text<N> result{};
  const std::size_t begin = begin_of_project_path(path);
  const std::size_t end = end_of_stem(path);
  for (std::size_t i = begin; i < end; ++i) result.text[i - begin] = path[i];
  return result;
}

}  // namespace krel::internal::site_detail

// The calling site's source path as a C string with static storage, computed at compile time.
#define KREL_SOURCE_PATH                                                                  \
  ([]() -> const char* {                                                                  \
    static constexpr auto krel_site_path = ::krel::internal::site_detail::project_path(__FILE__); \
    return krel_site_path.text;                                                           \
  }())
