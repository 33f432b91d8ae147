#pragma once
// What the load client itself spends: the cores it may use and its CPU time, so that a report
// can show whether the client, and not the server, was the limit.

#include <cstddef>

namespace load {

/// The cores this process may run on (its affinity mask), at least 1.
std::size_t affinityCores();
/// User + system seconds of the calling thread.
double threadCpuSeconds();
/// User + system seconds of the whole process, all threads.
double processCpuSeconds();

}  // namespace load
