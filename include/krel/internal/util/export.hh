#pragma once

// Symbols of the library that applications reach (the C interface, and the functions and data that
// the header templates call) are marked KREL_API; everything else stays hidden in libkrel.so.
#define KREL_API __attribute__((visibility("default")))
