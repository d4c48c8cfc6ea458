#pragma once
// A few threads of a service's own for its background transfers. Transfers wait on the network, so
// they must not occupy the workers of the parallel algorithms; the pool has the same size on every
// machine, one core included.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zubremote {

class DownloadPool {
public:
    // A task is run with true, or, when the pool stops before it started, with false (so that its
    // waiters are still told).
    using Task = std::function<void(bool run)>;

    explicit DownloadPool(unsigned threads);
    // Stops: tasks not started yet are called with false; running ones are joined.
    ~DownloadPool();
    DownloadPool(const DownloadPool&) = delete;
    DownloadPool& operator=(const DownloadPool&) = delete;

    // False (and the task not kept) once the pool is stopping.
    bool Enqueue(Task task);

private:
    void Work();

    std::mutex m_mutex;  // guards m_tasks and m_stopping
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace zubremote
