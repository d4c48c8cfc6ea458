#pragma once
// oneTBB as Debian builds it is not instrumented for ThreadSanitizer: the hand-over of a task to a
// worker, the join of a task group and the queues' hand-over are invisible to it. Every record a
// task reads that the spawning thread wrote (and every result the joining thread reads) then looks
// like a race; the suppressions hide the reports, but the checker still builds each one, which
// makes large parallel runs many times slower. These mark the orderings by hand; elsewhere they
// compile to nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// What this thread did so far is ordered before whatever follows a later ZubHappensAfter(addr).
inline void ZubHappensBefore(void* addr) { __tsan_release(addr); }
inline void ZubHappensAfter(void* addr) { __tsan_acquire(addr); }
#else
inline void ZubHappensBefore(void*) {}
inline void ZubHappensAfter(void*) {}
#endif
