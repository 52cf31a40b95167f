#pragma once

// Everything of krel's C++ interface.

#include <krel/events.hh>
#include <krel/exception.hh>
#include <krel/group.hh>
#include <krel/pipeline.hh>
#include <krel/runtime.hh>
#include <krel/task.hh>
