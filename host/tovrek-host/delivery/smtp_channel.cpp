// E-mail through libcurl: STARTTLS or SMTPS, authentication, the alarm pictures attached.
#include <curl/curl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <mosquitto.h>

#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/delivery/channels.h"
#include "platform/base/text_forms.h"
#include "platform/url/url.h"

namespace tovrek::host::delivery {
namespace {

// Sends one alarm mail per call and blocks until libcurl has finished, timed out or been stopped.
// SendMail checks the record, builds the recipient list, the headers and a MIME body with the
// pictures, and then hands them all to one easy handle. The helpers above it prepare header text,
// dates, character sets and recipients. The libcurl objects sit in unique_ptrs, so each early
// return frees what was built so far. InitialiseChannelLibraries does the process-wide set-up of
// libcurl and mosquitto.
constexpr long kConnectSeconds = 10;
// Covers the whole transfer, connecting and sending the pictures included. Both limits are long
// because curl_easy_setopt is variadic and reads a long for these options.
constexpr long kTransferSeconds = 60;

// The deleters let unique_ptr call libcurl's own release functions, which plain delete must not
// replace.
struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct MimeDeleter {
    void operator()(curl_mime *mime) const { curl_mime_free(mime); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// Adds a copy of the item. On failure libcurl leaves the old list as it was, and `list` still owns
// it.
bool Append(ListPtr &list, const std::string &item) {
    curl_slist *grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) {
        return false;
    }
    // curl_slist_append grew the list in place: the old head is part of the new one.
    (void)list.release();
    // The release before this matters: reset alone would free the old head, which the grown list
    // still contains.
    list.reset(grown);
    return true;
}

bool IsAscii(const std::string &text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The delivery hands the subject and the body over in UTF-8 (the records' Latin-1 converted);
// only the computer's own name may come as other bytes, which are taken as Latin-1.
const char *Charset(const std::string &text) {
    return IsAscii(text) ? "us-ascii" : platform::IsUtf8(text) ? "utf-8" : "iso-8859-1";
}

// Three bytes form a 24-bit group that is cut into four 6-bit digits, with '=' for missing bytes:
// "Man" gives "TWFu" and "M" gives "TQ==". The unsigned casts keep bytes from 0x80 up from
// spreading their sign over the group.
std::string Base64(const std::string &bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

// A header value: control characters become blanks (nothing can start a new header line), and
// 8-bit text is encoded as RFC 2047 asks.
std::string HeaderText(std::string text) {
    // Blanking comes before the encoding, so control characters are gone from the encoded form
    // too.
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    if (IsAscii(text)) {
        return text;
    }
    // For example "Tür" in UTF-8 becomes "=?utf-8?B?VMO8cg==?=".
    return std::string("=?") + Charset(text) + "?B?" + Base64(text) + "?=";
}

// Uses its own English day and month names because strftime would follow the locale. The time is
// UTC, so the zone is fixed at +0000.
std::string DateHeader() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000",
                  days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// A non-zero result makes libcurl abort the running transfer, so a stop need not wait for the time
// limit.
int AbortWhenStopping(void *stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool> *>(stop)->load() ? 1 : 0;
}

// Splits at commas, trims blanks and drops empty items: "one, ,two " gives "one" and "two".
std::vector<std::string> Recipients(const DeliveryRecord &record) {
    std::vector<std::string> list;
    std::string all = FieldText(record.smtpTo);
    size_t start = 0;
    // With <= an empty text runs through once and yields nothing. After the last item start
    // becomes size + 1, which ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string item = all.substr(start, end - start);
        const size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos) {
            list.push_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
        }
        start = end + 1;
    }
    return list;
}

}  // namespace

// call_once makes repeated or simultaneous calls harmless: the libraries are set up once per
// process.
void InitialiseChannelLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        mosquitto_lib_init();
    });
}

