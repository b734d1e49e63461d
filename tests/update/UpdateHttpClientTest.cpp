#include "UpdateHttpClient.h"
#include "KavroTest.h"
#include "UpdateProtocol.h"

#include <QList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Every wait of the server is bounded by this, so a client that misbehaves
// fails the test instead of hanging it.
constexpr int ServerBoundMs = 10000;

// What the server does with one connection once the request head is in.
struct TReply {
    enum EMode {
        Answer,  // send Bytes, then close
        Silent,  // say nothing until the client goes away
        Endless, // send Bytes, then StreamPiece again and again until the client goes away
    };
    QByteArray Bytes;
    EMode Mode = Answer;
    QByteArray StreamPiece;
};

int ListeningSocket(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length))
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return fd;
}

// A raw HTTP server on 127.0.0.1 in a thread of its own: it serves one
// connection at a time, records each request's bytes as they arrived and
// answers as the script says for that connection's number (0, 1, ...).
class TRawServer {
public:
    using TScript = std::function<TReply(int index, const QByteArray& request)>;

    explicit TRawServer(TScript script) : Script(std::move(script)) {
        Listener = ListeningSocket(Port);
        if (pipe2(StopPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        Thread = std::thread([this] { Run(); });
    }

    ~TRawServer() {
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = write(StopPipe[1], &stop, 1);
        Thread.join();
        close(Listener);
        close(StopPipe[0]);
        close(StopPipe[1]);
    }

    QString Url(const QString& pathAndQuery) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Port).arg(pathAndQuery);
    }
    int ServerPort() const { return Port; }

    QList<QByteArray> Requests() const {
        std::lock_guard lock(Mutex);
        return RequestLog;
    }
    // The request lines (first lines) received so far.
    QList<QByteArray> RequestLines() const {
        QList<QByteArray> lines;
        for (const QByteArray& request : Requests())
            lines.append(request.left(request.indexOf("\r\n")));
        return lines;
    }
    int64_t StreamedBytes() const { return Streamed.load(); }
    bool SawClientLeave() const { return ClientLeft.load(); }

private:
    // Waits until fd is ready for `events`; false when stopped or at the bound.
    bool WaitFor(int fd, short events) const {
        pollfd entries[] = {{fd, events, 0}, {StopPipe[0], POLLIN, 0}};
        return poll(entries, 2, ServerBoundMs) > 0 && entries[1].revents == 0 &&
               entries[0].revents != 0;
    }

    void Run() {
        for (int index = 0; WaitFor(Listener, POLLIN); ++index) {
            const int connection = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            Serve(index, connection);
            close(connection);
        }
    }

    void Serve(int index, int connection) {
        QByteArray request;
        char block[4096];
        while (!request.contains("\r\n\r\n")) {
            if (!WaitFor(connection, POLLIN))
                return;
            const ssize_t count = recv(connection, block, sizeof block, 0);
            if (count <= 0)
                return;
            request.append(block, count);
        }
        {
            std::lock_guard lock(Mutex);
            RequestLog.append(request);
        }
        const TReply reply = Script(index, request);
        if (!SendAll(connection, reply.Bytes))
            return;
        if (reply.Mode == TReply::Endless) {
            // Bounded so that a client that keeps reading cannot keep the test
            // going for ever; far beyond what socket buffers hold.
            constexpr int64_t Cap = int64_t{256} << 20;
            while (Streamed.load() < Cap && SendAll(connection, reply.StreamPiece))
                Streamed += reply.StreamPiece.size();
        }
        if (reply.Mode != TReply::Answer) {
            // Wait for the client to close its end.
            while (WaitFor(connection, POLLIN)) {
                if (recv(connection, block, sizeof block, 0) <= 0) {
                    ClientLeft = true;
                    return;
                }
            }
        }
    }

