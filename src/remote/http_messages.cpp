#include "remote/http_messages.h"

#include <algorithm>

namespace {

bool HoldsLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

void ZubHttpHeader::AddHeader(const std::string& name, const std::string& value) {
    if (HoldsLineBreakOrNul(name) || HoldsLineBreakOrNul(value)) return;
    m_headers[name] = value;
}

void ZubHttpHeader::AddHeader(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    const size_t start = line.find_first_not_of(" \t\n\r", colon + 1);
    // A value made only of blanks is kept as it stands.
    const std::string value = start == std::string::npos ? line.substr(colon + 1) : line.substr(start);
    AddHeader(line.substr(0, colon), value);
}

void ZubHttpHeader::AddHeaders(const std::unordered_map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) AddHeader(name + ": " + value);
}

void ZubHttpHeader::AddHeaders(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) AddHeader(line);
}

bool ZubHttpHeader::RemoveHeader(const std::string& name) { return m_headers.erase(name) > 0; }

std::string ZubHttpHeader::GetHeaderValue(const std::string& name) const {
    const auto it = m_headers.find(name);
    return it == m_headers.end() ? std::string() : it->second;
}

std::string ZubHttpHeader::GetHeaderValueIgnoringCase(const std::string& name) const {
    const auto exact = m_headers.find(name);
    if (exact != m_headers.end()) return exact->second;
    for (const auto& [key, value] : m_headers)
        if (EqualsIgnoringCase(key, name)) return value;
    return {};
}

void ZubHttpHeader::RemoveHeaderIgnoringCase(const std::string& name) {
    std::erase_if(m_headers, [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
}

ZubHttpCookie::ZubHttpCookie(const std::string& name, const std::string& value, const std::string&,
                             const std::string& domain, bool httpOnly, bool secure, bool subdomains, int32_t expire)
    : m_domain(domain),
      m_name(name),
      m_value(value),
      m_httpOnly(httpOnly),
      m_secure(secure),
      m_subdomains(subdomains),
      m_expire(expire) {}
