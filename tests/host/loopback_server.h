#pragma once
// A loopback HTTP server that answers with exactly the bytes a test gives, for the faults a real
// server never makes: answers cut off anywhere, malformed status lines, silence. Optionally over TLS
// with the test certificates (or with a certificate the client does not trust). One thread per connection; every connection is closed after one answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zubtest {

class RawHttpServer {
public:
    struct Exchange {
        std::string head;  // request line and header lines
        std::string body;
        std::string Target() const;  // the request target of the request line
        std::string Header(const std::string& name) const;  // "" when absent; name without regard to case
    };

    class Reply {
    public:
        // False once the peer is gone.
        bool Write(const std::string& bytes);
        // Sleeps, waking early when the server stops; false when it stopped.
        bool Sleep(int milliseconds);

    private:
        friend class RawHttpServer;
        Reply(RawHttpServer& server, int fd, void* ssl) : m_server(server), m_fd(fd), m_ssl(ssl) {}
        RawHttpServer& m_server;
        int m_fd;
        void* m_ssl;
    };

    using Responder = std::function<void(const Exchange&, Reply&)>;

    enum class Transport { Plain, Tls, UntrustedTls };

    RawHttpServer(Transport transport, Responder responder);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    uint16_t Port() const { return m_port; }
    // http://127.0.0.1:port or https://...
    std::string BaseURL() const;
    int Requests() const { return m_requests.load(); }
    std::vector<Exchange> Received() const;
    // Closes the listening socket: later connections are refused.
    void StopListening();

private:
    void Accept();
    void Serve(int fd);

    bool m_tls;
    Responder m_responder;
    int m_listen = -1;
    uint16_t m_port = 0;
    void* m_context = nullptr;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_requests{0};
    mutable std::mutex m_mutex;  // guards m_received and m_connections
    std::vector<Exchange> m_received;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

// A complete answer: status line, the given header lines, Content-Length and the body.
std::string HttpAnswer(int status, const std::string& body, const std::vector<std::string>& headers = {});

}  // namespace zubtest
