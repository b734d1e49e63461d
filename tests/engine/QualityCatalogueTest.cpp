/*
 * Checks the quality catalogue against a table that mirrors it row by row: the order of entries,
 * their labels, extension and height, the mux rule, the format selector and the output template.
 * The rule for muxing is derived from extension and height by CheckNeedYoutubeMux rather than
 * stored in each entry. Further tests fix the byte layout of the height template and show that the
 * mux rule ignores the extension's letter case.
 */
#include "QualityCatalogue.h"

#include <QStringList>

#include "KavroTest.h"

#include <set>

namespace {

struct ExpectedEntry {
    const char* PrefixKey;
    const char* Literal;
    const char* Ext;
    const char* Height;
    bool Mux;
    const char* Selector; // null: the choice is tested on pages
};

// Rows are compared by index, so the order here must follow the catalogue. A mux selector prefers
// http(s) video of the given extension up to the height and falls back to any protocol. It adds
// audio the same way, m4a with mp4 and webm with webm. Audio-only rows have no height and only the
// audio half.
const ExpectedEntry Expected[] = {
    {"Resolution", "<=UHD 8K - 4320p (MP4)", "mp4", "4320", true,
     "(bestvideo[height<=?4320][ext=mp4][protocol~='^https?$']/"
     "bestvideo[height<=?4320][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
     "bestaudio[ext=m4a])"},
    {"Resolution", "<=UHD 4K - 2160p (MP4)", "mp4", "2160", true,
     "(bestvideo[height<=?2160][ext=mp4][protocol~='^https?$']/"
     "bestvideo[height<=?2160][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
     "bestaudio[ext=m4a])"},
    {"Resolution", "<=Full HD - 1440p (MP4)", "mp4", "1440", true,
     "(bestvideo[height<=?1440][ext=mp4][protocol~='^https?$']/"
     "bestvideo[height<=?1440][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
     "bestaudio[ext=m4a])"},
    {"Resolution", "<=Full HD - 1080p (MP4)", "mp4", "1080", true,
     "(bestvideo[height<=?1080][ext=mp4][protocol~='^https?$']/"
     "bestvideo[height<=?1080][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
     "bestaudio[ext=m4a])"},
    {"Resolution", "<=HD - 720p (MP4)", "mp4", "720", false, nullptr},
    {"Resolution", "<=480p (MP4)", "mp4", "480", true,
     "(bestvideo[height<=?480][ext=mp4][protocol~='^https?$']/"
     "bestvideo[height<=?480][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
     "bestaudio[ext=m4a])"},
    {"Resolution", "<=360p (MP4)", "mp4", "360", false, nullptr},
    {"Resolution", "<=240p (MP4)", "mp4", "240", true,
     "(bestvideo[height<=?240][ext=mp4][protocol~='^https?$']/"
     "bestvideo[height<=?240][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
     "bestaudio[ext=m4a])"},
    {"Resolution", "<=144p (MP4)", "mp4", "144", true,
     "(bestvideo[height<=?144][ext=mp4][protocol~='^https?$']/"
     "bestvideo[height<=?144][ext=mp4])+(bestaudio[ext=m4a][protocol~='^https?$']/"
     "bestaudio[ext=m4a])"},
    {"Resolution", "<=UHD 8K - 4320p (WebM)", "webm", "4320", true,
     "(bestvideo[height<=?4320][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?4320][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=UHD 4K - 2160p (WebM)", "webm", "2160", true,
     "(bestvideo[height<=?2160][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?2160][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=Full HD - 1440p (WebM)", "webm", "1440", true,
     "(bestvideo[height<=?1440][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?1440][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=Full HD - 1080p (WebM)", "webm", "1080", true,
     "(bestvideo[height<=?1080][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?1080][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=HD - 720p (WebM)", "webm", "720", true,
     "(bestvideo[height<=?720][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?720][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=480p (WebM)", "webm", "480", true,
     "(bestvideo[height<=?480][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?480][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=360p (WebM)", "webm", "360", true,
     "(bestvideo[height<=?360][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?360][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=240p (WebM)", "webm", "240", true,
     "(bestvideo[height<=?240][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?240][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "<=144p (WebM)", "webm", "144", true,
     "(bestvideo[height<=?144][ext=webm][protocol~='^https?$']/"
     "bestvideo[height<=?144][ext=webm])+(bestaudio[ext=webm][protocol~='^https?$']/"
     "bestaudio[ext=webm])"},
    {"Resolution", "=240p (FLV)", "flv", "240", false, nullptr},
    {"Resolution", "<=240p (3GP)", "3gp", "240", false, nullptr},
    {"Resolution", "<=144p (3GP)", "3gp", "144", false, nullptr},
    {"Audio", " - (WebM)", "webm", "", false,
     "bestaudio[ext=webm][protocol~='^https?$']/bestaudio[ext=webm]"},
    {"Audio", " - (m4a)", "m4a", "", false,
     "bestaudio[ext=m4a][protocol~='^https?$']/bestaudio[ext=m4a]"},
};

// In the height template the height sits on a line of its own between CRLFs, which is how
// ResolveMedia can find it and normalise it. The audio template has no breaks, so an audio answer
// is two lines.
const QString HeightTemplate = QStringLiteral("%(title)s_(\r\n%(height)s\r\np)_%(id)s.%(ext)s");
const QString AudioTemplate = QStringLiteral("%(title)s_%(id)s.%(ext)s");

} // namespace

