#pragma once

#include "Process.h"
#include "TestServer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Numbers of one page of TServiceSite, in seconds from the moment a watch page
// mints its addresses. A number left empty keeps its value.
struct TServicePage {
    // Formats carry available_at = ceil(mint + Wait); 0: none.
    std::optional<double> Wait{};
    // Addresses are refused from mint + Expire on, answers in flight are cut; 0: never.
    std::optional<double> Expire{};
    // Bytes per second on each connection; 0: unlimited; or TServiceSite::AutoRate.
    std::optional<qint64> Rate{};
    // Addresses answer 403 until mint + Lift, though no format says so; 0: none.
    std::optional<double> Lift{};
};

// The video service as the real extractor sees it: watch addresses
// (WatchUrl) answered through an extractor plug-in by servicesite.py on
// 127.0.0.1, whose media refuse what the formats do not promise (see the top
// of servicesite.py). Needs XDG_CONFIG_HOME set to ConfigHome() in every
// process that runs the extractor, set before a resident worker starts.
//
// Every page offers the same real files (makeservicemedia.py), by format id:
// 160 133 134 135 136 137 H.264 MP4 video only, 144p to 1080p; 278 243 247 VP9
// WebM video only, 144p 360p 720p; 140 AAC M4A; 251 Opus WebM; 18 H.264 + AAC
// MP4 at 360p. Each format's http_headers name a User-Agent and an
// X-Kavro-Token that the media demand.
//
// One site at a time per process: the plug-in asks the newest one. Kavro's own
// settings also live under XDG_CONFIG_HOME, so tests that share this folder
// share them too.
class TServiceSite {
public:
    // Page ids, as watch addresses carry them.
    static inline const QString PlainPage = QStringLiteral("kavro-plain"); // headers only
    static inline const QString WaitPage = QStringLiteral("kavro-waits");  // available_at + 3 s
    // Expire 2 s after the mint; the rate makes the smallest file take 6 s.
    static inline const QString ExpiringPage = QStringLiteral("kavro-expir");
    static inline const QString LiftPage = QStringLiteral("kavro-lifts");    // 403 for 2 s
    static inline const QString CookiePage = QStringLiteral("kavro-crumb");  // also a cookie
    static inline const QString MissingPage = QStringLiteral("kavro-gone0"); // unavailable
    // The rate at which the smallest file takes three expiry times.
    static constexpr qint64 AutoRate = -1;

