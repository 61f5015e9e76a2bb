// The one HTTP client of the program (libcurl): GET only, http/https only, redirects
// followed, status codes kept so callers can tell a 404 from other failures.
#include "common.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

namespace common {

namespace {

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

// Hosts whose requests timed out in this job, with how many times.
struct DeadHosts {
    std::mutex mutex;
    std::map<std::string, int> timeouts;
};

DeadHosts& dead_hosts()
{
    static DeadHosts d;
    return d;
}

constexpr int TIMEOUTS_TO_DEAD = 2;

// "host:port" of a URL, "" when it cannot be parsed.
std::string host_key(const char* url)
{
    std::string key;
    CURLU* u = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
        key = std::string(host) + ":" + port;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return key;
}

bool host_is_dead(const std::string& key)
{
    DeadHosts& d = dead_hosts();
    std::lock_guard lock(d.mutex);
    auto it = d.timeouts.find(key);
    return it != d.timeouts.end() && it->second >= TIMEOUTS_TO_DEAD;
}

void host_timed_out(const std::string& key)
{
    if (key.empty()) return;
    DeadHosts& d = dead_hosts();
    std::lock_guard lock(d.mutex);
    ++d.timeouts[key];
}

// A body claiming a Content-Length gets at most this much storage before its bytes arrive;
// beyond, storage grows with the bytes received, so a lying server costs no more memory than
// the bytes it really sends.
constexpr curl_off_t PRESIZE_LIMIT = curl_off_t(16) << 20;

// A body going to a file is written in pieces of this size: libcurl hands it over 16 KiB at a
// time, and a write call is dear (on a virtual machine, writing a file 16 KiB at a time took
// about twice as long as 256 KiB at a time).
constexpr std::size_t FILE_WRITE = std::size_t(256) << 10;

// Where a body goes: a string sized once from Content-Length, or a file written as the data
// arrives (keeping its first bytes for the caller).
struct Receiver {
    CURL* handle = nullptr;
    std::string* body = nullptr;
    int fd = -1;
    std::string head;
    std::string pending;  // received, not yet written to the file
    int write_errno = 0;
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    bool too_big = false;
    MemoryClaim claim;        // a body held in memory
    std::string claim_error;  // the budget refused it
    long status = 0;          // of the answer whose body is coming (0 until its first byte)
    bool answered = false;    // a status line came
    bool too_slow = false;    // under the floor rate over the whole body
    std::chrono::steady_clock::time_point first_byte;
    long timeout = 60;
    HttpExchange* exchange = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;  // of the answer coming
    // The address connected to ("ip:port") and whether the first hop's was private.
    std::string address;
    int hop = 0;
    bool origin_private = false;
    std::string refused;  // why the connection was refused before the request was sent

