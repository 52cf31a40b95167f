#pragma once

// Everything of krel's C++ interface.

#include <krel/internal/util/cxx17.hh>

#include <krel/affinity.hh>
#include <krel/buffer.hh>
#include <krel/device.hh>
#include <krel/events.hh>
#include <krel/exception.hh>
#include <krel/group.hh>
#include <krel/pfor_each.hh>
#include <krel/pipeline.hh>
#include <krel/power.hh>
#include <krel/runtime.hh>
#include <krel/task.hh>
