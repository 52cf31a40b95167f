#pragma once

// The kinds of device that work and power requests can be steered to, and sets of them.
//
//   krel::device_set devices;                 // empty
//   devices.cpu = true;
//   devices.gpu = true;
//   krel::power::request_mode(krel::power::mode::efficient, std::chrono::milliseconds(500), devices);
//   std::string text = devices.to_string();   // "cpu gpu "
//   std::string name = krel::to_string(krel::device_type::zentrix);   // "zentrix"

#include <krel/internal/util/cxx17.hh>

#include <krel/internal/util/export.hh>

#include <string>

namespace krel {

// The values index per-device tables.
enum class device_type { cpu = 0, gpu = 1, zentrix = 2 };

// "cpu", "gpu" or "zentrix"; "cpu" for a value outside the enumeration too.
KREL_API std::string to_string(device_type type);

// One flag per device_type, in the order of its values.
struct device_set {
  bool cpu = false;
  bool gpu = false;
  bool zentrix = false;

  // The name of every kind in the set, in value order, each followed by one space.
  KREL_API std::string to_string() const;
};

}  // namespace krel
