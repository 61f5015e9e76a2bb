// The one HTTP client of the program (libcurl): GET only, http/https only, redirects
// followed, status codes kept so callers can tell a 404 from other failures.
#include "common.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <curl/curl.h>

namespace common {

namespace {

std::atomic<long> g_timeout{60};

struct CurlHandle {
    CURL* h = nullptr;
    CurlHandle()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        h = curl_easy_init();
    }
    ~CurlHandle()
    {
        if (h) curl_easy_cleanup(h);
    }
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user)
{
    static_cast<std::string*>(user)->append(ptr, size * nmemb);
    return size * nmemb;
}

const char* reason(long status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

}  // namespace

void set_http_timeout(long seconds) { g_timeout = seconds; }
long http_timeout() { return g_timeout; }

std::string http_get(const std::string& url)
{
    thread_local CurlHandle handle;  // one handle per thread, reused (keeps connections)
    CURL* h = handle.h;
    if (!h) throw HttpError("erreur réseau : libcurl indisponible", 0);
    curl_easy_reset(h);

    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    long timeout = g_timeout;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/5.0");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    // No byte for `timeout` seconds ends the transfer; a slow but moving one goes on.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL)
            throw HttpError("adresse refusée (seuls http et https sont permis) : " + detail, 0);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw HttpError("délai dépassé (" + std::to_string(timeout) + " s) : " + detail, 0);
        throw HttpError("erreur réseau : " + detail, 0);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        std::string msg = "erreur HTTP " + std::to_string(status);
        if (*reason(status)) msg += std::string(" (") + reason(status) + ")";
        throw HttpError(msg, status);
    }
    return body;
}

}  // namespace common