    // Writes what is pending; false (write_errno set) on failure.
    bool flush()
    {
        if (!pending.empty()) write_errno = write_all(fd, pending);
        pending.clear();
        return write_errno == 0;
    }
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user)
{
    Receiver& r = *static_cast<Receiver*>(user);
    const size_t n = size * nmemb;
    if (r.status == 0) curl_easy_getinfo(r.handle, CURLINFO_RESPONSE_CODE, &r.status);
    // Only a success has a body worth keeping: a redirect's or a 304's is dropped, a
    // failure's ends the transfer (its status says all).
    if (r.status < 200 || r.status >= 300) return r.status >= 300 && r.status < 400 ? n : 0;
    if (r.received == 0) {
        r.first_byte = std::chrono::steady_clock::now();
        curl_off_t length = -1;
        curl_easy_getinfo(r.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0 && std::uint64_t(length) > r.max_bytes) r.too_big = true;
    }
    r.received += n;
    if (r.too_big || r.received > r.max_bytes) {
        r.too_big = true;
        return 0;  // ends the transfer
    }
    if (r.body) {
        try {  // nothing may be thrown through libcurl
            const std::size_t want = r.body->size() + n;
            if (want > r.body->capacity()) {
                // Storage doubles as the body grows, counted in the memory budget.
                std::size_t next = std::max(want, r.body->capacity() * 2);
                curl_off_t length = -1;
                curl_easy_getinfo(r.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                if (r.body->empty() && length > 0)
                    next = std::max(want, static_cast<std::size_t>(std::min(length, PRESIZE_LIMIT)));
                try {
                    r.claim.grow_to(next, "une réponse de " + size_text(next));
                } catch (const std::exception& e) {
                    r.claim_error = e.what();
                    return 0;
                }
                r.body->reserve(next);
            }
            r.body->append(ptr, n);
        } catch (const std::exception&) {
            return 0;  // out of memory: ends the transfer
        }
        return n;
    }
    try {
        if (r.head.size() < HTTP_HEAD_BYTES) r.head.append(ptr, std::min(n, HTTP_HEAD_BYTES - r.head.size()));
        if (r.pending.size() + n > FILE_WRITE && !r.flush()) return 0;  // a failure ends the transfer
        if (r.pending.capacity() < FILE_WRITE) r.pending.reserve(FILE_WRITE);
        r.pending.append(ptr, n);
    } catch (const std::exception&) {
        return 0;  // out of memory: ends the transfer
    }
    return n;
}

// libcurl's progress callback, called many times a second during a transfer and about once
// a second while it waits: the bytes go to the live activity; a stopped job ends the transfer,
// and so does a body coming slower than the floor rate on average since its first byte, once
// the time-out has passed.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    note_transfer(now, total);
    if (stop_requested()) return 1;
    Receiver& r = *static_cast<Receiver*>(user);
    if (r.received == 0) return 0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.first_byte).count();
    if (elapsed > double(r.timeout) && double(r.received) < double(HTTP_FLOOR_RATE) * elapsed) {
        r.too_slow = true;
        return 1;
    }
    return 0;
}

// The answer's header lines: a status line starts a new answer (a redirect's, then the next).
size_t on_header(char* ptr, size_t size, size_t nmemb, void* user)
{
    Receiver& r = *static_cast<Receiver*>(user);
    const size_t n = size * nmemb;
    std::string_view line(ptr, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (line.starts_with("HTTP/")) {
            r.answered = true;
            r.headers.clear();
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            r.headers.emplace_back(lower_ascii(line.substr(0, colon)), std::string(value));
        }
    } catch (const std::exception&) {
        return 0;
    }
    return n;
}

// Called once connected (or a connection reused), before the request goes: the address is
// known here, so a dead one and a redirect to a private one are refused before anything is sent.
int on_connected(void* user, char* ip, char*, int port, int)
{
    Receiver& r = *static_cast<Receiver*>(user);
    r.address = std::string(ip) + ":" + std::to_string(port);
    const bool private_ip = is_private_address(ip);
    if (r.hop == 0) r.origin_private = private_ip;
    if (host_is_dead(r.address)) {
        r.refused = "dead";
        return CURL_PREREQFUNC_ABORT;
    }
    if (r.hop > 0 && private_ip && !r.origin_private) {
        r.refused = "private";
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Short French meaning of the usual failure statuses.
const char* reason(long status)
{
    switch (status) {
    case 400: return "requête refusée";
    case 401: return "authentification requise";
    case 403: return "accès interdit";
    case 404: return "introuvable";
    case 408: return "délai de requête dépassé";
    case 410: return "supprimé";
    case 429: return "trop de requêtes";
    case 500: return "erreur interne du serveur";
    case 502: return "passerelle en erreur";
    case 503: return "service indisponible";
    case 504: return "délai de la passerelle dépassé";
    default:
        if (status >= 300 && status < 400) return "redirection non suivie";
        return "";
    }
}

// Host of a URL for messages ("" when it cannot be parsed).
std::string host_of(const char* url)
{
    if (!url) return "";
    std::string host;
    CURLU* u = curl_url();
    char* part = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
        host = part;
    curl_free(part);
    curl_url_cleanup(u);
    return host;
}

// A French sentence for a transfer that ended without an HTTP answer.
std::string network_message(CURLcode rc, const std::string& url, const std::string& host, long timeout,
                            const std::string& detail)
{
    const std::string at = host.empty() ? "" : " " + host;
    switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "Adresse refusée (seuls http et https sont permis)";
    case CURLE_URL_MALFORMAT:
        return "Adresse mal formée : " + printable(cut_chars(url, 200));
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Hôte introuvable :" + at;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Proxy introuvable";
    case CURLE_COULDNT_CONNECT:
        return "Connexion impossible au serveur" + at;
    case CURLE_OPERATION_TIMEDOUT:
        return "Délai dépassé : aucune réponse du serveur" + at + " pendant " + std::to_string(timeout) + " s";
    case CURLE_TOO_MANY_REDIRECTS:
        return "Trop de redirections";
    case CURLE_GOT_NOTHING:
        return "Réponse vide du serveur" + at;
    case CURLE_WEIRD_SERVER_REPLY:
        return "Réponse illisible du serveur" + at;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return "Transfert interrompu avec le serveur" + at;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return "Connexion sécurisée impossible avec le serveur" + at;
    case CURLE_BAD_CONTENT_ENCODING:
        return "Contenu reçu mal encodé";
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:
        return "Mémoire insuffisante pour la réponse";
    default:
        return "Erreur réseau (" + detail + ")";
    }
}

}  // namespace


bool is_private_address(const std::string& ip)
{
    unsigned char a[16];
    const auto v4 = [](const unsigned char* b) {
        return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
               (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] >= 224;
    };
    if (inet_pton(AF_INET, ip.c_str(), a) == 1) return v4(a);
    if (inet_pton(AF_INET6, ip.c_str(), a) != 1) return true;  // not an address: not public
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, mapped, 12) == 0) return v4(a + 12);
    bool zero_head = true;
    for (int i = 0; i < 15; ++i) zero_head = zero_head && a[i] == 0;
    if (zero_head && a[15] <= 1) return true;                     // :: and ::1
    if ((a[0] & 0xFE) == 0xFC) return true;                       // fc00::/7, unique local
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;       // fe80::/10, link-local
    return a[0] == 0xFF;                                          // multicast
}

