// Who asks the web server: sessions, Basic credentials, and the limits on guessing passwords.
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "alarm/logs.h"
#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/web/password_hash.h"
#include "host/tovrek-host/web/web_pages.h"
#include "host/tovrek-host/web/web_server.h"

namespace tovrek::host::web {

namespace {

constexpr size_t kTrackedSources = 1024;
constexpr int64_t kSessionSeconds = 12 * 3600;

// "Basic base64(user:password)" → user and password; false when it is not one.
bool ParseBasic(const std::string &header, std::string *user, std::string *password) {
    if (header.rfind("Basic ", 0) != 0 || header.size() > 1024) {
        return false;
    }
    const std::string encoded = header.substr(6);
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                                       reinterpret_cast<const unsigned char *>(encoded.data()),
                                       static_cast<int>(encoded.size()));
    if (length < 0) {
        return false;
    }
    decoded.resize(static_cast<size_t>(length));
    // EVP_DecodeBlock counts the padding's zero bytes.
    for (size_t pad = 0; pad < 2 && !encoded.empty() && encoded[encoded.size() - 1 - pad] == '=';
         ++pad) {
        decoded.pop_back();
    }
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    *user = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
    return true;
}

// The record of key, made room for: when full, the one whose last failure is oldest goes, a
// locked one only when nothing else can.
LoginAttempts &Track(std::map<std::string, LoginAttempts> &records, const std::string &key,
                     int64_t now) {
    if (records.size() >= kTrackedSources && records.count(key) == 0) {
        auto oldest = records.begin();
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (it->second.lockedUntil <= now &&
                (oldest->second.lockedUntil > now ||
                 it->second.lastFailure < oldest->second.lastFailure)) {
                oldest = it;
            }
        }
        records.erase(oldest);
    }
    return records[key];
}

// True while failures of key are being counted or its logins refused: one episode.
bool Ongoing(const std::map<std::string, LoginAttempts> &records, const std::string &key,
             int64_t now, int windowSeconds) {
    const auto found = records.find(key);
    return found != records.end() &&
           (found->second.lockedUntil > now || found->second.lastFailure > now - windowSeconds);
}

// Counts one failure; true when it reaches the limit and the key is refused from now on.
bool Fail(LoginAttempts &record, int64_t now, const WebLimits &limits) {
    record.failures.erase(
        std::remove_if(record.failures.begin(), record.failures.end(),
                       [&](int64_t at) { return at <= now - limits.loginWindowSeconds; }),
        record.failures.end());
    record.failures.push_back(now);
    record.lastFailure = now;
    if (static_cast<int>(record.failures.size()) < limits.loginFailures) {
        return false;
    }
    record.failures.clear();
    record.lockedUntil = now + limits.loginLockSeconds;
    return true;
}

// User names are counted as typed when valid; every invalid name is one.
std::string UserKey(const std::string &user) {
    return ValidUserName(user) ? user : std::string("\n");
}

}  // namespace

int WebServer::LockedFor(const std::string &address, const std::string &user, int64_t now) {
    int64_t until = 0;
    for (const auto *records : {&addressAttempts, &userAttempts}) {
        const auto found = records->find(records == &addressAttempts ? address : UserKey(user));
        if (found != records->end()) {
            until = std::max(until, found->second.lockedUntil);
        }
    }
    return until > now ? static_cast<int>(until - now) : 0;
}

void WebServer::CountFailure(const std::string &address, const std::string &user, int64_t now) {
    const std::string userKey = UserKey(user);
    const bool ongoing = Ongoing(addressAttempts, address, now, limits.loginWindowSeconds) ||
                         Ongoing(userAttempts, userKey, now, limits.loginWindowSeconds);
    const bool addressLocked = Fail(Track(addressAttempts, address, now), now, limits);
    const bool userLocked = Fail(Track(userAttempts, userKey, now), now, limits);
    const std::string shownUser = ValidUserName(user) ? "\"" + user + "\"" : "an invalid name";
    // A guesser must not fill the error log: the first failure of an episode is written, and
    // the refusal that ends it, not every try between.
    if (!ongoing) {
        alarm::ErrorLog().Write((kLogPrefix + std::string("failed login as ") + shownUser +
                                 " from " + address + "; further failures within " +
                                 std::to_string(limits.loginWindowSeconds) +
                                 " s are counted, not logged")
                                    .c_str());
    }
    if (addressLocked || userLocked) {
        const std::string lock = " refused for " + std::to_string(limits.loginLockSeconds) + " s";
        std::string what = addressLocked ? "logins from " + address + lock : std::string();
        if (userLocked) {
            what += (addressLocked ? "; " : "") + std::string("logins as ") + shownUser + lock;
        }
        alarm::ErrorLog().Write((kLogPrefix + std::to_string(limits.loginFailures) +
                                 " failed logins (the last as " + shownUser + " from " + address +
                                 "): " + what)
                                    .c_str());
    }
}

