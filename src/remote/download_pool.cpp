#include "remote/download_pool.h"

namespace zubremote {

DownloadPool::DownloadPool(unsigned threads) {
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
}

DownloadPool::~DownloadPool() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_tasks);
    }
    m_wake.notify_all();
    for (Task& task : dropped) task(false);
    for (std::thread& t : m_threads) t.join();
}

bool DownloadPool::Enqueue(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return false;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

void DownloadPool::Work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty()) return;  // stopping
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task(true);
    }
}

}  // namespace zubremote