void forget_dead_hosts()
{
    DeadHosts& d = dead_hosts();
    std::lock_guard lock(d.mutex);
    d.timeouts.clear();
}

namespace {

// A failure of the server or of the way to it.
HttpError unreachable(const std::string& message)
{
    HttpError e(message, 0);
    e.unreachable = true;
    return e;
}

// Throws the failure of a transfer that ended without an answer worth reading.
[[noreturn]] void throw_transfer_failure(CURL* h, CURLcode rc, const char* errbuf, const std::string& url,
                                         const std::string& target, const Receiver& into)
{
    check_stop();
    if (into.write_errno)
        throw LocalFailure(std::string("Écriture impossible de la réponse : ") + errno_text(into.write_errno));
    if (into.too_big) throw HttpError("Fichier trop volumineux (plus de " + size_text(into.max_bytes) + ")", 0, true);
    if (!into.claim_error.empty()) throw HttpError(into.claim_error, 0);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string where = effective ? effective : target;
    const std::string host = host_of(where.c_str());
    if (into.refused == "dead") throw unreachable(host + " : hôte injoignable (délai dépassé deux fois)");
    if (into.refused == "private")
        throw HttpError("Redirection refusée vers une adresse privée (" + host + ")", 0, true);
    if (into.too_slow)
        throw unreachable("Transfert trop lent depuis " + host + " : moins de " + size_text(HTTP_FLOOR_RATE) +
                          "/s en moyenne depuis " + std::to_string(into.timeout) + " s");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        if (!into.answered) {
            // Nothing came back at all: the host, not this one URL, is in trouble.
            const std::string name = host_key(where.c_str());
            host_timed_out(name);
            if (into.address != name) host_timed_out(into.address);
        } else if (into.received > 0) {
            throw unreachable("Transfert interrompu : plus rien reçu de " + host + " pendant " +
                              std::to_string(into.timeout) + " s");
        }
    }
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // libcurl refuses a header line over its limit (100 Ko) as "out of memory", before any
    // byte of the body; our own bodies never make it run out of memory there.
    if (rc == CURLE_OUT_OF_MEMORY && into.received == 0)
        throw HttpError("En-tête de réponse trop long du serveur " + host, 0, true);
    HttpError failure(network_message(rc, url, host, into.timeout, detail), 0);
    failure.unreachable = rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_URL_MALFORMAT;  // the address itself
    throw failure;
}

constexpr int MAX_REDIRECTS = 30;

