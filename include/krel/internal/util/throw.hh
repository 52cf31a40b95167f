#pragma once

// Throw sites: the message is formatted with strprintf and the exception carries the site.
//
//   if (task == nullptr) KREL_THROW(krel::internal::api_assert_exception, "null task_ptr");
//   KREL_THROW(krel::api_exception, "cannot add %d dependences", count);
//
// The format is the first of the variadic arguments, so that a message without arguments needs no
// extension of the language.

#include <krel/exception.hh>
#include <krel/internal/util/site.hh>
#include <krel/internal/util/strprintf.hh>

#define KREL_THROW_AT(exception_type, file, line, function, ...) \
  throw exception_type(::krel::internal::strprintf(__VA_ARGS__), file, line, function)

#define KREL_THROW(exception_type, ...) \
  KREL_THROW_AT(exception_type, KREL_SOURCE_PATH, __LINE__, __func__, __VA_ARGS__)
