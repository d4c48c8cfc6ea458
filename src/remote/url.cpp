#include "remote/url.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Percent-encodes every byte that `keep` does not accept.
template <typename Keep>
std::string Encode(const std::string& text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool KeepInComponent(unsigned char c) { return IsAlnum(c) || std::strchr("-._~", c) != nullptr; }
bool KeepInSegment(unsigned char c) { return IsAlnum(c) || (c != 0 && std::strchr("$&,-.:=@_~", c) != nullptr); }
std::string EncodeSegment(const std::string& text) { return Encode(text, KeepInSegment); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::string> NonEmptyPieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) pieces.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return pieces;
}

// "/" and the encoded pieces of a path text, with its final "/".
std::string EncodePieces(const std::string& path, std::string (*encode)(const std::string&)) {
    std::string out;
    for (const std::string& piece : NonEmptyPieces(path)) out += "/" + encode(piece);
    if (path.back() == '/') out += '/';
    return out;
}

// The shape of GetPath with each segment passed through `encode`.
std::string JoinSegments(const std::vector<std::string>& segments, bool trailingSlash,
                         std::string (*encode)(const std::string&)) {
    if (segments.empty()) return "/";
    std::string out;
    for (const std::string& s : segments) out += "/" + encode(s);
    if (trailingSlash) out += '/';
    return out;
}

std::string Identity(const std::string& text) { return text; }

bool IsAuthorityByteAllowed(unsigned char c) {
    return c > 0x20 && c != 0x7F && c != '@' && c != '/' && c != '?' && c != '#' && c != '\\';
}

}  // namespace

URL::URL(const std::string& text) { ParseURIParts(text); }
URL::URL(const char* text) { ParseURIParts(text ? text : ""); }

URL& URL::operator=(const std::string& text) {
    ParseURIParts(text);
    return *this;
}

URL& URL::operator=(const char* text) { return *this = std::string(text ? text : ""); }

void URL::ParseURIParts(const std::string& text) {
    const size_t marker = text.find("://");
    const size_t start = marker == std::string::npos ? 0 : marker + 3;
    ExtractAndSetScheme(text);
    const size_t from = ExtractAndSetAuthority(text, start);
    ExtractAndSetPort(text, start, from);
    ExtractAndSetPath(text, start);
    ExtractAndSetQueryString(text);
}

void URL::ExtractAndSetScheme(const std::string& text) {
    const bool https = text.compare(0, 5, "https") == 0;
    m_scheme = https ? zub::http::HTTPS : zub::http::HTTP;
    if (https && (m_port == HTTP_DEFAULT_PORT || m_port == 0)) m_port = HTTPS_DEFAULT_PORT;
    if (!https && (m_port == HTTPS_DEFAULT_PORT || m_port == 0)) m_port = HTTP_DEFAULT_PORT;
}

size_t URL::ExtractAndSetAuthority(const std::string& text, size_t start) {
    // User information ("user:password@host") would otherwise pass as a host and a port.
    const size_t sectionEnd = std::min(text.find_first_of("/?#", start), text.size());
    m_userInformation = start < sectionEnd && text.find('@', start) < sectionEnd;
    if (start < text.size() && text[start] == '[') {
        const size_t close = text.find(']', start);
        m_authority = text.substr(start, close == std::string::npos ? std::string::npos : close - start + 1);
        return close == std::string::npos ? text.size() : close;
    }
    const size_t end = std::min(text.find_first_of(":/?", start), text.size());
    m_authority = start < text.size() ? text.substr(start, end - start) : std::string();
    return start;
}

void URL::ExtractAndSetPort(const std::string& text, size_t start, size_t from) {
    const size_t colon = text.find(':', from);
    const size_t slash = text.find('/', from);
    const size_t query = text.find('?', start);
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon) ||
        (query != std::string::npos && query < colon))
        return;
    uint32_t value = 0;
    bool inRange = true;
    for (size_t i = colon + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (value > 0xFFFF) {
            inRange = false;
            value %= 100000;  // keeps the running value small; the port is refused anyway
        }
    }
    m_port = static_cast<uint16_t>(value);
    m_portInRange = inRange;
}

void URL::ExtractAndSetPath(const std::string& text, size_t start) {
    const size_t query = std::min(text.find('?'), text.size());
    const std::string head = start < query ? text.substr(start, query - start) : std::string();
    const size_t slash = head.find('/');
    SetPath(slash == std::string::npos ? std::string("/") : head.substr(slash));
}

void URL::ExtractAndSetQueryString(const std::string& text) {
    const size_t query = text.find('?');
    if (query != std::string::npos) m_queryString = text.substr(query);
}

