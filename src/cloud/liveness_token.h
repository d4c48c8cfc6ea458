#pragma once
// What iterators and point sets hold of the cloud they read: the cloud retires the token before it
// goes away, and a holder that finds it retired answers null instead of touching the cloud. A
// holder reads the cloud only while it holds the token's shared side, so the cloud cannot be
// destroyed in the middle of a read.
#include <memory>
#include <mutex>
#include <shared_mutex>

class ZubPCLivenessToken {
public:
    // The shared side for the length of one read; Alive() tells whether the cloud may be used.
    class Use {
    public:
        explicit Use(const std::shared_ptr<ZubPCLivenessToken>& token) : m_token(token.get()) {
            if (m_token) m_token->m_mutex.lock_shared();
        }
        ~Use() {
            if (m_token) m_token->m_mutex.unlock_shared();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        bool Alive() const { return m_token && m_token->m_alive; }

    private:
        ZubPCLivenessToken* m_token;
    };

    // Waits for the reads under way, then makes every later one find the cloud gone. Idempotent.
    void Retire() {
        std::unique_lock lock(m_mutex);
        m_alive = false;
    }

private:
    std::shared_mutex m_mutex;
    bool m_alive = true;  // guarded by m_mutex
};
