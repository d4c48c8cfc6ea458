#pragma once
// An absolute URL split into scheme, authority, port, path segments and query string, with the
// percent-encodings of RFC 3986 and canonical query strings. No operation touches the network.
//
// Parsing never fails: any text parses by the same rules (a text without "://" is read as authority
// and path). What the HTTP layer cannot send safely is told by IsValid instead.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/zubpc_export.h"

namespace zub::http {
enum Scheme : uint32_t {
    HTTP = 0,
    HTTPS = 1,
};
}  // namespace zub::http

class ZUBPC_API URL {
public:
    static constexpr uint16_t HTTP_DEFAULT_PORT = 80;
    static constexpr uint16_t HTTPS_DEFAULT_PORT = 443;

    URL() = default;
    URL(const std::string& text);
    URL(const char* text);
    URL(const URL&) = default;
    URL(URL&&) = default;
    URL& operator=(const URL&) = default;
    URL& operator=(URL&&) = default;
    // Parses into this object: scheme, authority and path are replaced; a port or query string that
    // the text does not give keeps its old value (a default port follows the scheme).
    URL& operator=(const std::string& text);
    URL& operator=(const char* text);

    zub::http::Scheme GetScheme() const { return m_scheme; }
    // http moves a port of 443 or 0 to 80, https a port of 80 or 0 to 443; other values change nothing.
    void SetScheme(zub::http::Scheme scheme);
    const std::string& GetAuthority() const { return m_authority; }
    void SetAuthority(const std::string& authority) {
        m_authority = authority;
        m_userInformation = false;
    }
    uint16_t GetPort() const { return m_port; }
    void SetPort(uint16_t port) {
        m_port = port;
        m_portInRange = true;
    }

    // "/" and the segments joined with "/", ended by "/" when the path text was.
    std::string GetPath() const;
    // Splits at "/" and keeps the non-empty pieces; no "." or ".." processing.
    void SetPath(const std::string& path);
    const std::string& GetQueryString() const { return m_queryString; }
    // An empty text empties the query string; "?" is put in front when missing.
    void SetQueryString(const std::string& query);

    // The pairs of the query string ordered by name, then by value (byte-wise); identical pairs keep
    // their order. A piece without "=" is a name with an empty value.
    std::multimap<std::string, std::string> GetQueryStringParameters(bool decode) const;
    // Appends name=value, both percent-encoded.
    void AddQueryStringParameter(const char* name, const std::string& value);
    void AddQueryStringParameter(const std::unordered_map<std::string, std::string>& parameters);
    // Rewrites a query string holding "=" with its pairs in the order above.
    void CanonicalizeQueryString();
    // The query string without its leading "?".
    std::string GetFormParameters() const;

    std::string GetURLEncodedPath() const;
    std::string GetURLEncodedPathRFC3986() const;
    // The URL as text; a URL without path segments renders no path at all.
    std::string GetURLString(bool withQuery) const;

    static std::string URLEncodePath(const std::string& path);
    static std::string URLEncodePathRFC3986(const std::string& path);
    // Letters, digits and "-._~" are kept; every other byte becomes %XX.
    static std::string EncodeComponent(const std::string& text);
    // "+" becomes a space and %XX its byte; a "%" without two hexadecimal digits stays as it is.
    static std::string Decode(const std::string& text);

    // False for what must not be sent: an empty authority, one with user information ("@") or
    // with white space, control bytes or delimiters in it, and a port above 65535 in the parsed text.
    bool IsValid() const;

    // Scheme, authority, path and query string; the port takes no part.
    bool operator==(const URL& other) const { return CompareURIParts(other); }
    bool operator==(const std::string& text) const { return CompareURIParts(URL(text)); }
    bool operator==(const char* text) const { return CompareURIParts(URL(text)); }
    bool operator!=(const URL& other) const { return !(*this == other); }
    bool operator!=(const std::string& text) const { return !(*this == text); }
    bool operator!=(const char* text) const { return !(*this == text); }

private:
    void ParseURIParts(const std::string& text);
    void ExtractAndSetScheme(const std::string& text);
    // Each answers where the next part's search starts.
    size_t ExtractAndSetAuthority(const std::string& text, size_t start);
    void ExtractAndSetPort(const std::string& text, size_t start, size_t from);
    void ExtractAndSetPath(const std::string& text, size_t start);
    void ExtractAndSetQueryString(const std::string& text);
    bool CompareURIParts(const URL& other) const;

    zub::http::Scheme m_scheme = zub::http::HTTP;
    std::string m_authority;
    uint16_t m_port = HTTP_DEFAULT_PORT;
    std::vector<std::string> m_segments;  // never holds an empty string
    bool m_trailingSlash = false;
    std::string m_queryString;  // empty, or starting with "?"
    bool m_portInRange = true;
    bool m_userInformation = false;  // the parsed text had user information in its authority
};
