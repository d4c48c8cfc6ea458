// The CAS login of the K2P adapter and the lookup of the CAS cookie.
#include <regex>

#include "core/result_codes.h"
#include "host/http_client.h"
#include "remote/k2p_service_adapter.h"

namespace {

// The adapter is not set up for a login: a base URL or the auxiliary text is missing.
constexpr HRESULT kNotConfigured = MakeHResult(0x80070490u);
constexpr zub::http::ResponseCode kFound = 302;
// The login page is small; a larger answer is not one.
constexpr uint64_t kMaxLoginPageBytes = 1 << 20;
constexpr char kLoginParameterMarker[] = "lt\":\"";

bool IsLoopbackHost(std::string host) {
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// Credentials go to https only, or to this machine over http.
bool MayCarryCredentials(const std::string& casBaseURL) {
    std::string scheme = casBaseURL.substr(0, casBaseURL.find("://"));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const URL url(casBaseURL);
    if (!url.IsValid()) return false;
    if (scheme == "https") return true;
    return scheme == "http" && IsLoopbackHost(url.GetAuthority());
}

// The text of the first group of `pattern` in `text`, or "".
std::string FirstGroup(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

}  // namespace

HRESULT ZubK2PCloudStorageServiceAdapter::AuthenticateToService(const JexUnicodeString& user,
                                                                const JexUnicodeString& password,
                                                                JexUnicodeString& ticket) {
    if (m_casBaseURL.IsEmpty() || m_serviceBaseURL.IsEmpty() || m_auxiliaryText.IsEmpty()) return kNotConfigured;
    if (user.IsEmpty() || password.IsEmpty()) return E_INVALIDARG;
    ticket = JexUnicodeString();
    if (!MayCarryCredentials(m_casBaseURL.str())) return E_ACCESSDENIED;
    std::string parameter;
    ZUB_RETURN_IF_FAILED(FetchLoginParameter(parameter));
    return PostLogin(parameter, user, password, ticket);
}

HRESULT ZubK2PCloudStorageServiceAdapter::FetchLoginParameter(std::string& parameter) const {
    if (m_casBaseURL.IsEmpty()) return ZUBPCCLOUDSTORAGE_E_NO_CAS_URL;
    const URL url(m_casBaseURL.str() + CAS_PATH + CAS_LOGIN_PARAMETERS);
    const auto response = Send(std::make_shared<ZubHttpRequest>(url, zub::http::GET), false, kMaxLoginPageBytes);
    if (!response) return ZUBPCCLOUDSTORAGE_E_NO_TICKET;
    const std::vector<uint8_t>& body = response->GetContentBody();
    const std::string page(body.begin(), body.end());
    const size_t marker = page.find(kLoginParameterMarker);
    if (marker == std::string::npos) return ZUBPCCLOUDSTORAGE_E_NO_TICKET;
    const size_t start = marker + sizeof kLoginParameterMarker - 1;
    const size_t end = page.find('"', start);
    parameter = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return parameter.empty() ? ZUBPCCLOUDSTORAGE_E_NO_TICKET : S_OK;
}

HRESULT ZubK2PCloudStorageServiceAdapter::PostLogin(const std::string& parameter, const JexUnicodeString& user,
                                                    const JexUnicodeString& password, JexUnicodeString& ticket) const {
    if (m_casBaseURL.IsEmpty()) return ZUBPCCLOUDSTORAGE_E_NO_CAS_URL;
    if (m_serviceBaseURL.IsEmpty()) return ZUBPCCLOUDSTORAGE_E_NO_SERVICE_URL;
    if (parameter.empty()) return ZUBPCCLOUDSTORAGE_E_NO_TICKET;
    if (user.IsEmpty()) return ZUBPCCLOUDSTORAGE_E_NO_USER;
    if (password.IsEmpty()) return ZUBPCCLOUDSTORAGE_E_NO_PASSWORD;
    URL url(m_casBaseURL.str() + CAS_PATH + "/login");
    url.AddQueryStringParameter("service", m_serviceBaseURL.str());
    // The form body: a URL would carry the password into logs and histories.
    auto request = std::make_shared<ZubHttpRequest>(url, zub::http::POST);
    request->SetStringContentBody("lt=" + URL::EncodeComponent(parameter) + "&username=" +
                                  URL::EncodeComponent(user.str()) + "&password=" + URL::EncodeComponent(password.str()));
    request->GetModifiableHeaders().AddHeader(ZubHttpHeader::CONTENT_TYPE, "application/x-www-form-urlencoded");
    const auto response = Send(request, false, kMaxLoginPageBytes);
    if (!response || response->GetResponseCode() != kFound) return E_FAIL;
    const std::string location = response->GetHeaders().GetHeaderValueIgnoringCase("location");
    if (location.empty()) return E_FAIL;
    static const std::regex kTicket("ticket=([^&]+)");
    const std::string found = FirstGroup(location, kTicket);
    if (found.empty()) return ZUBPCCLOUDSTORAGE_E_NO_SERVICE_TICKET;
    ticket = JexUnicodeString(found);
    return S_OK;
}

HRESULT ZubK2PCloudStorageServiceAdapter::GetCASTGC(const JexUnicodeString& casBaseURL, JexUnicodeString& value) {
    value = JexUnicodeString();
    char* text = nullptr;
    if (JexGetCookie(casBaseURL.CastToCharPtr(), CAS_COOKIE, &text) < 0 || !text) return S_FALSE;
    const std::string cookies(text);
    JexHttpFree(text);
    static const std::regex kCookie(std::string(CAS_COOKIE) + "=([^;]+)");
    value = JexUnicodeString(FirstGroup(cookies, kCookie));
    return value.IsEmpty() ? S_FALSE : S_OK;
}
