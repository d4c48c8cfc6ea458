#pragma once
// Child processes for cross-process tests: the test binary run again for one test, or a fork that
// runs a function. The child keeps the parent's whole environment (sanitizer options, TMPDIR, the
// fixtures directory), with the given entries added or replaced.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zubtest {

// How a child process ended.
struct ChildExit {
    bool exited = false;  // it ended by itself, with `code`
    int code = -1;
    int signal = 0;  // the signal that ended it; 0 when it exited
    bool Succeeded() const { return exited && code == 0; }
    bool KilledBy(int sig) const { return !exited && signal == sig; }
};

class ChildProcess {
public:
    // Runs this test binary again with only `test` ("Suite.Name"; disabled tests may be named, so
    // that a child's half of a test does not run on its own). Entries of `environment` are
    // "NAME=value".
    static ChildProcess RunTest(const std::string& test, const std::vector<std::string>& environment = {});
    // Forks; the child runs `body` and exits with its answer without running any destructor of
    // the parent's objects.
    static ChildProcess Fork(const std::function<int()>& body);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and reaped.
    ~ChildProcess();

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // Waits for the end of the child; a child that never started answers a default ChildExit.
    ChildExit Wait();
    void Kill(int signal);

private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    pid_t m_pid = -1;
};

// The parent's environment with `overrides` ("NAME=value") added or replacing same-named entries.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides);

}  // namespace zubtest
