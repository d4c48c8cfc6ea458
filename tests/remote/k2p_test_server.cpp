#include "remote/k2p_test_server.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "host/test_certificates.h"

namespace fs = std::filesystem;

namespace zubtest {

namespace {

bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool ReadWhole(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out = bytes.str();
    return true;
}

std::string LittleEndian(uint64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return out;
}

}  // namespace

K2PTestServer::K2PTestServer(Options options) : m_options(std::move(options)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
    if (m_options.tls) {
        const TestCertificates& certs = LoopbackCertificates();
        m_server = std::make_unique<httplib::SSLServer>(certs.server, certs.serverKey);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    m_server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    m_server->set_tcp_nodelay(true);  // answers written in pieces must not wait for acknowledgements
    // A kept connection holds a server thread until it times out, and stopping waits for it.
    m_server->set_keep_alive_max_count(m_options.keepAlive ? 100000 : 1);
    m_server->set_keep_alive_timeout(2);
    // Handshakes of many clients at once under a sanitizer take longer than the default 5 s.
    m_server->set_read_timeout(60);
    m_server->set_write_timeout(60);
    Routes();
    m_port = static_cast<uint16_t>(m_server->bind_to_any_port("127.0.0.1"));
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

K2PTestServer::~K2PTestServer() {
    m_stopping.store(true);
    m_server->stop();
    m_thread.join();
}

std::string K2PTestServer::BaseURL() const {
    return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

void K2PTestServer::AddMemoryFile(const std::string& name, std::shared_ptr<const std::string> data, uint64_t blockBytes) {
    std::lock_guard lock(m_mutex);
    m_memory[name] = {std::move(data), blockBytes};
}

uint64_t K2PTestServer::BlockRequests(const std::string& remoteName) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_blockRequestsByName.find(remoteName);
    return it == m_blockRequestsByName.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, std::string>> K2PTestServer::LoginPosts() const {
    std::lock_guard lock(m_mutex);
    return m_loginPosts;
}

bool K2PTestServer::Confined(const std::string& zubUrl, const std::string& name, fs::path& out) const {
    const fs::path relative = fs::path(zubUrl) / name;
    for (const fs::path& part : relative)
        if (part == ".." || part.is_absolute()) return false;
    out = m_options.root / relative;
    return !m_options.root.empty();
}

bool K2PTestServer::Block(const std::string& zubUrl, const std::string& remoteName,
                          std::shared_ptr<const std::string>& bytes, uint64_t& start, uint64_t& length) const {
    const size_t slash = remoteName.rfind('/');
    if (slash == std::string::npos || !IsDigits(remoteName.substr(slash + 1))) return false;
    const std::string name = remoteName.substr(0, slash);
    const uint64_t index = std::stoull(remoteName.substr(slash + 1));
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_memory.find(name);
        if (it != m_memory.end()) {
            start = index * it->second.blockBytes;
            if (start >= it->second.data->size()) return false;
            bytes = it->second.data;
            length = std::min<uint64_t>(it->second.blockBytes, bytes->size() - start);
            return true;
        }
    }
    fs::path file;
    auto read = std::make_shared<std::string>();
    if (!Confined(zubUrl, remoteName, file) || !ReadWhole(file, *read)) return false;
    bytes = read;
    start = 0;
    length = read->size();
    return true;
}

bool K2PTestServer::Size(const std::string& zubUrl, const std::string& name, uint64_t& size) const {
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_memory.find(name);
        if (it != m_memory.end()) {
            size = it->second.data->size();
            return true;
        }
    }
    fs::path directory;
    std::error_code ec;
    if (!Confined(zubUrl, name, directory) || !fs::is_directory(directory, ec)) return false;
    size = 0;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        if (IsDigits(entry.path().filename().string())) size += entry.file_size(ec);
    return true;
}

void K2PTestServer::Routes() {
    m_server->Get("/api/k2p/v1/zub/readdata", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.get_param_value("filename");
        m_blockRequests.fetch_add(1);
        {
            std::lock_guard lock(m_mutex);
            ++m_blockRequestsByName[name];
        }
        for (int waited = 0; waited < m_blockDelayMs.load() && !m_stopping.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::shared_ptr<const std::string> bytes;
        uint64_t start = 0, length = 0;
        if (!Block(req.get_param_value("zubUrl"), name, bytes, start, length)) {
            res.status = 404;
            return;
        }
        // Straight from the file's bytes, without a copy of the block.
        res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                                 [bytes, start](size_t offset, size_t count, httplib::DataSink& sink) {
                                     return sink.write(bytes->data() + start + offset, count);
                                 });
    });
    m_server->Get("/api/k2p/v1/zub/filesize", [this](const httplib::Request& req, httplib::Response& res) {
        m_sizeRequests.fetch_add(1);
        uint64_t size = 0;
        if (!Size(req.get_param_value("zubUrl"), req.get_param_value("filename"), size)) {
            res.status = 404;
            return;
        }
        res.set_content(LittleEndian(size), "application/octet-stream");
    });
    m_server->Get("/talvek/resources/k2p/healthcheck",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("OK", "text/plain"); });
    m_server->Get("/cas/login", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("action") != "get_auth_params") {
            res.status = 400;
            return;
        }
        res.set_content("{\"lt\":\"" + m_options.loginParameter + "\",\"execution\":\"e1s1\"}", "application/json");
    });
    m_server->Post("/cas/login", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(m_mutex);
            m_loginPosts.emplace_back(req.target, req.body);
        }
        if (req.get_param_value("lt") != m_options.loginParameter || req.get_param_value("username") != m_options.user ||
            req.get_param_value("password") != m_options.password) {
            res.status = 401;
            return;
        }
        res.status = 302;
        res.set_header("Location", req.get_param_value("service") + "?ticket=" + m_options.ticket);
        res.set_header("Set-Cookie", "CASTGC=TGT-1-granted; Path=/; Secure; HttpOnly");
    });
}

}  // namespace zubtest
