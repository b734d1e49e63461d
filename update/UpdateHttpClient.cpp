/*
 * Fetches one URL with HTTP/1.0 GETs over a direct IPv4 TCP connection and bounds every wait. Get
 * parses the URL into a TTarget and builds one TLimits that serves all of the request's
 * redirections. For each hop it opens a TConnection, which resolves the name on a detached thread
 * and connects without blocking, then sends HeadFor's text. It reads heads with ReadHead until a
 * final status comes, and then either follows Location or hands the bytes already read past the
 * head to ReadBody. Waits last at most 50 ms per slice, so a stop, the time limit or inactivity
 * soon throws EUpdateError.
 */
#include "UpdateHttpClient.h"

#include "UpdateProtocol.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A redirect response is followed only while the hop counter is below this, so at most five are
// followed.
constexpr int MaxRedirections = 5;
// Checked only when no head end has been found yet, so the buffer can exceed it by up to one
// read's worth before failing.
constexpr qsizetype MaxHeadSize = 64 * 1024;
constexpr qsizetype MaxChunkLineSize = 4 * 1024;
// Size of the stack block that each recv fills.
constexpr size_t ReadSize = 16 * 1024;

[[noreturn]] void Fail(const std::string& message) {
    throw EUpdateError(message);
}

// Where a URL leads: the connection's end, the Host header's text and the
// request line's target. Origin and Path keep the URL's own text so that a
// relative redirection can be resolved against them.
struct TTarget {
    QString Origin; // "http://" and the authority as written
    QString Path;   // path and query, "/" when the URL has none, no fragment
    QByteArray Host;
    uint16_t Port = 80;
};

TTarget ParseUrl(const QString& url) {
    const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
    if (schemeEnd <= 0)
        Fail("Not an absolute URL: " + url.toStdString());
    if (url.left(schemeEnd).compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
        Fail("Only http is served: " + url.toStdString());
    const qsizetype authorityStart = schemeEnd + 3;
    qsizetype authorityEnd = authorityStart;
    while (authorityEnd < url.size() && url[authorityEnd] != u'/' && url[authorityEnd] != u'?' &&
           url[authorityEnd] != u'#')
        ++authorityEnd;
    const QString authority = url.mid(authorityStart, authorityEnd - authorityStart);

    TTarget target;
    target.Origin = url.left(authorityEnd);
    // lastIndexOf answers -1 when there is no '@', and -1 + 1 keeps the whole authority.
    QString hostPort = authority.mid(authority.lastIndexOf(u'@') + 1);
    if (hostPort.startsWith(u'['))
        Fail("Only IPv4 hosts are served: " + url.toStdString());
    // A trailing colon with no digits, as in "h:", leaves the port at 80.
    const qsizetype colon = hostPort.lastIndexOf(u':');
    if (colon >= 0) {
        const QString portText = hostPort.mid(colon + 1);
        hostPort.truncate(colon);
        if (!portText.isEmpty()) {
            // At most five digits keeps toInt from overflowing; "0" and "70000" both fall outside
            // 1..65535 and fail.
            bool digits = portText.size() <= 5;
            for (const QChar c : portText)
                digits = digits && c >= u'0' && c <= u'9';
            const int port = digits ? portText.toInt() : 0;
            if (port < 1 || port > 65535)
                Fail("Bad port in URL: " + url.toStdString());
            target.Port = static_cast<uint16_t>(port);
        }
    }
    if (hostPort.isEmpty())
        Fail("No host in URL: " + url.toStdString());
    // The host goes into the Host line as it stands: nothing that could end
    // or bend that line.
    for (const QChar c : hostPort)
        if (c.unicode() <= u' ' || c.unicode() >= 0x7F)
            Fail("Bad host in URL: " + url.toStdString());
    target.Host = hostPort.toUtf8();

    QString path = url.mid(authorityEnd);
    path.truncate(path.indexOf(u'#') < 0 ? path.size() : path.indexOf(u'#'));
    if (!path.startsWith(u'/'))
        path.prepend(u'/');
    target.Path = path;
    return target;
}

// The request line cannot carry blanks, controls or raw 8-bit bytes.
QByteArray WireTarget(const QString& path) {
    static const char Hex[] = "0123456789ABCDEF";
    QByteArray result;
    for (const char c : path.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            result += '%';
            result += Hex[byte >> 4];
            result += Hex[byte & 0x0F];
        } else {
            result += c;
        }
    }
    return result;
}

