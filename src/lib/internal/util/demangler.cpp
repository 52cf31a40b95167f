/*
 * Copies a type's name() text into a string, without a leading '*'.
 */
#include <krel/internal/util/demangler.hh>

namespace krel::internal {

std::string demangler::do_work(const std::type_info& type) {
  const char* name = type.name();
  return std::string(name[0] == '*' ? name + 1 : name);
}

}  // namespace krel::internal