// GET `url` into `into`, following redirects hop by hop so that each is checked as the
// first request is; throws HttpError.
void perform(const std::string& url, Receiver& into)
{
    check_stop();
    // Only absolute http and https addresses; libcurl would otherwise guess a scheme.
    // libcurl reads the address as a C string: one holding a NUL would be asked cut short.
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos || url.find('\0') != std::string::npos) throw HttpError("Adresse mal formée : " + printable(cut_chars(url, 200)), 0, true);
    const std::string scheme = lower_ascii(url.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        throw HttpError("Adresse refusée (seuls http et https sont permis) : " + printable(cut_chars(url, 200)), 0, true);

    // A space is common in pasted addresses; libcurl refuses it, so send it encoded.
    std::string target;
    target.reserve(url.size());
    for (char c : url) {
        if (c == ' ')
            target += "%20";
        else
            target += c;
    }

    thread_local CurlHandle handle;  // one handle per thread, reused (keeps connections)
    CURL* h = handle.h;
    if (!h) throw HttpError("Erreur réseau : libcurl indisponible", 0);

    curl_slist* headers = nullptr;
    if (into.exchange)
        for (const auto& [name, value] : into.exchange->request_headers)
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
    struct Free {
        curl_slist* list;
        ~Free() { curl_slist_free_all(list); }
    } free_headers{headers};

    for (into.hop = 0;; ++into.hop) {
        const std::string key = host_key(target.c_str());
        if (!key.empty() && host_is_dead(key))
            throw unreachable(host_of(target.c_str()) + " : hôte injoignable (délai dépassé deux fois)");

        curl_easy_reset(h);
        into.handle = h;
        into.status = 0;
        into.answered = false;
        into.headers.clear();
        into.address.clear();

        char errbuf[CURL_ERROR_SIZE] = {0};
        const long timeout = into.timeout;
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/5.0");
        if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
        // No byte at all for `timeout` seconds (waiting for the answer or for more of the body)
        // ends the transfer; the floor rate over the whole body is judged in on_progress.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger reads of big bodies
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &into);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &into);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &into);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &into);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A failure's body was cut short on purpose: its status is the answer.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status >= 400 && !into.write_errno && !into.too_big &&
                                into.claim_error.empty()))
            throw_transfer_failure(h, rc, errbuf, url, target, into);

        char* location = nullptr;
        if (status >= 300 && status < 400 && status != 304 &&
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            if (into.hop >= MAX_REDIRECTS) throw HttpError("Trop de redirections", 0, true);
            const std::string next = location;
            const std::string next_scheme = lower_ascii(next.substr(0, next.find("://")));
            if (next.find("://") == std::string::npos || (next_scheme != "http" && next_scheme != "https"))
                throw HttpError("Redirection refusée (seuls http et https sont permis) : " + printable(cut_chars(next, 200)), 0,
                                true);
            target = next;
            continue;
        }
        if (into.exchange) {
            into.exchange->status = status;
            char* effective = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
            into.exchange->final_url = effective ? effective : target;
            into.exchange->headers = into.headers;
            if (status == 304 && !into.exchange->request_headers.empty()) return;
        }
        if (status < 200 || status >= 300) {
            std::string msg = "Erreur HTTP " + std::to_string(status);
            if (*reason(status)) msg += std::string(" (") + reason(status) + ")";
            throw HttpError(msg, status);
        }
        return;
    }
}

}  // namespace

std::string HttpExchange::header(std::string_view name) const
{
    std::string out;
    for (const auto& [key, value] : headers) {
        if (key != name) continue;
        if (!out.empty()) out += ", ";
        out += value;
    }
    return out;
}

std::string http_get(const std::string& url, const Config& config, std::uint64_t max_bytes, MemoryClaim* claim,
                     HttpExchange* exchange)
{
    std::string body;
    Receiver into;
    into.timeout = config.http_timeout;
    into.exchange = exchange;
    into.body = &body;
    into.max_bytes = max_bytes;
    perform(url, into);
    if (claim) *claim = std::move(into.claim);
    return body;
}

std::string http_get_to_file(const std::string& url, const fs::path& path, const Config& config,
                             std::uint64_t max_bytes, HttpExchange* exchange)
{
    Receiver into;
    into.timeout = config.http_timeout;
    into.exchange = exchange;
    into.max_bytes = max_bytes;
    into.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (into.fd < 0) throw LocalFailure("Écriture impossible de " + path.string() + " : " + errno_text(errno));
    try {
        perform(url, into);
    } catch (...) {
        ::close(into.fd);
        throw;
    }
    const bool written = into.flush();
    if (::close(into.fd) != 0 || !written)
        throw LocalFailure("Écriture impossible de " + path.string() + " : " + errno_text(written ? errno : into.write_errno));
    return std::move(into.head);
}

}  // namespace common