QByteArray HeadFor(const TTarget& target) {
    QByteArray host = target.Host;
    // A port other than 80 or 443 is written into Host, so port 8080 gives "Host: h:8080".
    if (target.Port != 80 && target.Port != 443)
        host += ':' + QByteArray::number(target.Port);
    return "GET " + WireTarget(target.Path) +
           " HTTP/1.0\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "User-Agent: Mozilla/4.0\r\n"
           "Host: " +
           host + "\r\n\r\n";
}

// A Location header's value against the URL that answered with it (RFC 3986
// resolution, dot segments removed); ParseUrl then judges the result.
QString ResolveLocation(const TTarget& base, const QString& location) {
    // The answer is fully encoded and has no fragment, which keeps it within what ParseUrl and
    // WireTarget expect.
    return QUrl(base.Origin + base.Path)
        .resolved(QUrl(location))
        .toString(QUrl::FullyEncoded | QUrl::RemoveFragment);
}

// What ends a request's waits: no network activity for the inactivity
// time-out, the whole request's time limit, or a stop.
class TLimits {
public:
    // StopCheck is kept by reference, so the function object passed in must outlive this TLimits;
    // Get passes the client's own member.
    TLimits(std::chrono::milliseconds inactivity, std::chrono::milliseconds timeLimit,
            const std::function<bool()>& stopCheck)
        : Inactivity(inactivity), StopCheck(stopCheck) {
        // A limit too large to add to the clock is no limit.
        Deadline = timeLimit >= std::chrono::hours(24 * 365) ? Clock::time_point::max()
                                                             : Clock::now() + timeLimit;
    }

    void Activity() { LastActivity = Clock::now(); }

    // Throws when the request was stopped or its time is up.
    void Check() const {
        if (StopCheck && StopCheck())
            Fail("The request was stopped");
        if (Clock::now() >= Deadline)
            Fail("The request took longer than its time limit");
    }

    // How long the next wait may last: short slices, so that a stop is seen
    // soon. Throws when the request must end now.
    std::chrono::milliseconds NextWait() const {
        Check();
        const Clock::time_point now = Clock::now();
        // Rounding up turns a remaining 0.3 ms into 1 ms rather than a zero wait. The idle limit
        // has been reached only once this drops to zero or below.
        const auto idle =
            std::chrono::ceil<std::chrono::milliseconds>(LastActivity + Inactivity - now);
        if (idle.count() <= 0)
            Fail("No network activity for " + std::to_string(Inactivity.count()) + " ms");
        const auto total = std::chrono::ceil<std::chrono::milliseconds>(Deadline - now);
        // For example, with a 30000 ms inactivity limit and 29990 ms since the last activity, idle
        // is 10, so the wait is 10 ms. Otherwise the 50 ms slice usually wins.
        return std::min({idle, total, StopSlice});
    }

private:
    static constexpr std::chrono::milliseconds StopSlice{50};
    std::chrono::milliseconds Inactivity;
    const std::function<bool()>& StopCheck;
    Clock::time_point Deadline;
    // Starting at construction means that the name lookup's time already counts towards
    // inactivity.
    Clock::time_point LastActivity = Clock::now();
};

// A name lookup on a thread of its own: getaddrinfo cannot be interrupted, and
// a name server that never answers must not keep a stopped request waiting.
// An abandoned lookup ends alone and frees what it found.
struct TLookup {
    // The waiting request and the detached lookup thread share this through a shared_ptr, so
    // whichever lets go last destroys it.
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    int Result = 0;
    addrinfo* Found = nullptr;

    TLookup() = default;
    TLookup(const TLookup&) = delete;
    TLookup& operator=(const TLookup&) = delete;
    ~TLookup() {
        if (Found)
            freeaddrinfo(Found);
    }
};

using TAddresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

