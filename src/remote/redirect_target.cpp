#include "remote/redirect_target.h"

#include <algorithm>
#include <vector>

namespace zubremote {

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The scheme of a reference ("" when it has none): the letters before a ":" that comes before any
// "/", "?" or "#".
std::string SchemeOf(const std::string& reference) {
    const size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0 || reference.find_first_of("/?#") < colon) return {};
    const bool scheme = std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), IsSchemeChar);
    return scheme ? Lower(reference.substr(0, colon)) : std::string();
}

std::string Origin(const URL& base) {
    URL origin = base;
    origin.SetPath("");
    origin.SetQueryString("");
    return origin.GetURLString(false);
}

// RFC 3986 merge: the reference's path against the base's directory.
std::string MergePath(const URL& base, const std::string& path) {
    if (path.front() == '/') return path;
    std::string directory = base.GetURLEncodedPathRFC3986();
    directory.erase(directory.rfind('/') + 1);
    return directory + path;
}

std::string AbsoluteText(const URL& base, const std::string& reference) {
    const std::string scheme = SchemeOf(reference);
    if (!scheme.empty()) return scheme + reference.substr(scheme.size());
    if (reference.rfind("//", 0) == 0) return (base.GetScheme() == zub::http::HTTPS ? "https:" : "http:") + reference;
    const size_t query = reference.find('?');
    const std::string path = reference.substr(0, query);
    const std::string queryText = query == std::string::npos ? std::string() : reference.substr(query);
    if (path.empty()) return Origin(base) + base.GetURLEncodedPathRFC3986() + (queryText.empty() ? base.GetQueryString() : queryText);
    return Origin(base) + MergePath(base, path) + queryText;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The segment's bytes: URL keeps segments unencoded and encodes them when it renders.
bool DecodeSegment(const std::string& segment, std::string& out) {
    out.clear();
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size() && HexValue(segment[i + 1]) >= 0 && HexValue(segment[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
            i += 2;
        } else {
            out += segment[i];
        }
    }
    return out.find('/') == std::string::npos && out.find('\0') == std::string::npos;
}

// Removes "." and ".." segments and decodes the others.
bool NormalisePath(URL& url) {
    const std::string path = url.GetPath();
    std::vector<std::string> kept;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string segment = path.substr(start, slash - start);
        std::string decoded;
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            if (!DecodeSegment(segment, decoded)) return false;
            kept.push_back(decoded);
        }
        start = slash + 1;
    }
    std::string joined;
    for (const std::string& s : kept) joined += "/" + s;
    const bool trailing = path.size() > 1 && path.back() == '/';
    url.SetPath(joined.empty() || trailing ? joined + "/" : joined);
    return true;
}

}  // namespace

bool ResolveRedirect(const URL& base, const std::string& location, URL& out) {
    const std::string reference = location.substr(0, location.find('#'));
    if (reference.empty()) return false;
    if (std::any_of(reference.begin(), reference.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b <= 0x20 || b == 0x7F;
        }))
        return false;
    const std::string scheme = SchemeOf(reference);
    if (!scheme.empty() && scheme != "http" && scheme != "https") return false;
    if (!scheme.empty() && reference.compare(scheme.size(), 3, "://") != 0) return false;
    out = URL(AbsoluteText(base, reference));
    return NormalisePath(out) && out.IsValid();
}

bool SameOrigin(const URL& a, const URL& b) {
    return a.GetScheme() == b.GetScheme() && a.GetPort() == b.GetPort() && Lower(a.GetAuthority()) == Lower(b.GetAuthority());
}

}  // namespace zubremote