    bool SendAll(int connection, const QByteArray& bytes) const {
        for (qsizetype sent = 0; sent < bytes.size();) {
            if (!WaitFor(connection, POLLOUT))
                return false;
            const ssize_t count = send(connection, bytes.constData() + sent,
                                       static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (count <= 0) {
                ClientLeft = count < 0 && (errno == EPIPE || errno == ECONNRESET);
                return false;
            }
            sent += count;
        }
        return true;
    }

    TScript Script;
    int Listener = -1;
    int Port = 0;
    int StopPipe[2] = {-1, -1};
    std::thread Thread;
    mutable std::mutex Mutex;
    QList<QByteArray> RequestLog;
    std::atomic<int64_t> Streamed{0};
    mutable std::atomic<bool> ClientLeft{false};
};

TReply Respond(const QByteArray& bytes) {
    return TReply{bytes, TReply::Answer, {}};
}

TReply Ok(const QByteArray& body) {
    return Respond("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\n\r\n" + body);
}

QByteArray Head(const QByteArray& target, const QByteArray& host) {
    return "GET " + target +
           " HTTP/1.0\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "User-Agent: Mozilla/4.0\r\n"
           "Host: " +
           host + "\r\n\r\n";
}

TEST(UpdateHttpClient, SendsExactlyTheFourLinesOfTheRequest) {
    TRawServer server([](int, const QByteArray&) { return Ok("answer"); });
    const QString url =
        server.Url(QStringLiteral("/update/zephupdate.php?program=a2F2cm9fZW4%3D&q=OTAw%3D"));
    TUpdateHttpClient client;

    EXPECT_EQ(client.Get(url, 1000), QByteArray("answer"));

    EXPECT_EQ(client.Status(), 200);
    const QByteArray host = "127.0.0.1:" + QByteArray::number(server.ServerPort());
    EXPECT_EQ(
        server.Requests(),
        QList<QByteArray>{Head("/update/zephupdate.php?program=a2F2cm9fZW4%3D&q=OTAw%3D", host)});
    EXPECT_EQ(TUpdateHttpClient::RequestHead(url), server.Requests().value(0));
}

TEST(UpdateHttpClient, RequestHeadNamesThePortOnlyWhenItIsNotAStandardOne) {
    const struct {
        const char* Url;
        QByteArray Target;
        QByteArray Host;
    } rows[] = {
        {"http://update.example/update/zephupdate.php?program=a&q=b",
         "/update/zephupdate.php?program=a&q=b", "update.example"},
        {"http://update.example:80/u.php", "/u.php", "update.example"},
        {"http://update.example:443/u.php", "/u.php", "update.example"},
        {"http://update.example:8080/u.php", "/u.php", "update.example:8080"},
        {"http://update.example:/u.php", "/u.php", "update.example"},
        {"HTTP://Update.Example", "/", "Update.Example"},
        {"http://update.example?x=1", "/?x=1", "update.example"},
        {"http://user:secret@update.example/u.php#part", "/u.php", "update.example"},
        {"http://update.example/a b\xc3\xbc", "/a%20b%C3%BC", "update.example"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Url);
        EXPECT_EQ(TUpdateHttpClient::RequestHead(QString::fromUtf8(row.Url)),
                  Head(row.Target, row.Host));
    }
}

TEST(UpdateHttpClient, RefusesWhatItCannotServe) {
    for (const char* url :
         {"https://update.example/u.php", "ftp://update.example/u.php", "update.example/u.php",
          "http:///u.php", "http://update.example:0/", "http://update.example:65536/",
          "http://update.example:80a/", "http://[::1]/u.php", "http://a\rb/", "http://a b/"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(TUpdateHttpClient::RequestHead(QString::fromLatin1(url)), EUpdateError);
    }
}

TEST(UpdateHttpClient, HttpsIsRefusedWithoutConnecting) {
    int port = 0;
    const int listener = ListeningSocket(port);
    TUpdateHttpClient client;
    client.InactivityTimeout = 300ms;

    EXPECT_THROW(client.Get(QStringLiteral("https://127.0.0.1:%1/u.php").arg(port), 1000),
                 EUpdateError);

    // A connection would be complete, and waiting to be accepted, by now.
    pollfd entry{listener, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0);
    close(listener);
}

TEST(UpdateHttpClient, AClosedPortFails) {
    int port = 0;
    const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Bound but not listening: connections are refused for as long as it stays.
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    TUpdateHttpClient client;

    EXPECT_THROW(client.Get(QStringLiteral("http://127.0.0.1:%1/").arg(port), 1000), EUpdateError);
    close(bound);
}

TEST(UpdateHttpClient, FollowsFiveRedirectionsOfEveryForm) {
    std::atomic<int> port{0};
    TRawServer server([&port](int index, const QByteArray&) {
        const QByteArray locations[] = {
            "/a/b?x=1",                                                       // absolute path
            "c/d",                                                            // relative
            "../e",                                                           // relative, up
            "http://127.0.0.1:" + QByteArray::number(port.load()) + "/f#top", // absolute URL
            "?g=2",                                                           // query only
        };
        if (index < 5)
            return Respond("HTTP/1.1 30" + QByteArray::number(index % 2 + 1) +
                           " Moved\r\nLocation: " + locations[index] +
                           "\r\nContent-Length: 4\r\n\r\nskip");
        return Ok("landed");
    });
    port = server.ServerPort();
    TUpdateHttpClient client;

    EXPECT_EQ(client.Get(server.Url(QStringLiteral("/start")), 1000), QByteArray("landed"));

    EXPECT_EQ(client.Status(), 200);
    EXPECT_EQ(server.RequestLines(), (QList<QByteArray>{
                                         "GET /start HTTP/1.0",
                                         "GET /a/b?x=1 HTTP/1.0",
                                         "GET /a/c/d HTTP/1.0",
                                         "GET /a/e HTTP/1.0",
                                         "GET /f HTTP/1.0",
                                         "GET /f?g=2 HTTP/1.0",
                                     }));
}

TEST(UpdateHttpClient, TheSixthRedirectionIsTheAnswer) {
    TRawServer server([](int index, const QByteArray&) {
        const QByteArray body = "redirect " + QByteArray::number(index);
        return Respond("HTTP/1.0 302 Found\r\nLocation: /r" + QByteArray::number(index + 1) +
                       "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                       body);
    });
    TUpdateHttpClient client;

    EXPECT_EQ(client.Get(server.Url(QStringLiteral("/r0")), 1000), QByteArray("redirect 5"));

    EXPECT_EQ(client.Status(), 302);
    EXPECT_EQ(server.Requests().size(), 6);
    EXPECT_EQ(server.RequestLines().value(5), QByteArray("GET /r5 HTTP/1.0"));
}

TEST(UpdateHttpClient, ARedirectionToHttpsFails) {
    TRawServer server([](int, const QByteArray&) {
        return Respond("HTTP/1.0 301 Moved\r\nLocation: https://127.0.0.1/x\r\n\r\n");
    });
    TUpdateHttpClient client;

    EXPECT_THROW(client.Get(server.Url(QStringLiteral("/")), 1000), EUpdateError);
    EXPECT_EQ(server.Requests().size(), 1);
}

TEST(UpdateHttpClient, SuccessIsBelow400Or401Or407) {
    const struct {
        QByteArray StatusLine;
        bool Succeeds;
    } rows[] = {
        {"HTTP/1.0 200 OK", true},
        {"HTTP/1.1 203 Non-Authoritative", true},
        {"HTTP/1.0 301 Moved Permanently", true}, // no Location: nothing to follow
        {"HTTP/1.0 399 Odd", true},
        {"HTTP/1.0 401 Unauthorized", true},
        {"HTTP/1.0 407 Proxy Authentication Required", true},
        {"HTTP/1.0 400 Bad Request", false},
        {"HTTP/1.0 403 Forbidden", false},
        {"HTTP/1.0 404 Not Found", false},
        {"HTTP/1.0 408 Request Timeout", false},
        {"HTTP/1.0 500 Internal Server Error", false},
        {"garbage", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.StatusLine.toStdString());
        TRawServer server([&row](int, const QByteArray&) {
            return Respond(row.StatusLine + "\r\nContent-Length: 4\r\n\r\nbody");
        });
        TUpdateHttpClient client;
        if (row.Succeeds) {
            EXPECT_EQ(client.Get(server.Url(QStringLiteral("/")), 1000), QByteArray("body"));
            EXPECT_EQ(client.Status(), row.StatusLine.mid(9, 3).toInt());
        } else {
            EXPECT_THROW(client.Get(server.Url(QStringLiteral("/")), 1000), EUpdateError);
        }
    }
}

QByteArray Chunked(const QByteArray& body, qsizetype pieceSize) {
    QByteArray wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (qsizetype at = 0; at < body.size(); at += pieceSize) {
        const QByteArray piece = body.mid(at, pieceSize);
        wire += QByteArray::number(piece.size(), 16).toUpper() + "\r\n" + piece + "\r\n";
    }
    return wire + "0\r\n\r\n";
}

QByteArray Patterned(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype at = 0; at < size; ++at)
        bytes[at] = static_cast<char>('a' + at * 7 % 26);
    return bytes;
}

// Body framing: chunks, a length, or the end of the connection; each bounded
// by the size limit, which a body may reach but not pass.
TEST(UpdateHttpClient, ReadsEachBodyFramingWithinTheSizeLimit) {
    const QByteArray large = Patterned(300000);
    const struct {
        const char* Name;
        QByteArray Wire;
        int64_t Limit;
        std::optional<QByteArray> Body; // none: the request fails
    } rows[] = {
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5;name=value\r\nhello\r\na\r\n, chunked!\r\n0\r\nX-Trailer: 1\r\n\r\n",
         1000, QByteArray("hello, chunked!")},
        {"chunked over many reads", Chunked(large, 70000), 300000, large},
        {"chunked, exactly the limit", Chunked("0123456789", 4), 10, QByteArray("0123456789")},
        {"chunked, one byte over the limit", Chunked("0123456789", 4), 9, std::nullopt},
        {"chunked, one chunk declared over the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFF\r\nabc", 1000,
         std::nullopt},
        {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
         1000, std::nullopt},
        {"chunked, data longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 1000,
         std::nullopt},
        {"chunked, closed before the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 1000, std::nullopt},
        {"length, extra bytes ignored", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 1000,
         QByteArray("abc")},
        {"length over many reads", Ok(large).Bytes, 300000, large},
        {"length, exactly the limit", Ok("0123456789").Bytes, 10, QByteArray("0123456789")},
        {"length, one byte over the limit", Ok("0123456789").Bytes, 9, std::nullopt},
        {"length, closed early", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1000,
         std::nullopt},
        {"length, not a number", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nabc", 1000,
         std::nullopt},
        {"to the end", "HTTP/1.0 200 OK\r\n\r\n" + large, 300000, large},
        {"to the end, exactly the limit", "HTTP/1.0 200 OK\r\n\r\n0123456789", 10,
         QByteArray("0123456789")},
        {"to the end, one byte over the limit", "HTTP/1.0 200 OK\r\n\r\n0123456789", 9,
         std::nullopt},
        {"empty", "HTTP/1.0 200 OK\r\n\r\n", 0, QByteArray()},
        {"no content", "HTTP/1.0 204 No Content\r\n\r\n", 0, QByteArray()},
        {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", 1000, QByteArray("ok")},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 1000,
         QByteArray("ok")},
        {"no content encoding undone",
         "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x08",
         1000, QByteArray("\x1f\x8b\x08\x08")},
        {"closed without an answer", "", 1000, std::nullopt},
        {"closed inside the head", "HTTP/1.0 200 OK\r\nContent-Len", 1000, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawServer server([&row](int, const QByteArray&) { return Respond(row.Wire); });
        TUpdateHttpClient client;
        client.InactivityTimeout = 10s;
        if (row.Body) {
            QByteArray body;
            EXPECT_NO_THROW(body = client.Get(server.Url(QStringLiteral("/")), row.Limit));
            EXPECT_EQ(body, *row.Body);
        } else {
            EXPECT_THROW(client.Get(server.Url(QStringLiteral("/")), row.Limit), EUpdateError);
        }
    }
}

// A body without end: the client must give up once the limit is passed, not
// read on (which would end only at the server's cap and then the time-out).
TEST(UpdateHttpClient, StopsReadingAsSoonAsTheLimitIsPassed) {
    const QByteArray piece = Patterned(4096);
    const struct {
        const char* Name;
        QByteArray Head;
        QByteArray Piece;
    } rows[] = {
        {"to the end", "HTTP/1.0 200 OK\r\n\r\n", piece},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + piece + "\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawServer server([&row](int, const QByteArray&) {
            return TReply{row.Head, TReply::Endless, row.Piece};
        });
        TUpdateHttpClient client;
        client.InactivityTimeout = 20s;

        EXPECT_THROW(client.Get(server.Url(QStringLiteral("/")), 100000), EUpdateError);

        // The client has closed; the server notices it at its next send.
        ASSERT_TRUE([&] {
            const auto bound = std::chrono::steady_clock::now() + 10s;
            while (!server.SawClientLeave() && std::chrono::steady_clock::now() < bound)
                std::this_thread::yield();
            return server.SawClientLeave();
        }());
        EXPECT_LT(server.StreamedBytes(), int64_t{64} << 20);
    }
}

TEST(UpdateHttpClient, FailsAfterTheInactivityTimeout) {
    const struct {
        const char* Name;
        QByteArray Said; // what the server sends before it falls silent
    } rows[] = {
        {"silent from the start", ""},
        {"silent inside the head", "HTTP/1.0 200 OK\r\n"},
        {"silent inside the body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawServer server([&row](int, const QByteArray&) {
            return TReply{row.Said, TReply::Silent, {}};
        });
        TUpdateHttpClient client;
        client.InactivityTimeout = 300ms;
        const auto start = std::chrono::steady_clock::now();

        EXPECT_THROW(client.Get(server.Url(QStringLiteral("/")), 1000), EUpdateError);

        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 300ms);
        EXPECT_LT(elapsed, 8s);
        EXPECT_EQ(server.Requests().size(), 1);
    }
}

} // namespace
