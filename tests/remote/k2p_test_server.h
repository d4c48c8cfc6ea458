#pragma once
// A loopback K2P service for tests and benchmarks: it serves a block-split repository directory (or
// files held in memory) block by block, their sizes, a health check and a CAS login, over https
// with the per-run test certificates or over http. It counts what it is asked.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zubtest {

class K2PTestServer {
public:
    struct Options {
        bool tls = true;
        // Connections kept open between requests (for throughput); stopping then waits up to 2 s.
        bool keepAlive = false;
        std::filesystem::path root;  // a block-split repository: NAME/0, NAME/1, ...
        std::string user = "surveyor";
        std::string password = "p@ss word&=";
        std::string loginParameter = "LT-7-abc";
        std::string ticket = "ST-9-xyz";
    };

    explicit K2PTestServer(Options options);
    ~K2PTestServer();
    K2PTestServer(const K2PTestServer&) = delete;
    K2PTestServer& operator=(const K2PTestServer&) = delete;

    std::string BaseURL() const;
    uint16_t Port() const { return m_port; }
    // A file served from memory in blocks of `blockBytes`, besides those of the root.
    void AddMemoryFile(const std::string& name, std::shared_ptr<const std::string> data, uint64_t blockBytes);
    // Each block answer waits this long first (interrupted when the server stops).
    void SetBlockDelay(int milliseconds) { m_blockDelayMs.store(milliseconds); }

    uint64_t BlockRequests() const { return m_blockRequests.load(); }
    uint64_t BlockRequests(const std::string& remoteName) const;
    uint64_t SizeRequests() const { return m_sizeRequests.load(); }
    // The request targets and bodies of the login POSTs.
    std::vector<std::pair<std::string, std::string>> LoginPosts() const;

private:
    struct MemoryFile {
        std::shared_ptr<const std::string> data;
        uint64_t blockBytes;
    };
    void Routes();
    // The served bytes of "NAME/i": `length` bytes of `bytes` from `start`; false when there is no such block.
    bool Block(const std::string& zubUrl, const std::string& remoteName, std::shared_ptr<const std::string>& bytes,
               uint64_t& start, uint64_t& length) const;
    bool Size(const std::string& zubUrl, const std::string& name, uint64_t& size) const;
    bool Confined(const std::string& zubUrl, const std::string& name, std::filesystem::path& out) const;

    Options m_options;
    std::unique_ptr<httplib::Server> m_server;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_blockDelayMs{0};
    std::atomic<uint64_t> m_blockRequests{0};
    std::atomic<uint64_t> m_sizeRequests{0};
    mutable std::mutex m_mutex;  // guards the maps and the login records
    std::map<std::string, MemoryFile> m_memory;
    std::map<std::string, uint64_t> m_blockRequestsByName;
    std::vector<std::pair<std::string, std::string>> m_loginPosts;
};

}  // namespace zubtest
