/*
 * Tests the address helpers and ResolveMedia, which runs the engine and turns its printed answer
 * into a TResolvedMedia. The pure helpers (ExtractVideoID, AddressProblem, CleanAddress,
 * CanonicalWatchURL, NormalizeHeight) are checked with tables of inputs and expected outputs.
 * ResolveMedia runs against a FakeEngine that records each run's argument vector and runtime image
 * line, and replays scripted result codes and printed pieces. The checks then cover the returned
 * flag, the filled fields, any EKavroError message and what EngineOutput keeps afterwards.
 */
#include "MediaResolution.h"

#include "EngineBridge.h"
#include "FakeEngine.h"
#include "KavroError.h"

#include "KavroTest.h"

#include <algorithm>

// Each row pins an exact result. The key is matched without regard to case, so "V=" counts. The
// first "v=" wins even when it ends another key such as "dev=". The identifier runs to the first
// '&' or to the end, so "v=" followed directly by '&' or by nothing gives an empty identifier.
TEST(ExtractVideoID, TakesTheTextAfterTheFirstVKeyUpToTheFirstAmpersand) {
    struct Case {
        const char* Url;
        const char* Id;
    } const cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL1&index=2", "dQw4w9WgXcQ"},
        {"https://www.youtube.com/watch?v=AbC_-9", "AbC_-9"},
        {"https://www.youtube.com/watch?list=PL1&v=dQw4w9WgXcQ", ""},
        {"https://www.youtube.com/watch?V=AbCdE", "AbCdE"},
        {"https://example.com/watch?dev=first&v=second", "first"},
        {"https://www.youtube.com/watch?v=", ""},
        {"https://www.youtube.com/watch?v=abc&", "abc"},
        {"https://www.youtube.com/watch?v=&x=1", ""},
        {"v=abc", "abc"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Puts the address into any failure message, so a failing row can be found in the table.
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(QString::fromUtf8(c.Id), ExtractVideoID(QString::fromUtf8(c.Url)));
    }
}

