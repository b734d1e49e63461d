#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

inline constexpr char CanonicalWatchHost[] = "www.youtube.com";

// What one successful resolution yields. FileName is a bare name, without folder.
// The headers are the ones the service demands for each address, as "Name:
// value" lines; empty when the engine names none. AvailableAt is the Unix time
// before which the service refuses the addresses (0: none given).
struct TResolvedMedia {
    QString VideoURL;
    QString AudioURL;
    QString FileName;
    QList<QByteArray> VideoHeaders;
    QList<QByteArray> AudioHeaders;
    int64_t AvailableAt = 0;
};

// What the engine prints first, on one line: for the formats chosen, the times
// before which the service refuses them, the headers it demands and the
// cookies it set, per format for a merged choice and for the single format
// otherwise.
inline constexpr char ServiceValuesTemplate[] =
    "%(requested_formats.:.available_at)j\t%(available_at)j\t"
    "%(requested_formats.:.http_headers)j\t%(http_headers)j\t"
    "%(requested_formats.:.cookies)j\t%(cookies)j";

// The video identifier from the "v=" key of a page address; empty when there is none.
QString ExtractVideoID(const QString& url);
// The address as typed or pasted: blanks and line breaks around it, and line
// breaks inside it (an address wrapped in a mail), dropped.
QString CleanAddress(const QString& text);
// Why an address cannot be asked for, as a message key: "EmptyAddress";
// "OtherSite" for an address of another site (its identifier would otherwise
// be looked up on the service, a different video); "InvalidYoutubeURL" for one
// without a video identifier. Empty when the address names a video.
QString AddressProblem(const QString& url);
// The service's canonical watch-page address for an identifier.
QString CanonicalWatchURL(const QString& videoId);
// The height label used in file names for a height the engine printed.
QString NormalizeHeight(const QString& height);

// Asks the engine for the media address(es) and file name of the page for the
// given lower-case extension, height and mux flag. Empties the URLs on entry;
// the file name is written only on success. Returns false when the answer has
// none of the accepted shapes or names no usable file; throws EKavroError when
// the engine cannot run at all. Any entry with a height may come as separate
// video and audio: the selector takes them where they give a higher height.
bool ResolveMedia(const QString& url, const QString& ext, const QString& height, bool needMux,
                  TResolvedMedia& media);
