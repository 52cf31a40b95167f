#pragma once

// Symbols of the library that applications reach (the C interface, and the functions and data that
// the header templates call) are marked KREL_API; everything else stays hidden in libkrel.so.
#define KREL_API __attribute__((visibility("default")))
// A member of an exported class that only the library calls (member templates instantiated inside
// it, above all, which would otherwise be exported with the class).
#define KREL_LOCAL __attribute__((visibility("hidden")))

// Every header with exported declarations includes this one, so the language check reaches the
// internal headers too; the public headers include it before anything else.
#include <krel/internal/util/cxx17.hh>
