#include "QualityCatalogue.h"

#include <QStringList>

#include <iterator>

namespace {

constexpr std::array<TQualityCatalogueEntry, QualityCatalogueSize> Catalogue{{
    {"Resolution", "<=UHD 8K - 4320p (MP4)", "mp4", "4320"},
    {"Resolution", "<=UHD 4K - 2160p (MP4)", "mp4", "2160"},
    {"Resolution", "<=Full HD - 1440p (MP4)", "mp4", "1440"},
    {"Resolution", "<=Full HD - 1080p (MP4)", "mp4", "1080"},
    {"Resolution", "<=HD - 720p (MP4)", "mp4", "720"},
    {"Resolution", "<=480p (MP4)", "mp4", "480"},
    {"Resolution", "<=360p (MP4)", "mp4", "360"},
    {"Resolution", "<=240p (MP4)", "mp4", "240"},
    {"Resolution", "<=144p (MP4)", "mp4", "144"},
    {"Resolution", "<=UHD 8K - 4320p (WebM)", "webm", "4320"},
    {"Resolution", "<=UHD 4K - 2160p (WebM)", "webm", "2160"},
    {"Resolution", "<=Full HD - 1440p (WebM)", "webm", "1440"},
    {"Resolution", "<=Full HD - 1080p (WebM)", "webm", "1080"},
    {"Resolution", "<=HD - 720p (WebM)", "webm", "720"},
    {"Resolution", "<=480p (WebM)", "webm", "480"},
    {"Resolution", "<=360p (WebM)", "webm", "360"},
    {"Resolution", "<=240p (WebM)", "webm", "240"},
    {"Resolution", "<=144p (WebM)", "webm", "144"},
    {"Resolution", "=240p (FLV)", "flv", "240"},
    {"Resolution", "<=240p (3GP)", "3gp", "240"},
    {"Resolution", "<=144p (3GP)", "3gp", "144"},
    {"Audio", " - (WebM)", "webm", ""},
    {"Audio", " - (m4a)", "m4a", ""},
}};

} // namespace

TYoutubeQualityItem TQualityCatalogueEntry::Item() const {
    return {QString::fromLatin1(Ext), QString::fromLatin1(Height)};
}

const std::array<TQualityCatalogueEntry, QualityCatalogueSize>& QualityCatalogue() {
    return Catalogue;
}

bool CheckNeedYoutubeMux(const QString& ext, const QString& height) {
    if (height.isEmpty())
        return false;
    if (ext.compare(u"mp4", Qt::CaseInsensitive) == 0)
        return height != u"360" && height != u"720";
    if (ext.compare(u"webm", Qt::CaseInsensitive) == 0)
        return true;
    // flv, 3gp and anything the catalogue never produces: one combined stream.
    return false;
}

namespace {

// The choice among formats fetched with one plain request, else the choice itself.
// yt-dlp names such formats' protocol "http" or "https" exactly; HLS ("m3u8") and
// segmented DASH ("http_dash_segments") would give the job a playlist, not media.
QString PreferDirect(const QString& choice) {
    return choice + QStringLiteral("[protocol~='^https?$']/") + choice;
}

// The heights the catalogue names, highest first: a page's heights fall into
// the bands between them (1012 lines count as 1080, 450 as 480).
constexpr int CatalogueHeights[] = {4320, 2160, 1440, 1080, 720, 480, 360, 240, 144, 0};

// H.264 video and AAC audio, whatever container the page offers them in: what
// the muxer can copy into an FLV or 3GP file.
const QString H264 = QStringLiteral("[vcodec~='^(avc1|h264)']");
const QString Aac = QStringLiteral("[acodec~='^(mp4a|aac)']");

// The best at or below `height`, band by band from the highest: within a
// band a combined file wins, and separate video and audio of a higher band
// win over a combined file of a lower one. The video service offers combined
// files at 360p only, so "720p" needs the separate streams to mean 720p.
QString BandedChoice(int height, const QString& combined, const QString& video,
                     const QString& audio) {
    QStringList choices;
    for (size_t i = 0; i + 1 < std::size(CatalogueHeights); ++i) {
        const int high = CatalogueHeights[i];
        const int low = CatalogueHeights[i + 1];
        if (high > height)
            continue;
        const QString band = QStringLiteral("[height<=%1][height>%2]").arg(high).arg(low);
        choices << PreferDirect(QStringLiteral("best") + band + combined);
        choices << u'(' + PreferDirect(QStringLiteral("bestvideo") + band + video) +
                       QStringLiteral(")+(") + PreferDirect(QStringLiteral("bestaudio") + audio) +
                       u')';
    }
    return choices.join(u'/');
}

} // namespace

QString FormatSelector(const QString& ext, const QString& height, bool needMux) {
    if (height.isEmpty())
        return PreferDirect(QStringLiteral("bestaudio[ext=") + ext + u']');
    const QString single = PreferDirect(QStringLiteral("best[height<=?") + height +
                                        QStringLiteral("][ext=") + ext + u']');
    if (!needMux) {
        const int limit = height.toInt();
        if (ext == u"mp4")
            return BandedChoice(limit, QStringLiteral("[ext=mp4]"), QStringLiteral("[ext=mp4]"),
                                QStringLiteral("[ext=m4a]")) +
                   u'/' + single;
        // The service offers no FLV or 3GP any more: H.264 and AAC are copied
        // into the container instead. The FLV entry names one exact height.
        if (ext == u"flv") {
            const QString exact = QStringLiteral("[height=") + height + u']';
            return single + u'/' + PreferDirect(QStringLiteral("best") + exact + H264 + Aac) +
                   QStringLiteral("/(") + PreferDirect(QStringLiteral("bestvideo") + exact + H264) +
                   QStringLiteral(")+(") + PreferDirect(QStringLiteral("bestaudio") + Aac) + u')';
        }
        if (ext == u"3gp")
            return single + u'/' + BandedChoice(limit, H264 + Aac, H264, Aac);
        return single;
    }
    QString audioExt;
    if (ext == u"mp4")
        audioExt = QStringLiteral("m4a");
    else if (ext == u"webm")
        audioExt = QStringLiteral("webm");
    else
        return {};
    // Each stream on its own: a direct video need not wait for a direct audio.
    const QString video =
        QStringLiteral("bestvideo[height<=?") + height + QStringLiteral("][ext=") + ext + u']';
    const QString audio = QStringLiteral("bestaudio[ext=") + audioExt + u']';
    return u'(' + PreferDirect(video) + QStringLiteral(")+(") + PreferDirect(audio) + u')';
}

QString OutputTemplate(const QString& height) {
    if (height.isEmpty())
        return QStringLiteral("%(title)s_%(id)s.%(ext)s");
    // The two line breaks make the engine print the height on a line of its own,
    // so that it can be normalised before the name is joined again.
    return QStringLiteral("%(title)s_(\r\n%(height)s\r\np)_%(id)s.%(ext)s");
}
