#pragma once

// The public headers include this one first: a program compiled below C++17 is told what it needs
// before the first construct of the headers that it cannot compile.

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "krel needs C++17"
#endif