// `stop` is read through a pointer during the transfer, so it must live until the call returns. On
// false, *error holds the reason.
bool SendMail(const DeliveryRecord &record, const MailContent &mail, const std::atomic<bool> &stop,
              std::string *error) {
    const std::string problem = SmtpConfigurationProblem(record);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        *error = "cannot start an SMTP transfer";
        return false;
    }
    CURL *c = curl.get();
    const std::string url = FieldText(record.smtpUrl);
    const std::string from = FieldText(record.smtpFrom);
    const std::vector<std::string> to = Recipients(record);

    // libcurl keeps a pointer to this list and to the headers without copying them, so both must
    // outlive curl_easy_perform.
    ListPtr recipients;
    std::string toHeader = "To: ";
    for (const std::string &address : to) {
        if (!Append(recipients, "<" + address + ">")) {
            *error = "out of memory";
            return false;
        }
        // "To: " is four characters long, so a longer text means that an address already stands
        // there and a comma is due.
        toHeader += (toHeader.size() > 4 ? ", " : "") + address;
    }
    // The last byte is held back because gethostname need not terminate a name it had to cut.
    char hostName[256] = "localhost";
    ::gethostname(hostName, sizeof hostName - 1);
    ListPtr headers;
    // Built from the message name and the computer's name, so sending the same message again
    // carries the same Message-ID.
    const std::string messageId =
        "Message-ID: <" + mail.messageName + "." + HeaderText(hostName) + "@tovrek.invalid>";
    for (const std::string &header :
         {DateHeader(), "From: " + from, toHeader, "Subject: " + HeaderText(mail.subject),
          messageId, std::string("MIME-Version: 1.0")}) {
        if (!Append(headers, header)) {
            *error = "out of memory";
            return false;
        }
    }

    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
    curl_mimepart *text = curl_mime_addpart(mime.get());
    curl_mime_data(text, mail.body.data(), mail.body.size());
    curl_mime_type(text, (std::string("text/plain; charset=") + Charset(mail.body)).c_str());
    // Quoted-printable carries 8-bit text over servers that accept only 7-bit lines.
    curl_mime_encoder(text, IsAscii(mail.body) ? "7bit" : "quoted-printable");
    for (const std::string &picture : mail.pictures) {
        curl_mimepart *part = curl_mime_addpart(mime.get());
        // libcurl reads the picture during the transfer, so the file must stay in place until
        // then. One picture that cannot be attached fails the whole mail.
        if (curl_mime_filedata(part, picture.c_str()) != CURLE_OK) {
            *error = "cannot attach " + picture;
            return false;
        }
        curl_mime_type(part, "image/jpeg");
        curl_mime_encoder(part, "base64");
    }

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Restricts the handle to mail, so a configured URL with another scheme fails instead of being
    // fetched.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // smtps:// is TLS from the start; on smtp:// STARTTLS is required, or used when offered.
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     record.smtpStartTls != 0 ? CURLUSESSL_ALL : CURLUSESSL_TRY);
    // An empty field leaves libcurl's default certificate store in use.
    if (record.smtpCaFile[0] != '\0') {
        curl_easy_setopt(c, CURLOPT_CAINFO, record.smtpCaFile);
    }
    // Without a user name no login is configured.
    if (record.smtpUser[0] != '\0') {
        curl_easy_setopt(c, CURLOPT_USERNAME, record.smtpUser);
        curl_easy_setopt(c, CURLOPT_PASSWORD, record.smtpPassword);
    }
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTransferSeconds);
    // Despite its name this switches the progress callback on: libcurl does not call
    // AbortWhenStopping while NOPROGRESS is 1.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    const CURLcode result = curl_easy_perform(c);
    // errorText starts out zeroed, so an empty buffer means that libcurl gave no detail beyond the
    // general message.
    if (result != CURLE_OK) {
        *error = std::string(curl_easy_strerror(result)) +
                 (errorText[0] != '\0' ? std::string(": ") + errorText : std::string());
        return false;
    }
    return true;
}

}  // namespace tovrek::host::delivery