void URL::SetScheme(zub::http::Scheme scheme) {
    if (scheme == zub::http::HTTP) {
        if (m_port == HTTPS_DEFAULT_PORT || m_port == 0) m_port = HTTP_DEFAULT_PORT;
    } else if (scheme == zub::http::HTTPS) {
        if (m_port == HTTP_DEFAULT_PORT || m_port == 0) m_port = HTTPS_DEFAULT_PORT;
    } else {
        return;
    }
    m_scheme = scheme;
}

std::string URL::GetPath() const { return JoinSegments(m_segments, m_trailingSlash, Identity); }

void URL::SetPath(const std::string& path) {
    m_segments = NonEmptyPieces(path);
    m_trailingSlash = !path.empty() && path.back() == '/';
}

void URL::SetQueryString(const std::string& query) {
    if (query.empty() || query.front() == '?') {
        m_queryString = query;
    } else {
        m_queryString = "?" + query;
    }
}

std::multimap<std::string, std::string> URL::GetQueryStringParameters(bool decode) const {
    std::multimap<std::string, std::string> pairs;
    if (m_queryString.size() <= 1) return pairs;
    size_t start = 1;
    while (start < m_queryString.size()) {
        const size_t amp = std::min(m_queryString.find('&', start), m_queryString.size());
        const std::string piece = m_queryString.substr(start, amp - start);
        const size_t eq = piece.find('=');
        std::string name = piece.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        if (decode) {
            name = Decode(name);
            value = Decode(value);
        }
        // After the pairs of this name whose value is not greater, before the first greater one.
        auto [first, last] = pairs.equal_range(name);
        auto at = std::find_if(first, last, [&](const auto& p) { return p.second > value; });
        pairs.emplace_hint(at, std::move(name), std::move(value));
        start = amp + 1;
    }
    return pairs;
}

void URL::AddQueryStringParameter(const char* name, const std::string& value) {
    m_queryString += m_queryString.empty() ? "?" : "&";
    m_queryString += EncodeComponent(name ? name : "") + "=" + EncodeComponent(value);
}

void URL::AddQueryStringParameter(const std::unordered_map<std::string, std::string>& parameters) {
    for (const auto& [name, value] : parameters) AddQueryStringParameter(name.c_str(), value);
}

void URL::CanonicalizeQueryString() {
    if (m_queryString.empty() || m_queryString.find('=') == std::string::npos) return;
    std::string canonical = "?";
    for (const auto& [name, value] : GetQueryStringParameters(false)) {
        if (canonical.size() > 1) canonical += '&';
        canonical += name + "=" + value;
    }
    m_queryString = canonical;
}

std::string URL::GetFormParameters() const { return m_queryString.empty() ? std::string() : m_queryString.substr(1); }

std::string URL::GetURLEncodedPath() const { return JoinSegments(m_segments, m_trailingSlash, EncodeComponent); }

std::string URL::GetURLEncodedPathRFC3986() const { return JoinSegments(m_segments, m_trailingSlash, EncodeSegment); }

std::string URL::GetURLString(bool withQuery) const {
    const bool https = m_scheme == zub::http::HTTPS;
    std::string out = (https ? "https://" : "http://") + m_authority;
    if (m_port != (https ? HTTPS_DEFAULT_PORT : HTTP_DEFAULT_PORT)) out += ":" + std::to_string(m_port);
    if (!m_segments.empty()) out += GetURLEncodedPathRFC3986();
    if (withQuery) out += m_queryString;
    return out;
}

std::string URL::URLEncodePath(const std::string& path) {
    if (path.empty()) return {};
    std::string out = EncodePieces(path, EncodeComponent);
    if (path.front() != '/' && !out.empty()) out.erase(0, 1);
    return out;
}

std::string URL::URLEncodePathRFC3986(const std::string& path) {
    if (path.empty()) return {};
    std::string out = EncodePieces(path, EncodeSegment);
    if (out.empty() || out.front() != '/') out.insert(0, "/");
    return out;
}

std::string URL::EncodeComponent(const std::string& text) { return Encode(text, KeepInComponent); }

std::string URL::Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool URL::IsValid() const {
    if (!m_portInRange || m_userInformation || m_authority.empty()) return false;
    const bool bracketed = m_authority.front() == '[';
    if (bracketed && m_authority.back() != ']') return false;
    return std::all_of(m_authority.begin(), m_authority.end(),
                       [](char c) { return IsAuthorityByteAllowed(static_cast<unsigned char>(c)); });
}

bool URL::CompareURIParts(const URL& other) const {
    return m_scheme == other.m_scheme && m_authority == other.m_authority && GetPath() == other.GetPath() &&
           m_queryString == other.m_queryString;
}
