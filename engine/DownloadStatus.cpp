/*
 * Turns a transfer's byte counts, speed and file name into the status texts; each function depends
 * only on its arguments and the locale passed in.
 */
#include "DownloadStatus.h"

#include <algorithm>
#include <cmath>

int32_t ProgressPercent(int64_t contentLength, int64_t readCount) {
    if (contentLength <= 0)
        return 0;
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const double percent =
        std::nearbyint(static_cast<double>(readCount) / static_cast<double>(contentLength) * 100.0);
    // The clamp covers a read count past the length or below zero: 150 of 100 bytes gives 150,
    // shown as 100.
    return static_cast<int32_t>(std::clamp(percent, 0.0, 100.0));
}

QString FormatSpeed(int32_t speed, const QLocale& locale) {
    QLocale plain = locale;
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    // 1 MiB/s is the switch: 512000 B/s gives 500.0 KB/s, 1536000 B/s gives 1.5 MB/s.
    if (speed < 1048576)
        return plain.toString(speed / 1024.0, 'f', 1) + QStringLiteral(" KB/s");
    return plain.toString(speed / 1048576.0, 'f', 1) + QStringLiteral(" MB/s");
}

QString DownloadCounter(int32_t index, int32_t count) {
    if (count < 2)
        return {};
    return QStringLiteral("(%1/%2) ").arg(index).arg(count);
}

QString BareFileName(const QString& fileName) {
    // With no slash lastIndexOf gives -1, so the whole name is kept.
    return fileName.mid(fileName.lastIndexOf(u'/') + 1);
}

QString StartStatusLine(int32_t index, int32_t count, const QString& bareName) {
    return DownloadCounter(index, count) + bareName;
}

QString SpeedStatusLine(const QString& speedWord, int32_t speed, int32_t index, int32_t count,
                        const QString& bareName, const QLocale& locale) {
    return DownloadCounter(index, count) + speedWord + QStringLiteral(": ") +
           FormatSpeed(speed, locale) + u',' + bareName;
}

namespace {

QString TwoDigits(int64_t value, const QLocale& locale) {
    return locale.toString(value).rightJustified(2, locale.zeroDigit().front());
}

// 3725 s gives 1:02:05; 125 s gives 2:05, the minutes unpadded below an hour.
QString DurationText(int64_t seconds, const QLocale& locale) {
    const int64_t hours = seconds / 3600;
    const QString minutesAndSeconds =
        TwoDigits(seconds % 3600 / 60, locale) + u':' + TwoDigits(seconds % 60, locale);
    if (hours > 0)
        return locale.toString(hours) + u':' + minutesAndSeconds;
    return locale.toString(seconds / 60) + u':' + TwoDigits(seconds % 60, locale);
}

} // namespace

QStringList ProgressTextValues(int64_t contentLength, int64_t readCount, int32_t speed,
                               const QLocale& locale) {
    if (contentLength <= 0)
        return {};
    // Clamped so a read count past the length gives no negative time; 1001 bytes left at 1000 B/s
    // round up to 2 s, shown as 0:02.
    const int64_t remaining = std::max<int64_t>(contentLength - readCount, 0);
    // Rounded up: "0:00 left" while bytes are still missing would be wrong.
    const QString left =
        speed > 0 ? DurationText((remaining + speed - 1) / speed, locale) : QStringLiteral("--:--");
    return {locale.toString(ProgressPercent(contentLength, readCount)),
            locale.formattedDataSize(contentLength, 1, QLocale::DataSizeTraditionalFormat), left};
}
