#pragma once

#include <krel/internal/util/export.hh>

#include <string>
#include <typeinfo>

namespace krel::internal {

struct KREL_API demangler {
  // The type's raw name without one leading '*'; no demangling is done.
  static std::string do_work(const std::type_info& type);
};

}  // namespace krel::internal
