// CPU time used so far, in milliseconds: by the whole process (every
// thread) or by the calling thread alone. Shared by the tests and the
// benchmarks.
#pragma once

#include <ctime>

namespace lornit::test {

inline double CpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double ProcessCpuMs() { return CpuMs(CLOCK_PROCESS_CPUTIME_ID); }
inline double ThreadCpuMs() { return CpuMs(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace lornit::test
