/*
 * Table-driven checks of the pure formatting helpers the download window uses for its bar and
 * status texts. Each case fixes its inputs and, where used, a locale, then compares the exact
 * result. The expectations therefore record the rounding, the unit thresholds, the clamping of
 * out-of-range sizes and the locale's separators and digits. No shared state or setup is involved.
 */
#include "DownloadStatus.h"
#include "KavroTest.h"

#include <climits>

TEST(DownloadStatus, PercentStaysWithinTheBarWhateverTheServerSays) {
    // 1 of 8 is 12.5 and 3 of 8 is 37.5. Expecting 12 and 38 pins rounding half to even. In the
    // huge case Read * 100 would exceed INT64_MAX, yet 50 is expected.
    struct Case {
        const char* Name;
        int64_t Length;
        int64_t Read;
        int32_t Percent;
    } const cases[] = {
        {"start", 1000, 0, 0},
        {"12.5 rounds to the even 12", 8, 1, 12},
        {"37.5 rounds to the even 38", 8, 3, 38},
        {"done", 1000, 1000, 100},
        {"unknown length", -1, 5000, 0},
        {"zero length", 0, 0, 0},
        {"more than announced", 1000, 5000, 100},
        {"huge file", INT64_MAX / 2, INT64_MAX / 4, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Percent, ProgressPercent(c.Length, c.Read));
    }
}

TEST(DownloadStatus, SpeedAndStatusLinesReadAsTheWindowShowsThem) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    // 1048575 B/s is one byte under 1 MiB and stays in KB as "1024.0", while 1048576 switches to
    // MB. The unit is chosen on the byte count, not on the rounded text.
    struct Case {
        int32_t Speed;
        const QLocale* Locale;
        const char* Text;
    } const cases[] = {
        {0, &english, "0.0 KB/s"},         {1048575, &english, "1024.0 KB/s"},
        {1048576, &english, "1.0 MB/s"},   {1572864, &german, "1,5 MB/s"},
        {1048575, &german, "1024,0 KB/s"}, {-2048, &english, "-2.0 KB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(QString::fromLatin1(c.Text), FormatSpeed(c.Speed, *c.Locale));
    }

    // In the shown cases the "(n/m) " prefix appears with a total of 2 and not with a total of 1.
    EXPECT_EQ(QStringLiteral("Clip.mp4"), StartStatusLine(1, 1, QStringLiteral("Clip.mp4")));
    EXPECT_EQ(QStringLiteral("(2/2) Clip.mp4"), StartStatusLine(2, 2, QStringLiteral("Clip.mp4")));
    EXPECT_EQ(QStringLiteral("Speed: 1.0 MB/s,Clip.mp4"),
              SpeedStatusLine(QStringLiteral("Speed"), 1048576, 1, 1, QStringLiteral("Clip.mp4"),
                              english));
    EXPECT_EQ(
        QStringLiteral("(1/2) Tempo: 0,0 KB/s,Clip.mp4"),
        SpeedStatusLine(QStringLiteral("Tempo"), 0, 1, 2, QStringLiteral("Clip.mp4"), german));
    EXPECT_EQ(QStringLiteral("Clip.mp4"), BareFileName(QStringLiteral("/out/dir/Clip.mp4")));
}

TEST(DownloadStatus, ProgressTextGivesPercentSizeAndTimeLeftOrNothingWithoutALength) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale arabic(QLocale::Arabic, QLocale::Egypt);
    // Time left is the remaining bytes divided by the speed, rounded up to whole seconds. For
    // example, 3 GiB at 256 KiB/s is 12288 s, shown as 3:24:48. One byte at 1000 B/s gives 0:01,
    // and 1.5 MiB at 1 MiB/s gives 0:02. An unknown or zero length gives an empty list.
    struct Case {
        const char* Name;
        int64_t Length;
        int64_t Read;
        int32_t Speed;
        QLocale Locale;
        QStringList Values;
    } const cases[] = {
        {"half of 4 MiB at 1 MiB/s",
         4 << 20,
         2 << 20,
         1 << 20,
         english,
         {QStringLiteral("50"), QStringLiteral("4.0 MB"), QStringLiteral("0:02")}},
        {"a part of a second left is a second",
         1000,
         999,
         1000,
         english,
         {QStringLiteral("100"), QStringLiteral("1,000 bytes"), QStringLiteral("0:01")}},
        {"hours",
         int64_t(3) << 30,
         0,
         1 << 18,
         english,
         {QStringLiteral("0"), QStringLiteral("3.0 GB"), QStringLiteral("3:24:48")}},
        {"no speed yet",
         1 << 20,
         0,
         0,
         english,
         {QStringLiteral("0"), QStringLiteral("1.0 MB"), QStringLiteral("--:--")}},
        {"the locale's decimal separator",
         1536 << 10,
         0,
         1 << 20,
         german,
         {QStringLiteral("0"), QStringLiteral("1,5 MB"), QStringLiteral("0:02")}},
        {"more than announced",
         100,
         150,
         10,
         english,
         {QStringLiteral("100"), QStringLiteral("100 bytes"), QStringLiteral("0:00")}},
        {"unknown length", -1, 500, 100, english, {}},
        {"zero length", 0, 0, 100, english, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Values, ProgressTextValues(c.Length, c.Read, c.Speed, c.Locale));
    }
    // The locale's own digits.
    const QStringList eastern = ProgressTextValues(600, 0, 10, arabic);
    ASSERT_EQ(3, eastern.size());
    EXPECT_EQ(arabic.toString(1) + u':' + arabic.toString(0) + arabic.toString(0), eastern[2]);
    EXPECT_NE(QStringLiteral("1:00"), eastern[2]);
}
