// The cluster service of the NT platform, as much as set-up needs of it:
// opening the local cluster (or one by its name), closing it, and closing
// an enumeration handle.
//
// This machine belongs to a cluster when the file root()/cluster/name holds
// the cluster's name (one line); without it no cluster opens. The test
// switch root()/cluster/fail (one decimal NT error number) makes every
// open fail with that error.
#pragma once

#include <cstdint>
#include <string>

#include "ntshim/root.h"

namespace ntshim::cluster {

using Handle = uintptr_t;    // 0: none
using EnumHandle = uintptr_t;

inline constexpr uint32_t kErrClusterNodeNotMember = 5052;  // this node is in no cluster
inline constexpr uint32_t kErrClusterNotFound = 5009;       // no cluster of that name

// OpenCluster: nullptr or an empty name is the local cluster; a name must
// be this machine's cluster's (any case). 0 with *err set on failure.
NTSHIM_EXPORT Handle open_cluster(const std::u16string* name, uint32_t* err = nullptr);
// CloseCluster: true for a handle open_cluster gave, false otherwise.
NTSHIM_EXPORT bool close_cluster(Handle h);
// ClusterCloseEnum: 0, or 6 (invalid handle) for 0.
NTSHIM_EXPORT uint32_t cluster_close_enum(EnumHandle e);
// The name of this machine's cluster, "" when it is in none.
NTSHIM_EXPORT std::string cluster_name();
// Test switch: every open fails with error (0 lifts it).
NTSHIM_EXPORT bool set_open_failure(uint32_t error);
// Makes this machine a member of the named cluster ("" leaves it).
NTSHIM_EXPORT bool set_cluster_name(const std::string& name);
// How many handles are open in this process.
NTSHIM_EXPORT int open_handles();

}  // namespace ntshim::cluster
