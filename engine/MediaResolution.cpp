#include "MediaResolution.h"

#include "EngineBridge.h"
#include "QualityCatalogue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

QString AsciiLower(QString text) {
    for (QChar& c : text)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    return text;
}

// Removes every leading and trailing character with a code of 32 or less.
QString TrimControls(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 32)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 32)
        --end;
    return text.mid(begin, end - begin);
}

// Splits at CR LF, lone CR or lone LF; a break at the very end adds no empty line.
QStringList SplitLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

// The name comes from outside the program and is joined to the output folder:
// a separator must not lead elsewhere, and "." or ".." name no file at all.
bool MakeSafeFileName(QString& name) {
    name.replace(u'/', u'_');
    name.replace(QChar(u'\0'), u'_');
    return !name.isEmpty() && name != u"." && name != u"..";
}

// Linux holds at most 255 bytes in a name, and the longest name made from the
// file's own adds ".video.origin" (a partial stream's record). The title is
// shortened on a character boundary so that the rest (the height, the video
// id, the extension) stays whole.
constexpr qsizetype NameBytesLimit = 255 - 13;

QString FitName(QString title, const QString& rest) {
    const qsizetype restBytes = rest.toUtf8().size();
    while (!title.isEmpty() && title.toUtf8().size() + restBytes > NameBytesLimit)
        title.chop(title.size() >= 2 && title.back().isLowSurrogate() ? 2 : 1);
    return title + rest;
}

// The name in two parts: what may be shortened, and what must stay whole.
QString FittedFileName(const QString& first, const QString& height, const QString& last) {
    const bool marked = first.endsWith(QStringLiteral("_("));
    return FitName(marked ? first.chopped(2) : first,
                   (marked ? QStringLiteral("_(") : QString()) + height + last);
}

// The identifier of the address forms the service's own pages and share button
// produce: youtu.be/ID and /shorts/ID, /live/ID, /embed/ID on its hosts (the
// privacy-enhanced embedding host included).
QString VideoIDFromPath(const QString& url) {
    QString rest = TrimControls(url);
    const QString lower = AsciiLower(rest);
    for (const char* scheme : {"https://", "http://"}) {
        if (lower.startsWith(QLatin1StringView(scheme))) {
            rest = rest.mid(qsizetype(qstrlen(scheme)));
            break;
        }
    }
    const qsizetype slash = rest.indexOf(u'/');
    if (slash < 0)
        return {};
    const QString host = AsciiLower(rest.left(slash));
    QStringList path = rest.mid(slash + 1).split(u'/');
    QString id;
    if (host == u"youtu.be") {
        id = path.value(0);
    } else if (host == u"youtube.com" || host == u"www.youtube.com" || host == u"m.youtube.com" ||
               host == u"music.youtube.com" || host == u"www.youtube-nocookie.com" ||
               host == u"youtube-nocookie.com") {
        const QString kind = path.value(0);
        if (kind == u"shorts" || kind == u"live" || kind == u"embed")
            id = path.value(1);
    }
    id = id.left(id.indexOf(QRegularExpression(QStringLiteral("[?#]"))));
    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return idPattern.match(id).hasMatch() ? id : QString();
}