TEST(QualityCatalogue, EntriesInOrderWithTheirMuxRuleSelectorAndTemplate) {
    const auto& catalogue = QualityCatalogue();
    // ASSERT, so the index loop below never reads past either table.
    ASSERT_EQ(std::size(Expected), catalogue.size());
    std::set<std::pair<QString, QString>> pairs;
    for (size_t i = 0; i < catalogue.size(); ++i) {
        const ExpectedEntry& want = Expected[i];
        const TYoutubeQualityItem item = catalogue[i].Item();
        SCOPED_TRACE(testing::Message() << "entry " << i << ' ' << want.Literal);
        EXPECT_STREQ(want.PrefixKey, catalogue[i].PrefixKey);
        EXPECT_STREQ(want.Literal, catalogue[i].Literal);
        EXPECT_EQ(QString::fromLatin1(want.Ext), item.Ext);
        EXPECT_EQ(QString::fromLatin1(want.Height), item.Height);
        // The mux flag is recomputed from the item's extension and height. An mp4 entry at 720 or
        // 360, flv, 3gp and audio entries come out false.
        EXPECT_EQ(want.Mux, CheckNeedYoutubeMux(item.Ext, item.Height));
        // The entries that weigh combined against separate streams are shown
        // choosing on real pages, with the real extractor.
        if (want.Selector) {
            EXPECT_EQ(QString::fromLatin1(want.Selector),
                      FormatSelector(item.Ext, item.Height, want.Mux));
        }
        EXPECT_EQ(item.Height.isEmpty() ? AudioTemplate : HeightTemplate,
                  OutputTemplate(item.Height));
        // The set fails the check if two entries share the same extension and height.
        EXPECT_TRUE(pairs.emplace(item.Ext, item.Height).second) << "pair repeated";
    }
}

// The given height is not inserted; only the layout is checked. The byte count works out as 11 + 2
// + 10 + 2 + 17 = 42, for the three pieces and the two CRLFs.
TEST(QualityCatalogue, HeightTemplateBreaksTheHeightOntoALineOfItsOwn) {
    const QString text = OutputTemplate(QStringLiteral("1080"));
    EXPECT_EQ(42, text.toUtf8().size());
    EXPECT_EQ(QStringList({QStringLiteral("%(title)s_("), QStringLiteral("%(height)s"),
                           QStringLiteral("p)_%(id)s.%(ext)s")}),
              text.split(QStringLiteral("\r\n")));
}

// Uppercase and mixed-case extensions follow the same rule as lowercase: MP4 at 720 or 360 needs
// no mux, MP4 at 1080 and WEBM at 720 do, and an empty height never does.
TEST(QualityCatalogue, MuxRuleIgnoresTheExtensionsLetterCase) {
    struct Case {
        const char* Ext;
        const char* Height;
        bool Mux;
    } const cases[] = {
        {"MP4", "720", false}, {"Mp4", "360", false}, {"MP4", "1080", true}, {"WEBM", "720", true},
        {"FLV", "240", false}, {"3GP", "144", false}, {"WEBM", "", false},   {"M4A", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Ext << ' ' << c.Height);
        EXPECT_EQ(c.Mux,
                  CheckNeedYoutubeMux(QString::fromLatin1(c.Ext), QString::fromLatin1(c.Height)));
    }
}