TAddresses Resolve(const std::string& host, uint16_t port, const TLimits& limits) {
    // If NextWait throws while the lookup runs, this copy is dropped and the thread's copy frees
    // the result when it finishes.
    auto lookup = std::make_shared<TLookup>();
    std::thread([lookup, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* found = nullptr;
        const int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        {
            const std::lock_guard lock(lookup->Mutex);
            lookup->Result = result;
            lookup->Found = found;
            lookup->Finished = true;
        }
        lookup->Done.notify_all();
    }).detach();

    std::unique_lock lock(lookup->Mutex);
    while (!lookup->Finished) {
        const std::chrono::milliseconds slice = limits.NextWait();
        // Wakes at a notification or after the slice; each turn asks NextWait again, so a stop or
        // a time-out is seen within one slice.
        lookup->Done.wait_for(lock, slice);
    }
    if (lookup->Result != 0)
        Fail("Cannot resolve " + host + ": " + gai_strerror(lookup->Result));
    // Clearing Found hands the list to TAddresses, so the TLookup destructor does not free it too.
    return TAddresses(std::exchange(lookup->Found, nullptr), &freeaddrinfo);
}

// One connection, every wait bounded by the request's limits.
class TConnection {
public:
    // Tries the resolved addresses in order until one connects; the loop's Fd < 0 condition stops
    // at the first success. The constructor throws when none connects, so a built TConnection
    // always holds an open socket.
    TConnection(const TTarget& target, TLimits& limits) : Limits(limits) {
        const std::string host = target.Host.toStdString();
        const TAddresses found = Resolve(host, target.Port, Limits);
        std::string lastError = "no address";
        for (const addrinfo* address = found.get(); address != nullptr && Fd < 0;
             address = address->ai_next) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                lastError = std::strerror(errno);
                continue;
            }
            // Marks activity before connecting, so the wait for a slow connect gets the full
            // inactivity time.
            Limits.Activity();
            int error = connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
            if (error == EINPROGRESS) {
                try {
                    Wait(fd, POLLOUT);
                } catch (...) {
                    close(fd);
                    throw;
                }
                // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking
                // connect.
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
            if (error == 0) {
                Fd = fd;
                Limits.Activity();
            } else {
                lastError = std::strerror(error);
                close(fd);
            }
        }
        if (Fd < 0)
            Fail("Cannot connect to " + host + ':' + std::to_string(target.Port) + ": " +
                 lastError);
    }

    ~TConnection() { close(Fd); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    void Send(const QByteArray& bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a closed peer produce an EPIPE error rather than SIGPIPE.
            const ssize_t count = send(Fd, bytes.constData() + sent,
                                       static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (count > 0) {
                sent += count;
                Limits.Activity();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Wait(Fd, POLLOUT);
            } else if (errno != EINTR) {
                Fail(std::string("Cannot send the request: ") + std::strerror(errno));
            }
        }
    }

    // Appends what arrives to `into`; false at the end of the stream.
    bool Receive(QByteArray& into) {
        char block[ReadSize];
        for (;;) {
            // Also between bytes that keep coming: a trickle never ends the
            // inactivity time-out, but a stop or the time limit does.
            Limits.Check();
            const ssize_t count = recv(Fd, block, sizeof block, 0);
            if (count > 0) {
                into.append(block, count);
                Limits.Activity();
                return true;
            }
            if (count == 0)
                return false;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                Wait(Fd, POLLIN);
            else if (errno != EINTR)
                Fail(std::string("Cannot receive the answer: ") + std::strerror(errno));
        }
    }

private:
    void Wait(int fd, short events) {
        for (;;) {
            const std::chrono::milliseconds slice = Limits.NextWait();
            pollfd entry{fd, events, 0};
            // A slice that ends with nothing ready returns 0 and loops, so NextWait checks the
            // limits again.
            const int ready = poll(&entry, 1, static_cast<int>(slice.count()));
            if (ready > 0)
                return; // errors and hang-ups show in the call that follows
            if (ready < 0 && errno != EINTR)
                Fail(std::string("Cannot wait on the connection: ") + std::strerror(errno));
        }
    }

    int Fd = -1;
    TLimits& Limits;
};

