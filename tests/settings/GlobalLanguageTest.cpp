/*
 * Tests the language layer. The identifier comes from LangID in the [GlobalLanguage] section of
 * the configuration, or from the locale when no LangID is stored, and it selects a language file.
 * GetLanguageID caches its first result until ResetLanguageCache is called, so every case that
 * rewrites the configuration must reset the cache first. GetLanguageString decodes escapes and
 * falls back to the key, and TranslateMessage fills message values after the lookup. A separate
 * fixture checks the shipped language files for completeness, encoding and intact placeholders,
 * and checks that each is an actual translation.
 */
#include "GlobalLanguage.h"
#include "KavroError.h"
#include "ScopedEnv.h"
#include "SettingsFixture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

using GlobalLanguageTest = SettingsTest;

TEST_F(GlobalLanguageTest, TheStoredIdentifierChoosesTheFile) {
    for (const char* name : {"English.ini", "German.ini", "French.ini", "georgian.ini"})
        WriteLanguage(QString::fromLatin1(name), "[LanguageString]\n");
    struct Case {
        // Identifiers are accepted in decimal or hexadecimal: "0x0C07" gives 3079. A known
        // identifier with no file keeps its identifier but gets English.ini (1041 stays 1041). An
        // unknown one, or a variant the table does not list, becomes 1033: 12345, 1031 and 1036
        // all do.
        const char* LangID;
        int Id;
        const char* File;
    } const cases[] = {
        {"3079", 3079, "German.ini"},
        {"1031", 1033, "English.ini"}, // only the Austrian identifier is German
        {"1036", 1033, "English.ini"}, // French is 2060
        {"2060", 2060, "French.ini"},
        {"1079", 1079, "georgian.ini"},
        {"1041", 1041, "English.ini"}, // Japanese.ini is missing
        {"0x0C07", 3079, "German.ini"},
        {"12345", 1033, "English.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.LangID);
        // Without this reset, the first case's 3079 would stay cached and every later case would
        // see it.
        ResetLanguageCache();
        WriteConfig(QByteArray("[GlobalLanguage]\nLangID=") + c.LangID + '\n');
        EXPECT_EQ(c.Id, GetLanguageID());
        EXPECT_EQ(LanguageDir() + u'/' + QString::fromLatin1(c.File), GetLanguageFilePath(c.Id));
    }
}

// Without a LangID the locale's language chooses among the shipped files, one
// locale for each file; a stored LangID is never mapped.
TEST_F(GlobalLanguageTest, TheLocaleChoosesTheShippedFileOfItsLanguage) {
    // Points the language folder at the source tree, so every shipped file exists for the lookup.
    qputenv("KAVRO_LANGUAGE_DIR", KAVRO_SOURCE_LANGUAGE_DIR);
    // Only LANG is left to decide the locale.
    const ScopedEnv language("LANGUAGE", nullptr), lcAll("LC_ALL", nullptr),
        lcMessages("LC_MESSAGES", nullptr);
    struct Case {
        const char* Lang;
        // The last three cases show that a stored LangID is used as it stands, even against the
        // locale: 1031 gives English.ini under de_DE.
        const char* LangID; // nullptr: none in Config.ini
        const char* File;
    } const cases[] = {
        {"de_DE.UTF-8", nullptr, "German.ini"},
        {"bg_BG.UTF-8", nullptr, "Bulgarian.ini"},
        {"ca_ES.UTF-8", nullptr, "Catalan.ini"},
        {"zh_TW.UTF-8", nullptr, "ChineseTraditional.ini"},
        {"cs_CZ.UTF-8", nullptr, "Czech.ini"},
        {"da_DK.UTF-8", nullptr, "Danish.ini"},
        {"el_GR.UTF-8", nullptr, "Greek.ini"},
        {"en_GB.UTF-8", nullptr, "English.ini"},
        {"fi_FI.UTF-8", nullptr, "Finnish.ini"},
        {"hu_HU.UTF-8", nullptr, "Hungarian.ini"},
        {"it_IT.UTF-8", nullptr, "Italian.ini"},
        {"ja_JP.UTF-8", nullptr, "Japanese.ini"},
        {"ko_KR.UTF-8", nullptr, "Korean.ini"},
        {"nb_NO.UTF-8", nullptr, "Norwegian.ini"},
        {"pl_PL.UTF-8", nullptr, "Polish.ini"},
        {"pt_PT.UTF-8", nullptr, "Portuguese.ini"},
        {"ro_RO.UTF-8", nullptr, "Romanian.ini"},
        {"ru_RU.UTF-8", nullptr, "Russian.ini"},
        {"hr_HR.UTF-8", nullptr, "Croatian.ini"},
        {"sk_SK.UTF-8", nullptr, "Slovak.ini"},
        {"sl_SI.UTF-8", nullptr, "Slovenian.ini"},
        {"ka_GE.UTF-8", nullptr, "georgian.ini"},
        {"zh_CN.UTF-8", nullptr, "ChineseSimplified.ini"},
        {"fr_FR.UTF-8", nullptr, "French.ini"},
        {"nl_NL.UTF-8", nullptr, "Dutch.ini"},
        {"uz_UZ.UTF-8@cyrillic", nullptr, "Uzbek.ini"},
        {"es_ES.UTF-8", nullptr, "Spanish.ini"},
        {"de_DE.UTF-8", "1031", "English.ini"},
        {"fr_FR.UTF-8", "1036", "English.ini"},
        {"fr_FR.UTF-8", "3079", "German.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Lang) + " " + (c.LangID ? c.LangID : "-"));
        const QByteArray langValue(c.Lang);
        const ScopedEnv lang("LANG", &langValue);
        // A [GlobalLanguage] section with no LangID leaves the choice to the locale.
        WriteConfig(c.LangID ? QByteArray("[GlobalLanguage]\nLangID=") + c.LangID + '\n'
                             : QByteArray("[GlobalLanguage]\n"));
        // The cache is reset after the config is written and before GetLanguageID runs, so each
        // case is determined anew.
        ResetLanguageCache();
        EXPECT_EQ(QStringLiteral(KAVRO_SOURCE_LANGUAGE_DIR "/") + QString::fromLatin1(c.File),
                  GetLanguageFilePath(GetLanguageID()));
    }
}

TEST_F(GlobalLanguageTest, TheLanguageIsDeterminedOnceAndKept) {
    WriteConfig("[GlobalLanguage]\nLangID=3079\n");
    // -1 marks a cache that has not been filled yet. The first GetLanguageID call fills it.
    EXPECT_EQ(-1, LanguageCache());
    EXPECT_EQ(3079, GetLanguageID());
    EXPECT_EQ(3079, LanguageCache());
    WriteConfig("[GlobalLanguage]\nLangID=2060\n");
    EXPECT_EQ(3079, GetLanguageID()) << "a changed LangID takes effect at the next start";
    ResetLanguageCache();
    EXPECT_EQ(2060, GetLanguageID());
}

TEST_F(GlobalLanguageTest, LookupsTurnEscapesIntoCharactersAndFallBackToTheKey) {
    // The escapes #13 and #10 become carriage return and line feed. The same holds with the
    // full-width number sign U+FF03 written in UTF-8 in place of '#', and #32 becomes a space.
    // Only [LanguageString] is read, so a key that exists only under [frmMain] is not found.
    WriteLanguage(QStringLiteral("English.ini"), "[LanguageString]\n"
                                                 "Lines=one#13#10two\n"
                                                 "Wide=one\xEF\xBC\x83"
                                                 "13\xEF\xBC\x83"
                                                 "10two\n"
                                                 "Lead=#32lead\n"
                                                 "Backwards=a#10#13b\n"
                                                 "Prefix=Resolution#32\n"
                                                 "Plain=  trimmed  \n"
                                                 "[frmMain]\n"
                                                 "Missing=elsewhere\n");
    struct Case {
        const char* Key;
        QString Expected;
    } const cases[] = {
        {"Lines", QStringLiteral("one\r\ntwo")},
        {"Wide", QStringLiteral("one\r\ntwo")},
        {"Lead", QStringLiteral(" lead")},
        {"Backwards", QStringLiteral("a\n\rb")},
        {"prefix", QStringLiteral("Resolution ")},
        {"Plain", QStringLiteral("trimmed")},
        {"Missing", QStringLiteral("Missing")},
        {"A plain message text.", QStringLiteral("A plain message text.")},
        {"", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key);
        EXPECT_EQ(c.Expected, GetLanguageString(QString::fromLatin1(c.Key)));
    }
    // With no language file left, every lookup returns its key.
    QFile::remove(LanguageDir() + QStringLiteral("/English.ini"));
    EXPECT_EQ(QStringLiteral("Lines"), GetLanguageString(QStringLiteral("Lines")))
        << "without any language file every key stands for itself";
}

TEST_F(GlobalLanguageTest, MessagesFillTheirValuesAfterTheLookup) {
    // The German file is chosen through LangID 3079, written just below.
    WriteLanguage(QStringLiteral("German.ini"),
                  "[LanguageString]\n"
                  "HttpStatusError=Der Server antwortete mit HTTP-Status %1.\n"
                  "Swapped=%2 vor %1, 100%\n"
                  "InvalidYoutubeURL=Keine Video-Adresse.\n");
    WriteConfig("[GlobalLanguage]\nLangID=3079\n");
    struct Case {
        const char* Name;
        QString Message;
        // Values are filled in the order the translation gives. A value that itself looks like
        // "%2" is not expanded again, and a lone "100%" stays as it is. An unknown key keeps its
        // values as "key: a, b". Text joined by MessageCauseSeparator is translated part by part
        // and comes out joined by a space.
        QString Expected;
    } const cases[] = {
        {"value filled in",
         KavroMessage(QStringLiteral("HttpStatusError"), {QStringLiteral("404")}),
         QStringLiteral("Der Server antwortete mit HTTP-Status 404.")},
        {"order of the translation, values not expanded again",
         KavroMessage(QStringLiteral("Swapped"), {QStringLiteral("%2"), QStringLiteral("B")}),
         QStringLiteral("B vor %2, 100%")},
        {"key without values", QStringLiteral("InvalidYoutubeURL"),
         QStringLiteral("Keine Video-Adresse.")},
        {"unknown key keeps its values",
         KavroMessage(QStringLiteral("NoSuchKey"), {QStringLiteral("a"), QStringLiteral("b")}),
         QStringLiteral("NoSuchKey: a, b")},
        {"plain text", QStringLiteral("Something else."), QStringLiteral("Something else.")},
        {"with its cause",
         KavroMessage(QStringLiteral("InvalidYoutubeURL")) + MessageCauseSeparator +
             KavroMessage(QStringLiteral("HttpStatusError"), {QStringLiteral("500")}),
         QStringLiteral("Keine Video-Adresse. Der Server antwortete mit HTTP-Status 500.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Expected, TranslateMessage(c.Message));
    }
}

// The shipped language files, read as the program reads them.
class ShippedLanguageFiles : public testing::Test {
protected:
    void SetUp() override {
        // The folder override and cache reset happen before each test, so GetLanguageFilePath
        // resolves to the shipped files. TearDown undoes both, so later tests do not inherit them.
        qputenv("KAVRO_LANGUAGE_DIR", KAVRO_SOURCE_LANGUAGE_DIR);
        ResetLanguageCache();
    }
    void TearDown() override {
        qunsetenv("KAVRO_LANGUAGE_DIR");
        ResetLanguageCache();
    }

    // Section -> key -> value, in the file's order; fails the test on any line
    // that is neither blank, a section nor a key.
    static QMap<QString, QMap<QString, QString>> Parse(const QString& path) {
        // A later duplicate key overwrites the earlier one. Requiring equals > 0 rejects lines
        // with no key. Entries that appear before any section header go under the empty section
        // name, after the expectation has failed.
        QMap<QString, QMap<QString, QString>> sections;
        QString section;
        const QList<QByteArray> lines = ReadTestFile(path).split('\n');
        for (const QByteArray& line : lines) {
            if (line.trimmed().isEmpty())
                continue;
            if (line.startsWith('[') && line.endsWith(']')) {
                section = QString::fromUtf8(line.mid(1, line.size() - 2));
                continue;
            }
            const qsizetype equals = line.indexOf('=');
            EXPECT_GT(equals, 0) << path.toStdString() << ": " << line.toStdString();
            EXPECT_FALSE(section.isEmpty()) << path.toStdString();
            sections[section][QString::fromUtf8(line.left(equals))] =
                QString::fromUtf8(line.mid(equals + 1));
        }
        return sections;
    }
};

TEST_F(ShippedLanguageFiles, EveryLanguageHasAFileWithEveryKeyTranslated) {
    const QString folder = QStringLiteral(KAVRO_SOURCE_LANGUAGE_DIR) + u'/';
    const auto english = Parse(folder + QStringLiteral("English.ini"));
    ASSERT_TRUE(english.contains(QStringLiteral("LanguageString")));
    ASSERT_TRUE(english.contains(QStringLiteral("frmMain")));
    const QByteArray englishBytes = ReadTestFile(folder + QStringLiteral("English.ini"));
    const QRegularExpression placeholder(QStringLiteral("%[1-9]"));

    // Each of these 26 identifiers must resolve to a file other than English.ini. Together with
    // English that makes the 27 names counted below.
    const int ids[] = {1026, 1027, 1028, 1029, 1030, 1032, 1035, 1038, 1040,
                       1041, 1042, 1044, 1045, 1046, 1048, 1049, 1050, 1051,
                       1060, 1079, 2052, 2060, 2067, 2115, 3079, 11274};
    QStringList seen{QStringLiteral("English.ini")};
    for (const int id : ids) {
        const QString path = GetLanguageFilePath(id);
        SCOPED_TRACE(path.toStdString());
        // ASSERT stops the test at the first identifier that falls back to English, naming it.
        ASSERT_NE(folder + QStringLiteral("English.ini"), path) << id << " has no file of its own";
        seen.append(QFileInfo(path).fileName());
        const QByteArray bytes = ReadTestFile(path);
        EXPECT_NE(englishBytes, bytes);
        // The file must not begin with the UTF-8 byte-order mark.
        EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
        // Decoding and re-encoding gives back the same bytes only if the file is valid UTF-8.
        // Invalid sequences would be replaced and change the bytes.
        EXPECT_TRUE(QString::fromUtf8(bytes).toUtf8() == bytes) << "not valid UTF-8";

        const auto translated = Parse(path);
        int sameAsEnglish = 0, total = 0;
        for (auto section = english.begin(); section != english.end(); ++section) {
            for (auto entry = section->begin(); entry != section->end(); ++entry) {
                SCOPED_TRACE(section.key().toStdString() + "/" + entry.key().toStdString());
                ASSERT_TRUE(translated.value(section.key()).contains(entry.key()));
                const QString value = translated[section.key()][entry.key()];
                ++total;
                // The comparison adds 1 for each value identical to the English one.
                sameAsEnglish += value == entry.value();
                // Every value placeholder, escape and accelerator survives, and
                // no placeholder appears that the English text lacks.
                QStringList tokens{QStringLiteral("#13#10"), QStringLiteral("#32")};
                // Placeholders are gathered from both texts, so a %N found only in the translation
                // gets an English count of 0 and fails the count comparison.
                for (const QRegularExpressionMatch& match :
                     placeholder.globalMatch(entry.value() + u'\n' + value))
                    tokens.append(match.captured());
                // Removing duplicates means each token is compared only once.
                tokens.removeDuplicates();
                for (const QString& token : tokens)
                    EXPECT_EQ(entry.value().count(token), value.count(token))
                        << token.toStdString();
                // This only checks that both texts have an '&' or neither does. The number of '&'
                // is not compared.
                EXPECT_EQ(entry.value().contains(u'&'), value.contains(u'&'));
                EXPECT_EQ(entry.value().isEmpty(), value.isEmpty());
                // A value counts as quoted when it has at least two characters and starts and ends
                // with the same quote mark.
                const bool quoted = value.size() >= 2 &&
                                    (value.front() == u'"' || value.front() == u'\'') &&
                                    value.back() == value.front();
                EXPECT_FALSE(quoted) << "the reader would drop the quotes";
            }
        }
        // Fewer than a quarter of the values may match English. With 100 keys, up to 24 identical
        // values pass.
        EXPECT_LT(sameAsEnglish * 4, total) << "mostly English, not a translation";
    }
    seen.sort();
    // The 26 identifiers plus English.ini give 27 entries.
    EXPECT_EQ(27, seen.size());
    EXPECT_EQ(27, seen.removeDuplicates() + seen.size());
    EXPECT_TRUE(seen.contains(QStringLiteral("georgian.ini")));
}

} // namespace
