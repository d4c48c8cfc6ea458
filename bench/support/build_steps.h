#pragma once
// The steps of a build as its observer reports them: the moment each one begins, with the
// process's processor time and memory then, and the names the benchmarks print for them.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/observers.h"
#include "support/process.h"

namespace zubbench {

struct StepMark {
    unsigned step;
    Clock::time_point at;
    double cpu;
    uint64_t peakKiB;
    uint64_t rssKiB;
};

// Marks the Begin of every step (the step-typed Begin forwards to this one); `Observer` is the
// builder's or the updater's observer.
template <typename Observer>
class StepClock : public Observer {
public:
    using Observer::Begin;
    void Begin(uint64_t total, unsigned step) override {
        Mark(step);
        Observer::Begin(total, step);
    }
    // A mark of the caller's own, for a stage that reports no step.
    void Mark(unsigned step) {
        marks.push_back({step, Clock::now(), ProcessCpuSeconds(), PeakResidentKiB(), ResidentKiB()});
    }
    std::vector<StepMark> marks;
};

// The name of a build step that starts a stage of its own; null for a step counted with the one
// it runs in.
inline const char* BuildStepName(unsigned step) {
    switch (step) {
        case 1: return "chunk sort";
        case 2: return "merge";
        case 3: return "duplicate removal";
        case 4: return "subdivision";
        case 5: return "metadata columns";
        case 6: return "accelerator table";
        case 7: return "LOD: node cache, leaves";
        case 30: return "LOD: per-leaf radii";
        case 31: return "LOD: spacing, leaf radii";
        case 33: return "LOD: selection";
        case 34: return "LOD: tree";
        case 35: return "LOD: points";
        case 36: return "LOD: nodes, columns; commit, index";
        case 16: return "point sizes";
        case 8: return "end";
        default: return nullptr;
    }
}

// One stage's line: its time and points per second, the processor time it used and the memory at
// its end.
inline void PrintStep(const char* name, const StepMark& from, const StepMark& to, uint64_t n) {
    const double seconds = std::chrono::duration<double>(to.at - from.at).count(), cpu = to.cpu - from.cpu;
    std::printf("  %-36s %8.3f s %12.0f points/s   CPU %8.3f s (%5.1f cores)   RSS peak so far %7.1f, at the end "
                "%7.1f MiB\n",
                name, seconds, static_cast<double>(n) / seconds, cpu, seconds > 0 ? cpu / seconds : 0.0,
                static_cast<double>(to.peakKiB) / 1024, static_cast<double>(to.rssKiB) / 1024);
}

// Every stage from its step's mark to the next named one's: the first, `first`, from `start` and
// the last until `end`. `name` names a step's stage, or answers null for a step that is counted
// with the stage it runs in.
template <typename Namer>
void PrintStages(const char* first, const StepMark& start, const std::vector<StepMark>& marks, const StepMark& end,
                 uint64_t n, Namer name) {
    const char* current = first;
    const StepMark* from = &start;
    for (const StepMark& m : marks) {
        const char* next = name(m.step);
        if (!next) continue;
        PrintStep(current, *from, m, n);
        current = next;
        from = &m;
    }
    PrintStep(current, *from, end, n);
}

}  // namespace zubbench
