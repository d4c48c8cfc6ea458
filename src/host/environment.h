#pragma once
// Process environment and machine facts.
#include <cstdint>
#include <optional>
#include <string>

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> JexGetEnv(const char* name);

// The directory for temporary files: TMPDIR when set, else the system's.
std::string JexGetTempDirectory();

// Bytes of physical memory available to this process: MemAvailable, capped by the cgroup's
// memory limit when there is one.
uint64_t JexGetAvailablePhysicalMemory();

// Hands the heap's free pages back to the system. Phases that free large working sets call it, so
// that the next phase's resident memory starts from what is still in use.
void JexReleaseFreeMemory();

namespace JexThreads {
// Processors this process may run on (affinity-aware), at least 1.
unsigned GetProcessorsNumber();
}  // namespace JexThreads
