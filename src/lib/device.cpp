/*
 * Turns device kinds into lower-case names and a device set into a list of them. Each name is
 * followed by a space, the last one too: cpu with gpu gives "cpu gpu ", and an empty set gives an
 * empty string.
 */
#include <krel/device.hh>

namespace krel {

std::string to_string(device_type type) {
  switch (type) {
    case device_type::gpu:
      return "gpu";
    case device_type::zentrix:
      return "zentrix";
    default:
      return "cpu";
  }
}

std::string device_set::to_string() const {
  std::string text;
  // The order must match the numeric values of device_type, because the loop casts the position to
  // name the member.
  const bool members[] = {cpu, gpu, zentrix};
  for (int kind = 0; kind < 3; ++kind) {
    if (members[kind]) text += krel::to_string(static_cast<device_type>(kind)) + ' ';
  }
  return text;
}

}  // namespace krel