struct THead {
    int Status = 0;
    QString Location;
    bool Chunked = false;
    int64_t ContentLength = -1; // -1: none given
};

// Reads and parses one response head; what follows it stays in `buffer`.
THead ReadHead(TConnection& connection, QByteArray& buffer) {
    qsizetype headEnd = -1;
    qsizetype scanned = 0;
    while (headEnd < 0) {
        // The head ends at the first empty line, "\r\n" or a bare "\n"; empty
        // lines before the status line are dropped.
        for (qsizetype lineEnd; (lineEnd = buffer.indexOf('\n', scanned)) >= 0;) {
            const qsizetype lineLength = lineEnd - scanned;
            const bool empty = lineLength == 0 || (lineLength == 1 && buffer[scanned] == '\r');
            if (empty && scanned == 0) {
                buffer.remove(0, lineEnd + 1);
                continue;
            }
            scanned = lineEnd + 1;
            if (empty) {
                headEnd = scanned;
                break;
            }
        }
        if (headEnd >= 0)
            break;
        if (buffer.size() > MaxHeadSize)
            Fail("The answer's head is too long");
        if (!connection.Receive(buffer))
            Fail(buffer.isEmpty() ? "The connection closed without an answer"
                                  : "The connection closed inside the answer's head");
    }

    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    buffer.remove(0, headEnd);
    THead head;
    // Trimming removes the '\r' that a CR LF line keeps after the split at '\n'.
    const QByteArray statusLine = lines.first().trimmed();
    const QList<QByteArray> parts = statusLine.split(' ');
    bool numeric = false;
    // Needs the "HTTP/" prefix and a second word of exactly three characters; "HTTP/1.1 200 OK"
    // gives 200.
    if (statusLine.startsWith("HTTP/") && parts.size() >= 2 && parts[1].size() == 3)
        head.Status = parts[1].toInt(&numeric);
    if (!numeric || head.Status < 100)
        Fail("Not an HTTP answer: " + statusLine.toStdString());
    for (qsizetype at = 1; at < lines.size(); ++at) {
        const QByteArray& line = lines[at];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        // Names are lower-cased, and a later header of the same name overrides an earlier one.
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "location") {
            head.Location = QString::fromUtf8(value);
        } else if (name == "transfer-encoding") {
            head.Chunked = value.toLower().contains("chunked");
        } else if (name == "content-length") {
            // At most 18 decimal digits keeps toLongLong within int64_t.
            bool valid = !value.isEmpty() && value.size() <= 18;
            for (const char c : value)
                valid = valid && c >= '0' && c <= '9';
            if (!valid)
                Fail("Bad Content-Length: " + value.toStdString());
            head.ContentLength = value.toLongLong();
        }
    }
    return head;
}

[[noreturn]] void TooLarge(int64_t maxBodySize) {
    Fail("The answer's body is larger than " + std::to_string(maxBodySize) + " bytes");
}

