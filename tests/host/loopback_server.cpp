#include "host/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "host/test_certificates.h"

namespace zubtest {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Waits for the socket to become readable, checking the stop flag in between.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (r > 0) return true;
        if (r < 0) return false;
    }
    return false;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

std::string RawHttpServer::Exchange::Target() const {
    const size_t first = head.find(' ');
    const size_t second = head.find(' ', first + 1);
    return first == std::string::npos ? std::string() : head.substr(first + 1, second - first - 1);
}

std::string RawHttpServer::Exchange::Header(const std::string& name) const {
    const std::string lowered = Lower(head);
    const std::string key = "\r\n" + Lower(name) + ":";
    const size_t at = lowered.find(key);
    if (at == std::string::npos) return {};
    const size_t start = head.find_first_not_of(' ', at + key.size());
    return head.substr(start, head.find("\r\n", start) - start);
}

bool RawHttpServer::Reply::Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = m_ssl ? SSL_write(static_cast<SSL*>(m_ssl), bytes.data() + done, static_cast<int>(bytes.size() - done))
                            : static_cast<int>(::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RawHttpServer::Reply::Sleep(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (m_server.m_stopping.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

RawHttpServer::RawHttpServer(Transport transport, Responder responder)
    : m_tls(transport != Transport::Plain), m_responder(std::move(responder)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
    if (m_tls) {
        const TestCertificates& certs = LoopbackCertificates();
        const bool trusted = transport == Transport::Tls;
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, trusted ? certs.server : certs.untrustedServer);
        SSL_CTX_use_PrivateKey(context, trusted ? certs.serverKey : certs.untrustedServerKey);
        m_context = context;
    }
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 64) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback server");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

RawHttpServer::~RawHttpServer() {
    m_stopping.store(true);
    m_acceptor.join();
    StopListening();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (std::thread& t : connections) t.join();
    if (m_context) SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

std::string RawHttpServer::BaseURL() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::vector<RawHttpServer::Exchange> RawHttpServer::Received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void RawHttpServer::StopListening() {
    std::lock_guard lock(m_mutex);
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
}

void RawHttpServer::Accept() {
    for (;;) {
        int listening;
        {
            std::lock_guard lock(m_mutex);
            listening = m_listen;
        }
        if (listening < 0 || !WaitReadable(listening, m_stopping)) return;
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, fd] { Serve(fd); });
    }
}

void RawHttpServer::Serve(int fd) {
    SSL* ssl = nullptr;
    if (m_context) {
        ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    std::string data;
    char buffer[16384];
    size_t headEnd = std::string::npos;
    Exchange exchange;
    for (;;) {
        if (headEnd != std::string::npos) {
            const std::string length = exchange.Header("content-length");
            const size_t want = length.empty() ? 0 : std::stoul(length);
            if (data.size() - headEnd - 4 >= want) {
                exchange.body = data.substr(headEnd + 4, want);
                break;
            }
        }
        if ((!ssl || SSL_pending(ssl) == 0) && !WaitReadable(fd, m_stopping)) break;
        const int n = ssl ? SSL_read(ssl, buffer, sizeof buffer) : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos)
            exchange.head = data.substr(0, headEnd);
    }
    if (!exchange.head.empty()) {
        m_requests.fetch_add(1);
        {
            std::lock_guard lock(m_mutex);
            m_received.push_back(exchange);
        }
        Reply reply(*this, fd, ssl);
        m_responder(exchange, reply);
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(fd);
}

std::string HttpAnswer(int status, const std::string& body, const std::vector<std::string>& headers) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const std::string& h : headers) answer += h + "\r\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return answer + body;
}

}  // namespace zubtest
