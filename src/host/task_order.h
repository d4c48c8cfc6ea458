#pragma once
// The orderings of one oneTBB loop or task group, announced to ThreadSanitizer.
//
// oneTBB as Debian builds it is not instrumented: ThreadSanitizer does not see a loop's tasks begin
// after the caller spawned them, nor the caller go on only after the tasks ended. Every record
// written in one parallel phase and read in the next then looks like a race, and each such address
// costs a pass through the sanitizer's report path even where a suppression hides the report.
//
//     zub::TaskOrder order;                       // the caller's work so far comes before the tasks
//     tbb::parallel_for(range, order.Tasks(body));
//     order.Joined();                             // the tasks come before the caller's work from here
//
// The start and the end of the tasks use two objects, so tasks of one loop stay unordered among
// each other and a race between two of them is still reported.
//
// An object handed from one task to another through a oneTBB queue is announced the same way:
//
//     zub::TaskOrder::HandOver(buffer);           // what this task did with it comes before ...
//     queue.push(buffer);
//     if (queue.try_pop(buffer)) zub::TaskOrder::TakeOver(buffer);   // ... what its taker does
//
// Outside ThreadSanitizer builds everything here compiles to nothing.
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define ZUB_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUB_THREAD_SANITIZER 1
#endif
#endif

#if defined(ZUB_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace zub {

#if defined(ZUB_THREAD_SANITIZER)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

class TaskOrder {
public:
    TaskOrder() noexcept { Start(); }
    TaskOrder(const TaskOrder&) = delete;
    TaskOrder& operator=(const TaskOrder&) = delete;
    // Past a failure the tasks may not all have ended: the caller's work after it is still ordered
    // after those that did.
    ~TaskOrder() { Joined(); }

    // For an object that serves several loops one after the other: the caller's work up to here
    // comes before the tasks of the next one.
    void Start() const noexcept { Release(&m_start); }

    // `body`, to be called by the tasks: each call begins after the caller's work before the loop
    // and ends before `Joined`. The wrapper holds a copy of `body` and refers to this object;
    // other builds get `body` itself.
    template <typename Body>
    auto Tasks(Body&& body) const {
        if constexpr (kThreadSanitizer) {
            return [this, body = std::forward<Body>(body)](auto&&... args) -> decltype(auto) {
                Acquire(&m_start);
                const Ended ended{this};
                return body(std::forward<decltype(args)>(args)...);
            };
        } else {
            return std::forward<Body>(body);
        }
    }

    // After the loop or the group's wait: what every task did comes before what follows.
    void Joined() const noexcept { Acquire(&m_done); }

    // Before `object` is queued for another task: this thread's work so far comes before whatever
    // follows a later `TakeOver(object)`.
    static void HandOver(const void* object) noexcept { Release(object); }
    // After `object` was taken from the queue.
    static void TakeOver(const void* object) noexcept { Acquire(object); }

private:
    struct Ended {
        const TaskOrder* order;
        ~Ended() { Release(&order->m_done); }
    };

#if defined(ZUB_THREAD_SANITIZER)
    static void Acquire(const void* at) noexcept { __tsan_acquire(const_cast<void*>(at)); }
    static void Release(const void* at) noexcept { __tsan_release(const_cast<void*>(at)); }
#else
    static void Acquire(const void*) noexcept {}
    static void Release(const void*) noexcept {}
#endif

    // Only their addresses are used.
    char m_start = 0;
    char m_done = 0;
};

}  // namespace zub