// One value the engine printed in JSON: a number, a list, an object, or the
// engine's mark of a missing field ("NA" bare in newer versions, quoted in
// older ones, an empty list where a missing field was traversed).
bool ParseValue(const QString& text, QJsonValue& value) {
    if (text == u"NA") {
        value = QJsonValue();
        return true;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(u'[' + text.toUtf8() + u']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() ||
        document.array().size() != 1)
        return false;
    value = document.array().at(0);
    if (value.isString() && value.toString() == u"NA")
        value = QJsonValue();
    if (value.isArray() && value.toArray().isEmpty())
        value = QJsonValue();
    return true;
}

bool Missing(const QJsonValue& value) {
    return value.isNull() || value.isUndefined() || (value.isString() && value.toString() == u"NA");
}

// The latest time among one or more formats' values; false for any other shape.
bool LatestTime(const QJsonValue& value, int64_t& latest) {
    if (Missing(value))
        return true;
    if (value.isDouble()) {
        latest = std::max(latest, static_cast<int64_t>(std::ceil(value.toDouble())));
        return true;
    }
    if (!value.isArray())
        return false;
    for (const QJsonValue& item : value.toArray()) {
        if (!Missing(item) && !item.isDouble())
            return false;
        if (item.isDouble())
            latest = std::max(latest, static_cast<int64_t>(std::ceil(item.toDouble())));
    }
    return true;
}

// A header the engine names goes onto the wire as it is: a name or a value
// that could end the line early would let a page add requests of its own.
bool HeaderLines(const QJsonValue& value, QList<QByteArray>& lines) {
    if (Missing(value))
        return true;
    if (!value.isObject())
        return false;
    static const QRegularExpression name(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$"));
    const QJsonObject headers = value.toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (!it.value().isString() || !name.match(it.key()).hasMatch())
            return false;
        const QString text = it.value().toString();
        for (const QChar c : text)
            if ((c.unicode() < 32 && c != u'\t') || c.unicode() == 127)
                return false;
        // Media is fetched byte for byte: the transfer asks for no encoding itself.
        if (it.key().compare(u"Accept-Encoding", Qt::CaseInsensitive) == 0)
            continue;
        lines.append(it.key().toUtf8() + ": " + text.toUtf8());
    }
    return true;
}

// The cookies the engine holds for an address, in the form it prints them
// ("a=1; Domain=x; Path=/; b=2; ..."), as one Cookie header.
bool CookieLine(const QJsonValue& value, QList<QByteArray>& lines) {
    if (Missing(value))
        return true;
    if (!value.isString())
        return false;
    for (const QByteArray& line : lines)
        if (line.startsWith("Cookie:"))
            return true; // an older engine puts them among the headers itself
    static const QStringList attributes{
        QStringLiteral("domain"),   QStringLiteral("path"),    QStringLiteral("expires"),
        QStringLiteral("max-age"),  QStringLiteral("secure"),  QStringLiteral("httponly"),
        QStringLiteral("samesite"), QStringLiteral("comment"), QStringLiteral("version"),
        QStringLiteral("port"),     QStringLiteral("discard"), QStringLiteral("partitioned")};
    QStringList pairs;
    for (const QString& part : value.toString().split(u';')) {
        const QString pair = part.trimmed();
        const QString name = pair.section(u'=', 0, 0).trimmed();
        if (pair.isEmpty() || attributes.contains(name.toLower()))
            continue;
        for (const QChar c : pair)
            if (c.unicode() < 32 || c.unicode() == 127)
                return false;
        pairs.append(pair);
    }
    if (!pairs.isEmpty())
        lines.append("Cookie: " + pairs.join(QStringLiteral("; ")).toUtf8());
    return true;
}

// One kind of value for the two streams: per format for a merged choice (a
// list), else the single format's own.
template <class Read>
bool PerStream(const QJsonValue& perFormat, const QJsonValue& single, TResolvedMedia& media,
               Read read) {
    if (perFormat.isArray()) {
        const QJsonArray values = perFormat.toArray();
        return values.size() <= 2 && read(values.at(0), media.VideoHeaders) &&
               read(values.size() > 1 ? values.at(1) : QJsonValue(), media.AudioHeaders) &&
               read(single, media.VideoHeaders);
    }
    return Missing(perFormat) && read(single, media.VideoHeaders);
}

// The service line: per-format times, the single format's time, then the
// same for headers and for cookies, separated by tabs.
bool ParseServiceValues(const QString& line, TResolvedMedia& media) {
    const QStringList fields = line.split(u'\t');
    if (fields.size() != 6)
        return false;
    QJsonValue values[6];
    for (int i = 0; i < 6; ++i)
        if (!ParseValue(fields[i], values[i]))
            return false;
    int64_t latest = 0;
    if (!LatestTime(values[0], latest) || !LatestTime(values[1], latest))
        return false;
    media.AvailableAt = latest;
    return PerStream(values[2], values[3], media, HeaderLines) &&
           PerStream(values[4], values[5], media, CookieLine);
}

} // namespace

QString ExtractVideoID(const QString& url) {
    const qsizetype key = AsciiLower(url).indexOf(u"v=");
    if (key < 0)
        return VideoIDFromPath(url);
    const qsizetype start = key + 2;
    const qsizetype amp = url.indexOf(u'&');
    if (amp < 0)
        return url.mid(start);
    if (amp < start)
        return {};
    return url.mid(start, amp - start);
}