// Each size line is hex and may carry an extension after ';', which is dropped. For example,
// "1a;x=1\r\n" announces 26 bytes. Data is taken from the buffer first and then from further
// reads, and each chunk must be followed by CR LF or a bare LF.
QByteArray ReadChunkedBody(TConnection& connection, QByteArray& buffer, int64_t maxBodySize) {
    QByteArray body;
    for (;;) {
        qsizetype lineEnd;
        while ((lineEnd = buffer.indexOf('\n')) < 0) {
            if (buffer.size() > MaxChunkLineSize)
                Fail("A chunk's size line is too long");
            if (!connection.Receive(buffer))
                Fail("The connection closed inside a chunked body");
        }
        QByteArray sizeText = buffer.left(lineEnd);
        buffer.remove(0, lineEnd + 1);
        const qsizetype extension = sizeText.indexOf(';');
        if (extension >= 0)
            sizeText.truncate(extension);
        sizeText = sizeText.trimmed();
        // At most 15 hex digits keeps a size below 2^60, so the sum checked below cannot overflow.
        bool valid = !sizeText.isEmpty() && sizeText.size() <= 15;
        for (const char c : sizeText)
            valid = valid && std::isxdigit(static_cast<unsigned char>(c));
        if (!valid)
            Fail("Bad chunk size: " + sizeText.toStdString());
        const int64_t size = sizeText.toLongLong(nullptr, 16);
        if (size == 0)
            return body; // trailers, if any, are of no use
        if (body.size() + size > maxBodySize)
            TooLarge(maxBodySize);

        for (int64_t left = size; left > 0;) {
            if (buffer.isEmpty() && !connection.Receive(buffer))
                Fail("The connection closed inside a chunk");
            const qsizetype take = static_cast<qsizetype>(std::min<int64_t>(left, buffer.size()));
            body.append(buffer.constData(), take);
            buffer.remove(0, take);
            left -= take;
        }
        // Reads until at least two bytes are present, or one '\n', so that the terminator test
        // below can decide.
        while (buffer.size() < 2 && !buffer.startsWith('\n')) {
            if (!connection.Receive(buffer))
                Fail("The connection closed inside a chunked body");
        }
        if (buffer.startsWith("\r\n"))
            buffer.remove(0, 2);
        else if (buffer.startsWith('\n'))
            buffer.remove(0, 1);
        else
            Fail("A chunk does not end where its size says");
    }
}

// The buffer holds what ReadHead read past the head. Chunked encoding takes precedence over
// Content-Length.
QByteArray ReadBody(TConnection& connection, const THead& head, QByteArray buffer,
                    int64_t maxBodySize) {
    if (head.Status == 204 || head.Status == 304)
        return {};
    if (head.Chunked)
        return ReadChunkedBody(connection, buffer, maxBodySize);
    if (head.ContentLength >= 0) {
        if (head.ContentLength > maxBodySize)
            TooLarge(maxBodySize);
        while (buffer.size() < head.ContentLength) {
            if (!connection.Receive(buffer))
                Fail("The connection closed before the whole body arrived");
        }
        // Bytes beyond Content-Length are dropped.
        buffer.truncate(static_cast<qsizetype>(head.ContentLength));
        return buffer;
    }
    // Neither length nor chunks: the body ends when the server closes.
    for (;;) {
        // The size is checked after every append and before the next read, so a body returned at
        // close never exceeds maxBodySize.
        if (buffer.size() > maxBodySize)
            TooLarge(maxBodySize);
        if (!connection.Receive(buffer))
            return buffer;
    }
}

} // namespace

// Builds the same text that Get sends for this URL.
QByteArray TUpdateHttpClient::RequestHead(const QString& url) {
    return HeadFor(ParseUrl(url));
}

QByteArray TUpdateHttpClient::Get(const QString& url, int64_t maxBodySize,
                                  std::chrono::milliseconds timeLimit) {
    // A negative bound becomes 0, which allows only an empty body.
    maxBodySize = std::max<int64_t>(maxBodySize, 0);
    TTarget target = ParseUrl(url);
    // One TLimits for the whole call, so timeLimit covers every redirection as well.
    TLimits limits(InactivityTimeout, timeLimit, StopCheck);
    for (int redirections = 0;; ++redirections) {
        // Each hop gets a new connection, and the previous one closes when the loop continues.
        TConnection connection(target, limits);
        connection.Send(HeadFor(target));
        QByteArray buffer;
        THead head;
        do // an interim answer (1xx) is followed by the real one
            head = ReadHead(connection, buffer);
        while (head.Status < 200);
        // Records every final head, including a redirect that is followed.
        FStatus = head.Status;

        // Redirections counts 0 through 5; at 5 the redirect is not followed, and its body is read
        // and returned.
        if (head.Status >= 300 && head.Status < 400 && !head.Location.isEmpty() &&
            redirections < MaxRedirections) {
            target = ParseUrl(ResolveLocation(target, head.Location));
            continue;
        }
        // A 401 or 407 answer returns its body rather than failing.
        if (head.Status >= 400 && head.Status != 401 && head.Status != 407)
            Fail("The server answered " + std::to_string(head.Status) + " for " +
                 target.Origin.toStdString() + target.Path.toStdString());
        return ReadBody(connection, head, std::move(buffer), maxBodySize);
    }
}
