#pragma once

// The legacy group layer that header templates, the C interface, the loops and the pipelines call:
// each function checks its arguments and calls the group operations.

#include <krel/internal/task/group.hh>
#include <krel/internal/util/export.hh>
#include <krel/internal/util/krel_shared_ptr.hh>

#include <string>

namespace krel::internal {
class task;
}

namespace krel::internal::legacy {

using group_shared_ptr = krel_shared_ptr<group>;

KREL_API group_shared_ptr create_group();
KREL_API group_shared_ptr create_group(const char* name);
KREL_API group_shared_ptr create_group(const std::string& name);

// The group whose tasks belong to both; null when either is null.
KREL_API group_shared_ptr intersect(const group_shared_ptr& a, const group_shared_ptr& b);
KREL_API group_shared_ptr operator&(const group_shared_ptr& a, const group_shared_ptr& b);

KREL_API void join_group(const group_shared_ptr& g, const krel_shared_ptr<task>& t);
KREL_API void wait_for(const group_shared_ptr& g);
// On a thread that runs no task: polls the group's count a while before it blocks.
KREL_API void spin_wait_for(const group_shared_ptr& g);
KREL_API void finish_after(const group_shared_ptr& g);
KREL_API void cancel(const group_shared_ptr& g);
KREL_API bool canceled(const group_shared_ptr& g);

}  // namespace krel::internal::legacy
