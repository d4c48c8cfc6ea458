// Lookup in the cookie store that the host's HTTP transfers share.
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_client.h"
#include "host/http_share.h"

namespace {

struct Target {
    std::string scheme, host, path;
};

bool ParseTarget(const char* url, Target& out) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    char* parts[3] = {nullptr, nullptr, nullptr};
    const bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_PATH, &parts[2], 0) == CURLUE_OK;
    if (ok) out = {parts[0], parts[1], parts[2]};
    for (char* p : parts) curl_free(p);
    curl_url_cleanup(parsed);
    return ok;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

bool DomainMatches(std::string_view domain, bool subdomains, const std::string& host) {
    if (domain.rfind("#HttpOnly_", 0) == 0) domain.remove_prefix(10);
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (host == domain) return true;
    return subdomains && host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// The path rule of cookies: the cookie's path is the request path or a directory above it.
bool PathMatches(std::string_view cookiePath, std::string_view path) {
    if (path.rfind(cookiePath, 0) != 0) return false;
    return path.size() == cookiePath.size() || cookiePath.ends_with('/') || path[cookiePath.size()] == '/';
}

// One line of the store in its text form: domain, subdomains, path, secure, expiry, name, value.
bool CookieApplies(const std::vector<std::string_view>& f, const Target& target, const char* name) {
    if (f.size() < 7) return false;
    if (name && f[5] != name) return false;
    if (f[3] == "TRUE" && target.scheme != "https") return false;
    const long long expiry = std::atoll(std::string(f[4]).c_str());
    if (expiry != 0 && expiry < static_cast<long long>(std::time(nullptr))) return false;
    return DomainMatches(f[0], f[1] == "TRUE", target.host) && PathMatches(f[2], target.path);
}

}  // namespace

int JexGetCookie(const char* url, const char* name, char** text) {
    if (!url || !text) return -1;
    *text = nullptr;
    Target target;
    if (!ParseTarget(url, target)) return -1;
    CURL* easy = curl_easy_init();
    if (!easy) return -1;
    curl_easy_setopt(easy, CURLOPT_SHARE, jexhttp::Share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_slist* cookies = nullptr;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
    std::string joined;
    for (curl_slist* c = cookies; c; c = c->next) {
        const std::vector<std::string_view> f = SplitTabs(c->data);
        if (!CookieApplies(f, target, name)) continue;
        if (!joined.empty()) joined += "; ";
        joined.append(f[5]).append("=").append(f[6]);
    }
    curl_slist_free_all(cookies);
    curl_easy_cleanup(easy);
    if (joined.empty()) return -1;
    *text = static_cast<char*>(std::malloc(joined.size() + 1));
    if (!*text) return -1;
    std::memcpy(*text, joined.c_str(), joined.size() + 1);
    return 0;
}