// Without a "v=" key, the identifier is the first path segment after youtu.be, or after /shorts/,
// /live/ or /embed/ on a host of the service. Scheme and host match in any case, surrounding
// whitespace is ignored, and '?', '#' or '/' ends the segment. An empty segment, a host that only
// begins with the service's name, another path, or a '%' in the segment gives nothing.
TEST(ExtractVideoID, WithoutAVKeyTheSharedShortLiveAndEmbedFormsGiveTheIdentifier) {
    struct Case {
        const char* Url;
        const char* Id;
    } const cases[] = {
        {"https://youtu.be/dQw4w9WgXcQ?si=Ab12cD", "dQw4w9WgXcQ"},
        {"youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"http://youtu.be/dQw4w9WgXcQ#t=30", "dQw4w9WgXcQ"},
        {"  https://youtu.be/dQw4w9WgXcQ\n", "dQw4w9WgXcQ"},
        {"https://www.youtube.com/shorts/aB3_-xYz012?feature=share", "aB3_-xYz012"},
        {"https://m.youtube.com/shorts/aB3_-xYz012", "aB3_-xYz012"},
        {"HTTPS://WWW.YOUTUBE.COM/live/aB3_-xYz012", "aB3_-xYz012"},
        {"music.youtube.com/embed/aB3_-xYz012/", "aB3_-xYz012"},
        {"https://youtube.com/embed/aB3_-xYz012", "aB3_-xYz012"},
        // The "v=" rule comes first, as before.
        {"https://youtu.be/first?v=second", "second"},
        // Anything else still names no video.
        {"https://youtu.be/", ""},
        {"https://youtu.be/?si=x", ""},
        {"https://www.youtube.com/channel/UC123", ""},
        {"https://www.youtube.com/shorts/", ""},
        {"https://example.com/shorts/aB3_-xYz012", ""},
        {"https://youtu.be.evil.example/aB3_-xYz012", ""},
        {"https://www.youtube.com/embed/a%2Fb", ""},
        {"https://youtu.be", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(QString::fromUtf8(c.Id), ExtractVideoID(QString::fromUtf8(c.Url)));
    }
}

// An empty result means the address may be looked up. Text that is empty or only whitespace is
// EmptyAddress. The service's hosts are accepted with http, https or no scheme, and also with user
// info and a port. Text with no recognisable video on no foreign host is InvalidYoutubeURL. Any
// other host or scheme is OtherSite, even when it carries a "v=" key.
TEST(AddressProblem, AnAddressOfAnotherSiteIsNeverLookedUpOnTheService) {
    struct Case {
        const char* Url;
        const char* Problem;
    } const cases[] = {
        {"", "EmptyAddress"},
        {" \t\r\n", "EmptyAddress"},
        {"https://www.youtube.com/watch?v=abc", ""},
        {"HTTPS://M.YOUTUBE.COM/watch?v=abc", ""},
        {"youtube.com/watch?v=abc", ""},
        {"https://youtu.be/abc?t=5", ""},
        {"https://music.youtube.com/watch?v=abc&list=x", ""},
        {"https://www.youtube-nocookie.com/embed/abc", ""},
        {"https://user@www.youtube.com:443/watch?v=abc", ""},
        {"v=abc", ""},
        {"abc", "InvalidYoutubeURL"},
        {"https://www.youtube.com/feed/library", "InvalidYoutubeURL"},
        // Its "v=" would name a video of the service, not the page's.
        {"https://vimeo.com/watch?v=abc", "OtherSite"},
        {"example.org/watch?v=abc", "OtherSite"},
        {"https://youtube.com.example.org/watch?v=abc", "OtherSite"},
        {"https://notyoutube.com/watch?v=abc", "OtherSite"},
        {"ftp://www.youtube.com/watch?v=abc", "OtherSite"},
        {"file:///home/u/watch?v=abc", "OtherSite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(QString::fromLatin1(c.Problem), AddressProblem(QString::fromLatin1(c.Url)));
    }
}

// Leading and trailing whitespace goes, and CR and LF are removed anywhere, so an address wrapped
// across lines when pasted joins back into one. Text of only whitespace gives an empty string.
TEST(CleanAddress, DropsBlanksAroundAndLineBreaksInside) {
    EXPECT_EQ(QStringLiteral("https://www.youtube.com/watch?v=abc"),
              CleanAddress(QStringLiteral(" \thttps://www.youtube.com/wat\r\nch?v=abc\n")));
    EXPECT_EQ(QString(), CleanAddress(QStringLiteral(" \n ")));
}

// The identifier is placed unchanged after "watch?v=" on the www host, with its '_' and '-' kept
// as they are.
TEST(ExtractVideoID, CanonicalAddressIsTheWatchPageOnTheServicesHost) {
    EXPECT_EQ(QStringLiteral("https://www.youtube.com/watch?v=AbC_-9"),
              CanonicalWatchURL(QStringLiteral("AbC_-9")));
}

// Only the exact texts "1350", "1012" and "450" are replaced, giving "1440", "1080" and "480".
// Padded, longer or zero-led forms, "NA" and the empty string come back unchanged, because the
// match is on the whole text and is not numeric.
TEST(NormalizeHeight, MapsOnlyTheThreeOddHeightsByExactText) {
    struct Case {
        const char* Printed;
        const char* Label;
    } const cases[] = {
        {"1350", "1440"}, {"1012", "1080"}, {"450", "480"},   {"1080", "1080"}, {"720", "720"},
        {"NA", "NA"},     {"", ""},         {" 450", " 450"}, {"4500", "4500"}, {"01012", "01012"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Printed);
        EXPECT_EQ(QString::fromUtf8(c.Label), NormalizeHeight(QString::fromUtf8(c.Printed)));
    }
}

class ResolveMediaTest : public testing::Test {
protected:
    // Loads the fake once for the whole suite, before any ResolveMedia test runs; gtest still
    // builds a fresh fixture, and so a fresh Engine, for each test.
    static void SetUpTestSuite() { FakeEngine::Load(); }

    FakeEngine Engine;
};

// The vector is checked exactly. It starts with the program name, then --print with six
// tab-separated JSON fields (per-format and overall availability time, headers and cookies). Then
// come -g for the stream addresses, --get-filename with the height template, and -f with the mp4
// selector capped at 1080 with a separate audio stream. The address comes last, as UTF-8 bytes, so
// "é" becomes C3 A9.
TEST_F(ResolveMediaTest, HandsTheEngineItsArgumentVectorAndTheRuntimeImage) {
    Engine.SetAnswer({NO_SERVICE_VALUES "http://v\nname.mp4\n"});
    TResolvedMedia media;
    ResolveMedia(QStringLiteral("https://www.youtube.com/watch?v=Caf\u00e9"), QStringLiteral("mp4"),
                 QStringLiteral("1080"), true, media);

    // ASSERT rather than EXPECT, so Arguments(1) and ImageLine(1) are only read when a first run
    // really happened.
    ASSERT_EQ(1, Engine.RunCount());
    EXPECT_EQ(QByteArrayList({"Hello world.exe", "--print",
                              "%(requested_formats.:.available_at)j\t%(available_at)j\t"
                              "%(requested_formats.:.http_headers)j\t%(http_headers)j\t"
                              "%(requested_formats.:.cookies)j\t%(cookies)j",
                              "-g", "--get-filename", "-o",
                              "%(title)s_(\r\n%(height)s\r\np)_%(id)s.%(ext)s", "-f",
                              "(bestvideo[height<=?1080][ext=mp4][protocol~='^https?$']/"
                              "bestvideo[height<=?1080][ext=mp4])+"
                              "(bestaudio[ext=m4a][protocol~='^https?$']/bestaudio[ext=m4a])",
                              "https://www.youtube.com/watch?v=Caf\xc3\xa9"}),
              Engine.Arguments(1));
    // Read by the engine during the run, long after Init returned.
    EXPECT_EQ("KavroEngineRuntime 1", Engine.ImageLine(1));
}

// After the service line, the answer is trimmed and split on CRLF, lone CR or LF, and empty lines
// count. Two lines give an audio address and a name. Four lines give one address and a name split
// in three around its height. Five lines give video and audio addresses plus the split name, but
// not when no height was asked for. For example, "Clip_(", "1350", "p)_id.webm" rejoins through
// NormalizeHeight as "Clip_(1440p)_id.webm".
TEST_F(ResolveMediaTest, AcceptsOnlyTheTwoFourAndFiveLineShapes) {
    struct Case {
        const char* Name;
        QByteArrayList Pieces;
        const char* Height;
        bool Mux;
        bool Ok;
        const char* Video;
        const char* Audio;
        const char* File;
    } const cases[] = {
        {"audio, two lines",
         {NO_SERVICE_VALUES "http://a/x\r\nSong_id.m4a\r\n"},
         "",
         false,
         true,
         "http://a/x",
         "",
         "Song_id.m4a"},
        {"one stream with height",
         {NO_SERVICE_VALUES "http://v\r\nClip_(\r\n1012\r\np)_id.mp4\r\n"},
         "1080",
         false,
         true,
         "http://v",
         "",
         "Clip_(1080p)_id.mp4"},
        {"video and audio",
         {NO_SERVICE_VALUES "http://v\nhttp://a\nClip_(\n1350\np)_id.webm\n"},
         "1440",
         true,
         true,
         "http://v",
         "http://a",
         "Clip_(1440p)_id.webm"},
        {"five lines without mux flag: the higher height came as two streams",
         {NO_SERVICE_VALUES "http://v\nhttp://a\nClip_(\n720\np)_id.mp4"},
         "720",
         false,
         true,
         "http://v",
         "http://a",
         "Clip_(720p)_id.mp4"},
        {"audio never comes as two streams",
         {NO_SERVICE_VALUES "http://v\nhttp://a\nSong_(\n1\np)_id.m4a"},
         "",
         false,
         false,
         "",
         "",
         ""},
        {"no service line", {"http://v\nClip_(\n720\np)_id.mp4"}, "720", false, false, "", "", ""},
        {"four lines with mux flag",
         {NO_SERVICE_VALUES "http://v\nClip_(\n450\np)_id.mp4"},
         "480",
         true,
         true,
         "http://v",
         "",
         "Clip_(480p)_id.mp4"},
        {"trimmed: leading blank lines and trailing break",
         {"\r\n\r\n \t" NO_SERVICE_VALUES "http://a\r\nSong_id.m4a\r\n\r\n"},
         "",
         false,
         true,
         "http://a",
         "",
         "Song_id.m4a"},
        {"lone CR breaks",
         {NO_SERVICE_VALUES "http://v\rClip_(\r720\rp)_id.mp4\r"},
         "720",
         false,
         true,
         "http://v",
         "",
         "Clip_(720p)_id.mp4"},
        {"mixed breaks",
         {NO_SERVICE_VALUES "http://v\r\nClip_(\n1012\rp)_id.mp4"},
         "1080",
         false,
         true,
         "http://v",
         "",
         "Clip_(1080p)_id.mp4"},
        {"an empty line counts",
         {NO_SERVICE_VALUES "http://v\n\nClip_(\n720\np)_id.mp4"},
         "720",
         true,
         true,
         "http://v",
         "",
         "Clip_(720p)_id.mp4"},
        {"an empty line makes three",
         {NO_SERVICE_VALUES "http://a\n\nSong_id.m4a"},
         "",
         false,
         false,
         "",
         "",
         ""},
        {"a warning line changes the count",
         {NO_SERVICE_VALUES "WARNING: x\nhttp://a\nSong_id.m4a\n"},
         "",
         false,
         false,
         "",
         "",
         ""},
        {"one line", {NO_SERVICE_VALUES "http://a\n"}, "", false, false, "", "", ""},
        {"six lines", {"a\nb\nc\nd\ne\nf\n"}, "720", true, false, "", "", ""},
        {"nothing printed", {}, "720", false, false, "", "", ""},
        {"only blanks", {" \r\n\t\n"}, "720", false, false, "", "", ""},
        {"pieces joined in call order",
         {NO_SERVICE_VALUES "http://", "a\r", "\nSo", "ng_id.m4a"},
         "",
         false,
         true,
         "http://a",
         "",
         "Song_id.m4a"},
        {"bytes above 127, split between prints",
         {NO_SERVICE_VALUES "http://a\nCaf\xc3", "\xa9 \xe2\x99\xaa_id.m4a"},
         "",
         false,
         true,
         "http://a",
         "",
         "Caf\u00e9 \u266a_id.m4a"},
        {"separators cannot lead out of the folder",
         {NO_SERVICE_VALUES "http://a\n../../etc/passwd"},
         "",
         false,
         true,
         "http://a",
         "",
         ".._.._etc_passwd"},
        {"a name that is a parent folder",
         {NO_SERVICE_VALUES "http://a\n.."},
         "",
         false,
         false,
         "",
         "",
         ""},
        {"a name that is the folder itself",
         {NO_SERVICE_VALUES "http://v\n\n\n.\n"},
         "720",
         false,
         false,
         "",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row gets its own engine, so one row's answer cannot leak into the next row's run.
        FakeEngine engine;
        engine.SetAnswer(c.Pieces);
        TResolvedMedia media;
        // The old values show what a call writes. On failure both addresses are cleared, while the
        // name keeps its old value.
        media.VideoURL = QStringLiteral("old video");
        media.AudioURL = QStringLiteral("old audio");
        media.FileName = QStringLiteral("old name");
        EXPECT_EQ(c.Ok,
                  ResolveMedia(QStringLiteral("https://www.youtube.com/watch?v=x"),
                               QStringLiteral("mp4"), QString::fromUtf8(c.Height), c.Mux, media));
        EXPECT_EQ(QString::fromUtf8(c.Video), media.VideoURL);
        EXPECT_EQ(QString::fromUtf8(c.Audio), media.AudioURL);
        // The name is only written on success.
        EXPECT_EQ(c.Ok ? QString::fromUtf8(c.File) : QStringLiteral("old name"), media.FileName);
    }
}

// The name plus 13 bytes must fit in 255 bytes, and only the title is cut. For example, 90
// three-byte characters are 270 bytes, and with the 16-byte rest and 13 they make 299. The title
// then keeps 75 characters (225 bytes), giving 254. For 80 four-byte emoji, 56 are kept (224
// bytes), giving 253.
TEST_F(ResolveMediaTest, ALongTitleIsShortenedSoTheNameFitsTheFileSystem) {
    const QString japanese = QString(90, QChar(0x6620));                      // 3 bytes each
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(80); // 4 bytes each
    struct Case {
        const char* Name;
        QString Title;
        QString Rest; // what must stay whole
    } const cases[] = {
        {"CJK title", japanese, QStringLiteral("_(1080p)_abc.mp4")},
        {"emoji title", emoji, QStringLiteral("_(1080p)_abc.mp4")},
        {"short title unchanged", QStringLiteral("Clip"), QStringLiteral("_(1080p)_abc.mp4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The height line says 1012, so the kept rest must read "1080p", which shows that
        // normalising happens before shortening.
        Engine.SetAnswer(
            {NO_SERVICE_VALUES "http://v\n" + c.Title.toUtf8() + "_(\n1012\np)_abc.mp4\n"});
        TResolvedMedia media;
        ASSERT_TRUE(ResolveMedia(QStringLiteral("https://www.youtube.com/watch?v=abc"),
                                 QStringLiteral("mp4"), QStringLiteral("1080"), false, media));
        const QByteArray name = media.FileName.toUtf8();
        EXPECT_LE(name.size() + 13, 255) << "with .video.origin it still fits";
        EXPECT_TRUE(media.FileName.endsWith(c.Rest));
        const QString kept = media.FileName.chopped(c.Rest.size());
        EXPECT_TRUE(c.Title.startsWith(kept));
        // A cut inside a UTF-8 sequence would decode to a replacement character and not re-encode
        // to the same bytes.
        EXPECT_EQ(name, QString::fromUtf8(name).toUtf8()) << "cut on a character boundary";
        // With characters of up to 4 bytes, a cut that is no longer than needed leaves less than 4
        // bytes of room, so the total plus 13 exceeds 251.
        if (c.Title.toUtf8().size() + c.Rest.toUtf8().size() + 13 <= 255)
            EXPECT_EQ(c.Title, kept);
        else
            EXPECT_GT(name.size() + 13, 255 - 4) << "shortened no more than needed";
    }
}

// The second argument to SetAnswer picks the run number. EngineOutput holds only the latest run's
// text, replaced rather than appended, and the second run's name overwrites the first.
TEST_F(ResolveMediaTest, EachRunStartsWithAnEmptyOutput) {
    Engine.SetAnswer({NO_SERVICE_VALUES "http://first\nFirst_(\n720\np)_id.mp4\n"}, 1);
    Engine.SetAnswer({NO_SERVICE_VALUES "http://second\nSecond_id.m4a"}, 2);
    TResolvedMedia media;
    const QString url = QStringLiteral("https://www.youtube.com/watch?v=x");
    ASSERT_TRUE(ResolveMedia(url, QStringLiteral("mp4"), QStringLiteral("720"), false, media));
    ASSERT_TRUE(ResolveMedia(url, QStringLiteral("m4a"), QString(), false, media));
    EXPECT_EQ(QStringLiteral(NO_SERVICE_VALUES "http://second\nSecond_id.m4a"), EngineOutput());
    EXPECT_EQ(QStringLiteral("Second_id.m4a"), media.FileName);
}

// A result code of "cannot start" or "format unavailable" throws an EKavroError naming the
// problem. An answer that is too long returns false without throwing. That holds both when the
// library reports it and when the printed pieces together pass EngineAnswerLimit. In every row
// nothing of the output is kept.
TEST_F(ResolveMediaTest, TheEnginesReasonDecidesBetweenAnErrorAndAFailedAttempt) {
    const QByteArray answer = NO_SERVICE_VALUES "http://v\nname.mp4\n";
    struct Case {
        const char* Name;
        int Result;
        QByteArrayList Pieces;
        const char* Error; // empty: a failed attempt, no error
    } const cases[] = {
        {"extractor cannot start", EngineCannotStart, {}, "ExtractorStartFailed"},
        {"format not available", EngineFormatUnavailable, {}, "QualityUnavailable"},
        {"answer too long, said by the library", EngineAnswerTooLong, {answer}, ""},
        {"answer too long, seen by the program",
         0,
         {answer, QByteArray(EngineAnswerLimit, 'x')},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Engine.SetResult(c.Result);
        Engine.SetAnswer(c.Pieces);
        TResolvedMedia media;
        // Stays empty when no exception is thrown, so an empty expected Error means a plain failed
        // attempt.
        QString error;
        bool resolved = false;
        try {
            resolved = ResolveMedia(QStringLiteral("https://www.youtube.com/watch?v=x"),
                                    QStringLiteral("mp4"), QStringLiteral("720"), false, media);
        } catch (const EKavroError& e) {
            error = ErrorMessage(e);
        }
        EXPECT_FALSE(resolved);
        EXPECT_EQ(QString::fromLatin1(c.Error), error);
        EXPECT_TRUE(EngineOutput().isEmpty()) << "nothing of an overlong answer is kept";
    }
}

// The first line holds six tab-separated JSON values. "NA", a quoted "NA" and an empty list mean a
// value is absent, and then the overall value is used. The per-format lists apply their first item
// to video and their second to audio. The time is the largest one, rounded up, so [1800000000,
// 1800000005.2] gives 1800000006. Cookie attributes such as Domain, Path, Expires and Secure are
// dropped, leaving one Cookie header, and an overlapping Cookie header is not repeated.
// Accept-Encoding is dropped.
TEST_F(ResolveMediaTest, ReadsTheTimeTheHeadersAndTheCookiesTheServiceDemandsForEachAddress) {
    const QByteArray merged = "http://v\nhttp://a\nClip_(\n720\np)_id.mp4\n";
    const QByteArray single = "http://v\nClip_(\n360\np)_id.mp4\n";
    struct Case {
        const char* Name;
        QByteArray Answer;
        bool Ok;
        int64_t AvailableAt = 0;
        QList<QByteArray> Video = {};
        QList<QByteArray> Audio = {};
    } const cases[] = {
        {"merged, per format (the current extractor)",
         "[1800000000, 1800000005.2]\tNA\t[{\"User-Agent\": \"UA\", \"X-T\": \"v\"}, "
         "{\"User-Agent\": \"UA\", \"X-T\": \"a\"}]\tNA\t[\"s=v; Domain=x; Path=/\", "
         "\"s=a\"]\tNA\n" +
             merged,
         true,
         1800000006,
         {"User-Agent: UA", "X-T: v", "Cookie: s=v"},
         {"User-Agent: UA", "X-T: a", "Cookie: s=a"}},
        {"single, the older extractor's quoted NA",
         "\"NA\"\t\"NA\"\t\"NA\"\t{\"Accept\": \"*/*\", \"Cookie\": \"a=b; c=d\"}\t\"NA\"\t"
         "\"a=b; Path=/; c=d\"\n" +
             single,
         true,
         0,
         {"Accept: */*", "Cookie: a=b; c=d"},
         {}},
        {"single, the current extractor's empty lists",
         "[]\t1800000000\t[]\t{\"User-Agent\": \"UA\"}\t[]\t"
         "\"s=1; Domain=127.0.0.1; Path=/; Expires=Thu, 01 Jan 2037 00:00:00 GMT; t=2; Secure\"\n" +
             single,
         true,
         1800000000,
         {"User-Agent: UA", "Cookie: s=1; t=2"},
         {}},
        {"the transfer asks for no encoding of its own",
         "NA\tNA\tNA\t{\"Accept-Encoding\": \"gzip\", \"A\": \"b\"}\tNA\tNA\n" + single,
         true,
         0,
         {"A: b"},
         {}},
        {"a line break inside a value", "NA\tNA\tNA\t{\"A\": \"b\\r\\nX: y\"}\tNA\tNA\n" + single,
         false},
        {"a blank inside a name", "NA\tNA\tNA\t{\"A B\": \"c\"}\tNA\tNA\n" + single, false},
        {"a value that is no text", "NA\tNA\tNA\t{\"A\": 1}\tNA\tNA\n" + single, false},
        {"a time that is no number", "\"soon\"\tNA\tNA\tNA\tNA\tNA\n" + single, false},
        {"five fields", "NA\tNA\tNA\tNA\tNA\n" + single, false},
        {"a cookie with a line break", "NA\tNA\tNA\tNA\tNA\t\"a=b\\nX: y\"\n" + single, false},
        {"broken JSON", "[1,\tNA\tNA\tNA\tNA\tNA\n" + single, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Engine.SetAnswer({c.Answer});
        TResolvedMedia media;
        EXPECT_EQ(c.Ok, ResolveMedia(QStringLiteral("https://www.youtube.com/watch?v=x"),
                                     QStringLiteral("mp4"), QStringLiteral("720"), false, media));
        // For a failed row only the returned flag is checked.
        if (!c.Ok)
            continue;
        EXPECT_EQ(c.AvailableAt, media.AvailableAt);
        // The header order is not pinned, so both lists are sorted before comparing.
        auto sorted = [](QList<QByteArray> list) {
            std::sort(list.begin(), list.end());
            return list;
        };
        EXPECT_EQ(sorted(c.Video), sorted(media.VideoHeaders));
        EXPECT_EQ(sorted(c.Audio), sorted(media.AudioHeaders));
    }
}