bool WebServer::CheckPassword(const std::string &address, const std::string &user,
                              const std::string &password, int *retryAfter) {
    *retryAfter = 0;
    // One check at a time, and the limits are read only once a try's turn has come: tries
    // sent in parallel all wait here and meet the failures counted before them.
    platform::MutexLocker turn(passwordLock);
    {
        platform::MutexLocker guard(sessionLock);
        const int locked = LockedFor(address, user, NowSeconds());
        if (locked > 0) {
            *retryAfter = locked;
            return false;
        }
    }
    const WebUser *match = nullptr;
    for (const WebUser &candidate : config.users) {
        if (user == FieldText(candidate.name)) {
            match = &candidate;
        }
    }
    // An unknown name costs the same time as a known one, so answers do not tell which names
    // exist.
    static const WebUser unknown = [] {
        WebUser stand{};
        stand.iterations = kPasswordIterations;
        return stand;
    }();
    const bool ok =
        VerifyPassword(match != nullptr ? *match : unknown, password) && match != nullptr;
    platform::MutexLocker guard(sessionLock);
    const int64_t now = NowSeconds();
    if (ok) {
        addressAttempts.erase(address);
        userAttempts.erase(UserKey(user));
        return true;
    }
    CountFailure(address, user, now);
    return false;
}

// Who the request comes from. With users, a session cookie or Basic credentials name one;
// without users (only possible on a loopback address) everybody may look but nobody may act.
WebServer::Caller WebServer::Authenticate(const Request &request, Response &response,
                                          bool *refused) {
    Caller caller;
    *refused = false;
    if (config.users.empty()) {
        caller.allowed = true;
        return caller;
    }
    const std::string id = CookieValue(request, kSessionCookie);
    if (!id.empty()) {
        platform::MutexLocker guard(sessionLock);
        auto found = sessions.find(id);
        if (found != sessions.end() && found->second.expires > NowSeconds()) {
            caller.allowed = true;
            caller.user = found->second.user;
            caller.csrf = found->second.csrf;
            return caller;
        }
    }
    std::string user;
    std::string password;
    if (ParseBasic(request.Header("Authorization"), &user, &password)) {
        int retryAfter = 0;
        if (CheckPassword(request.remoteAddress, user, password, &retryAfter)) {
            // Basic serves dashboards and players; it reads, it never acts (no form token).
            caller.allowed = true;
            caller.user = user;
            return caller;
        }
        if (retryAfter > 0) {
            response.SetHeader("Retry-After", std::to_string(retryAfter));
            SetError(request, response, 429, "too many failed logins; try again later");
            *refused = true;
            return caller;
        }
    }
    return caller;
}

bool WebServer::Authorised(const Request &request, Response &response, Caller *caller) {
    bool refused = false;
    *caller = Authenticate(request, response, &refused);
    if (caller->allowed) {
        return true;
    }
    if (refused) {
        return false;
    }
    if (WantsHtml(request) && request.method == "GET") {
        response.SetRedirect("/login", 303);
    } else {
        response.SetHeader("WWW-Authenticate", "Basic realm=\"tovrek\", charset=\"UTF-8\"");
        SetPlain(response, 401, "log in first: POST /login, or Basic credentials");
    }
    return false;
}

void WebServer::ServeLogin(const Request &request, Response &response) {
    if (config.users.empty()) {
        SetError(request, response, 404,
                 "this server has no users; add one with 'tovrek-host web user add NAME'");
        return;
    }
    const std::string user = request.Param("user");
    const std::string password = request.Param("password");
    int retryAfter = 0;
    if (!CheckPassword(request.remoteAddress, user, password, &retryAfter)) {
        if (retryAfter > 0) {
            response.SetHeader("Retry-After", std::to_string(retryAfter));
            SetError(request, response, 429, "too many failed logins; try again later");
        } else {
            SetError(request, response, 403, "wrong user name or password");
        }
        return;
    }
    const std::string id = RandomHex(32);
    const std::string csrf = RandomHex(32);
    if (id.empty() || csrf.empty()) {
        SetError(request, response, 500, "no random numbers for a session");
        return;
    }
    {
        platform::MutexLocker guard(sessionLock);
        const int64_t now = NowSeconds();
        for (auto it = sessions.begin(); it != sessions.end();) {
            it = it->second.expires <= now ? sessions.erase(it) : std::next(it);
        }
        if (sessions.size() >= static_cast<size_t>(limits.sessions)) {
            auto oldest = std::min_element(
                sessions.begin(), sessions.end(),
                [](const auto &a, const auto &b) { return a.second.expires < b.second.expires; });
            sessions.erase(oldest);
        }
        sessions[id] = Session{user, csrf, now + kSessionSeconds};
    }
    response.SetHeader("Set-Cookie", std::string(kSessionCookie) + "=" + id +
                                         "; Path=/; HttpOnly; SameSite=Strict" +
                                         (config.Tls() ? "; Secure" : ""));
    response.SetRedirect("/", 303);
}

void WebServer::ServeLogout(const Request &request, Response &response) {
    const std::string id = CookieValue(request, kSessionCookie);
    {
        platform::MutexLocker guard(sessionLock);
        auto found = sessions.find(id);
        if (found != sessions.end() && SameSecret(request.Param("csrf"), found->second.csrf)) {
            sessions.erase(found);
        }
    }
    response.SetHeader("Set-Cookie", std::string(kSessionCookie) +
                                         "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    response.SetRedirect("/login", 303);
}

}  // namespace tovrek::host::web