    TServiceSite() {
        if (!Root.isValid())
            throw std::runtime_error("no folder for the service site");
        Server = std::make_unique<TestServer>(
            Root.path(), QStringLiteral(KAVRO_TEST_SUPPORT_DIR "/servicesite.py"),
            QStringList{QStringLiteral("--media"), MediaFolder()});
        Base = Server->Url(QString());
        QSaveFile site(SiteFile());
        const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("base"), Base}}).toJson();
        if (!site.open(QIODevice::WriteOnly) || site.write(text) != text.size() || !site.commit())
            throw std::runtime_error("cannot name the service site to the plug-in");
    }
    ~TServiceSite() {
        // A plug-in asked after this site ended says so instead of timing out.
        QFile site(SiteFile());
        if (site.open(QIODevice::ReadOnly) &&
            QJsonDocument::fromJson(site.readAll())[QStringLiteral("base")].toString() == Base)
            QFile::remove(SiteFile());
    }
    TServiceSite(const TServiceSite&) = delete;
    TServiceSite& operator=(const TServiceSite&) = delete;

    // The folder for XDG_CONFIG_HOME: the same for every site in this process.
    QString ConfigHome() const { return ProcessConfigHome(); }

    static QString WatchUrl(const QString& id) {
        return QStringLiteral("https://www.youtube.com/watch?v=") + id;
    }
    static QString ShortLinkUrl(const QString& id) {
        return QStringLiteral("https://youtu.be/") + id;
    }
    static QString ShortsUrl(const QString& id) {
        return QStringLiteral("https://www.youtube.com/shorts/") + id;
    }
    // An address on the server, e.g. Url("/watch/kavro-plain").
    QString Url(const QString& path) const { return Base + path; }

    // Request heads received so far, as the server read them.
    QByteArray RequestLog() const { return Server->RequestLog(); }
    // One line per answer: "CODE METHOD PATH", and " (REASON)" after a 403.
    QByteArray ResponseLog() const {
        QFile log(Root.filePath(QStringLiteral("responses.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    // The bytes the server sends for a format id, e.g. "136"; empty for none.
    static QByteArray MediaBytes(const QString& formatId) {
        const QDir folder(MediaFolder());
        const QStringList names = folder.entryList({formatId + QStringLiteral(".*")}, QDir::Files);
        if (names.size() != 1)
            return {};
        QFile file(folder.filePath(names.front()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Changes a page's numbers for addresses minted from now on. An 11-character
    // id not in the table adds a page that starts as a copy of PlainPage.
    void SetPage(const QString& id, const TServicePage& numbers) const {
        QJsonObject page;
        const auto put = [&page](const char* key, const auto& value) {
            if (value)
                page.insert(QLatin1StringView(key), static_cast<double>(*value));
        };
        put("wait", numbers.Wait);
        put("expire", numbers.Expire);
        put("lift", numbers.Lift);
        if (numbers.Rate == AutoRate)
            page.insert(QStringLiteral("rate"), QStringLiteral("auto"));
        else
            put("rate", numbers.Rate);
        Ask("POST", QJsonDocument(QJsonObject{{id, page}}).toJson(QJsonDocument::Compact));
    }
    // The server's table: {"user_agent", "token_header", "pages": {ID: {"wait",
    // "expire", "rate", "lift", "cookie", "title"}}}, with AutoRate worked out.
    QJsonObject Settings() const { return QJsonDocument::fromJson(Ask("GET", {})).object(); }

    // "CONTAINER STREAM,STREAM" of a media file, e.g. "mp4 h264 1280x720,aac":
    // the container as ffprobe names it (mp4, 3gp, flv, webm, mkv, ...), then
    // each stream's codec, video with its frame size. Empty when ffprobe fails.
    static QString Probe(const QString& file) {
        const TCapturedRun run = SpawnAndCapture(
            {QStringLiteral("ffprobe"), QStringLiteral("-v"), QStringLiteral("error"),
             QStringLiteral("-show_entries"),
             QStringLiteral("format=format_name:format_tags=major_brand:stream=codec_type,"
                            "codec_name,width,height"),
             QStringLiteral("-of"), QStringLiteral("json"), file},
            QString());
        const QJsonObject probe = QJsonDocument::fromJson(run.Output).object();
        if (run.ExitCode != 0 || !probe.contains(QStringLiteral("format")))
            return {};
        const QJsonObject format = probe[QStringLiteral("format")].toObject();
        QString container = format[QStringLiteral("format_name")].toString().section(u',', 0, 0);
        if (container == u"mov") {
            // One demuxer reads MP4 and 3GP; the brand tells them apart.
            const QString brand =
                format[QStringLiteral("tags")][QStringLiteral("major_brand")].toString();
            container = brand.startsWith(u"3g") ? QStringLiteral("3gp") : QStringLiteral("mp4");
        } else if (container == u"matroska") {
            QFile head(file);
            const bool webm = head.open(QIODevice::ReadOnly) && head.read(64).contains("webm");
            container = webm ? QStringLiteral("webm") : QStringLiteral("mkv");
        }
        QStringList streams;
        for (const QJsonValue& stream : probe[QStringLiteral("streams")].toArray()) {
            QString text = stream[QStringLiteral("codec_name")].toString();
            if (stream[QStringLiteral("codec_type")].toString() == u"video")
                text += QStringLiteral(" %1x%2")
                            .arg(stream[QStringLiteral("width")].toInt())
                            .arg(stream[QStringLiteral("height")].toInt());
            streams.append(text);
        }
        return container + u' ' + streams.join(u',');
    }

    // The media files, made once per build tree by makeservicemedia.py.
    static QString MediaFolder() {
        static const QString folder = [] {
            const TCapturedRun run =
                SpawnAndCapture({QStringLiteral("/usr/bin/python3"),
                                 QStringLiteral(KAVRO_TEST_SUPPORT_DIR "/makeservicemedia.py"),
                                 QStringLiteral(KAVRO_TEST_CACHE_DIR)},
                                QString());
            const QString made = QString::fromUtf8(run.Output).trimmed().section(u'\n', -1);
            if (run.ExitCode != 0 || !QFile::exists(made + QStringLiteral("/manifest.json")))
                throw std::runtime_error("no service media: " + run.Output.toStdString());
            return made;
        }();
        return folder;
    }

    // XDG_CONFIG_HOME with the plug-in installed, kept until the process ends.
    static QString ProcessConfigHome() {
        static const QString home = [] {
            static QTemporaryDir dir;
            const QString target =
                dir.filePath(QStringLiteral("yt-dlp/plugins/kavro/yt_dlp_plugins/extractor"));
            const QString plugin = target + QStringLiteral("/kavro_localwatch.py");
            QFile::remove(plugin); // left by a try that failed
            if (!dir.isValid() || !QDir().mkpath(target) ||
                !QFile::copy(QStringLiteral(KAVRO_TEST_SUPPORT_DIR
                                            "/serviceplugin/yt_dlp_plugins"
                                            "/extractor/kavro_localwatch.py"),
                             plugin))
                throw std::runtime_error("cannot install the service plug-in");
            return dir.path();
        }();
        return home;
    }

private:
    static QString SiteFile() {
        return ProcessConfigHome() + QStringLiteral("/yt-dlp/plugins/kavro/site.json");
    }

    // One exchange with /config; the answer's body. Throws unless it is 200.
    QByteArray Ask(const QByteArray& method, const QByteArray& body) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<quint16>(QUrl(Base).port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QByteArray answer;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const QByteArray request = method +
                                       " /config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Connection: close\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " +
                                       QByteArray::number(body.size()) + "\r\n\r\n" + body;
            qsizetype sent = 0;
            while (sent < request.size()) {
                const ssize_t count =
                    send(fd, request.constData() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (count <= 0)
                    break;
                sent += count;
            }
            pollfd ready{fd, POLLIN, 0};
            char buffer[4096];
            ssize_t count = 0;
            while (poll(&ready, 1, 10000) > 0 && (count = read(fd, buffer, sizeof(buffer))) > 0)
                answer.append(buffer, count);
        }
        if (fd >= 0)
            close(fd);
        if (!answer.startsWith("HTTP/1.1 200 "))
            throw std::runtime_error("the service site refused " + method.toStdString() +
                                     " /config: " + answer.toStdString());
        return answer.mid(answer.indexOf("\r\n\r\n") + 4);
    }

    QTemporaryDir Root;
    std::unique_ptr<TestServer> Server;
    QString Base; // http://127.0.0.1:PORT
};
