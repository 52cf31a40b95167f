#pragma once

// The device kinds that have used a buffer: one flag per kind, in the order processor cores, GPU,
// signal processor. Built and read directly through its flags.
//
//   krel::device_set used;
//   used.cpu = true;

namespace krel {

struct device_set {
  bool cpu = false;
  bool gpu = false;
  bool zentrix = false;
};

}  // namespace krel
