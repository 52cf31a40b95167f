#pragma once

// Which sanitizer the library is built with: stack switches must be announced to it.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KREL_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define KREL_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KREL_ADDRESS_SANITIZER)
#define KREL_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(KREL_THREAD_SANITIZER)
#define KREL_THREAD_SANITIZER 1
#endif
