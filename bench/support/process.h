#pragma once
// What the kernel says of this process (/proc/self, getrusage, the thread's clock), the machine's
// load, and a child process per measured configuration, so that each one's peak resident memory
// and counters are its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

namespace zubbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The number after `key` on the line of `file` that starts with it; 0 when there is none.
inline uint64_t ProcField(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
    return 0;
}

// Peak resident memory of this process so far (VmHWM), in KiB; 0 when unknown.
inline uint64_t PeakResidentKiB() { return ProcField("/proc/self/status", "VmHWM:"); }

// Resident memory now (VmRSS), in KiB.
inline uint64_t ResidentKiB() { return ProcField("/proc/self/status", "VmRSS:"); }

// The peak resident memory counts from here on.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes passed to read calls so far (rchar of /proc/self/io).
inline uint64_t CharsRead() { return ProcField("/proc/self/io", "rchar:"); }

// User and system time of the whole process so far: on a shared machine it says what a step
// would take on idle cores, which its wall time does not.
inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time of the calling thread.
inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The load average over the last minute.
inline double LoadAverage() {
    double load[3] = {0, 0, 0};
    return getloadavg(load, 3) > 0 ? load[0] : 0.0;
}

// Runs `body` in a child process and answers its exit code (1 when it did not end normally).
// Output is flushed on both sides: the child ends with _exit, which flushes nothing.
inline int RunInChild(const std::function<int()>& body) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int code = body();
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

}  // namespace zubbench
