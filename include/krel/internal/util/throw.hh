#pragma once

// Throw sites: the message is formatted with strprintf and the exception carries the site.
//
//   if (task == nullptr) KREL_THROW(krel::internal::api_assert_exception, "null task_ptr");
//   KREL_THROW(krel::api_exception, "cannot add %d dependences", count);

#include <krel/exception.hh>
#include <krel/internal/util/site.hh>
#include <krel/internal/util/strprintf.hh>

#define KREL_THROW_AT(exception_type, file, line, function, format, ...) \
  throw exception_type(::krel::internal::strprintf(format, ##__VA_ARGS__), file, line, function)

#define KREL_THROW(exception_type, format, ...) \
  KREL_THROW_AT(exception_type, KREL_SOURCE_PATH, __LINE__, __func__, format, ##__VA_ARGS__)