QString CleanAddress(const QString& text) {
    QString address = text;
    address.remove(u'\r').remove(u'\n');
    return TrimControls(address);
}

namespace {

// The host an address names, in lower case; empty when it names none (a bare
// identifier, "v=ID"). An address with another scheme than the web's names
// no host of the service: "?" stands for it.
QString AddressHost(const QString& url) {
    QString rest = TrimControls(url);
    const qsizetype scheme = rest.indexOf(QStringLiteral("://"));
    if (scheme >= 0) {
        const QString name = AsciiLower(rest.left(scheme));
        if (name != u"http" && name != u"https")
            return QStringLiteral("?");
        rest = rest.mid(scheme + 3);
    }
    static const QRegularExpression end(QStringLiteral("[/?#]"));
    QString host = rest.left(rest.indexOf(end));
    host = host.mid(host.lastIndexOf(u'@') + 1);
    host = host.left(host.indexOf(u':'));
    // Without a scheme only something shaped like a host name counts.
    if (scheme < 0 && !host.contains(u'.'))
        return {};
    return AsciiLower(host);
}

bool ServiceHost(const QString& host) {
    for (const char* domain : {"youtube.com", "youtu.be", "youtube-nocookie.com"}) {
        const QLatin1StringView name(domain);
        if (host == name || host.endsWith(u'.' + name))
            return true;
    }
    return false;
}

} // namespace

QString AddressProblem(const QString& url) {
    if (TrimControls(url).isEmpty())
        return QStringLiteral("EmptyAddress");
    const QString host = AddressHost(url);
    if (!host.isEmpty() && !ServiceHost(host))
        return QStringLiteral("OtherSite");
    return ExtractVideoID(url).isEmpty() ? QStringLiteral("InvalidYoutubeURL") : QString();
}

QString CanonicalWatchURL(const QString& videoId) {
    return QStringLiteral("https://") + QLatin1StringView(CanonicalWatchHost) +
           QStringLiteral("/watch?v=") + videoId;
}

QString NormalizeHeight(const QString& height) {
    if (height == u"1350")
        return QStringLiteral("1440");
    if (height == u"1012")
        return QStringLiteral("1080");
    if (height == u"450")
        return QStringLiteral("480");
    return height;
}

bool ResolveMedia(const QString& url, const QString& ext, const QString& height, bool needMux,
                  TResolvedMedia& media) {
    media.VideoURL.clear();
    media.AudioURL.clear();

    const std::vector<QByteArray> arguments{
        QByteArrayLiteral("Hello world.exe"),
        QByteArrayLiteral("--print"),
        QByteArray(ServiceValuesTemplate),
        QByteArrayLiteral("-g"),
        QByteArrayLiteral("--get-filename"),
        QByteArrayLiteral("-o"),
        OutputTemplate(height).toUtf8(),
        QByteArrayLiteral("-f"),
        FormatSelector(ext, height, needMux).toUtf8(),
        url.toUtf8(),
    };
    QStringList lines = SplitLines(TrimControls(RunEngine(arguments)));

    TResolvedMedia found;
    if (lines.isEmpty() || !ParseServiceValues(lines.takeFirst(), found))
        return false;
    QString videoURL, audioURL, fileName;
    switch (lines.size()) {
    case 2: {
        videoURL = lines[0];
        const qsizetype dot = lines[1].lastIndexOf(u'.');
        fileName = dot > 0 ? FitName(lines[1].left(dot), lines[1].mid(dot)) : lines[1];
        break;
    }
    case 4:
        videoURL = lines[0];
        fileName = FittedFileName(lines[1], NormalizeHeight(lines[2]), lines[3]);
        break;
    case 5:
        // Audio alone never comes in two streams.
        if (height.isEmpty())
            return false;
        videoURL = lines[0];
        audioURL = lines[1];
        fileName = FittedFileName(lines[2], NormalizeHeight(lines[3]), lines[4]);
        break;
    default:
        return false;
    }
    if (!MakeSafeFileName(fileName))
        return false;

    media.VideoURL = videoURL;
    media.AudioURL = audioURL;
    media.FileName = fileName;
    media.VideoHeaders = found.VideoHeaders;
    media.AudioHeaders = audioURL.isEmpty() ? QList<QByteArray>() : found.AudioHeaders;
    media.AvailableAt = found.AvailableAt;
    return true;
}
