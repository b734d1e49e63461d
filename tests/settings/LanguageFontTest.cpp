#include <QDir>
#include <QFile>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QSet>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Every character the program can show from a language file: each value of
// each section. In [LanguageString] the line-break escapes (also with the
// full-width number sign) and "#32" are decoded as the program decodes them;
// other sections are used as they stand. Control characters draw nothing.
QSet<char32_t> ShownCharacters(const QByteArray& content) {
    QSet<char32_t> shown;
    bool escaped = false;
    for (QString line : QString::fromUtf8(content).split(u'\n')) {
        line.remove(QChar(0xFEFF));
        if (line.startsWith(u'[')) {
            escaped = line.startsWith(QStringLiteral("[LanguageString]"), Qt::CaseInsensitive);
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            continue;
        QString value = line.mid(equals + 1);
        if (escaped) {
            value.replace(QStringLiteral("#13"), QStringLiteral("\r"))
                .replace(QStringLiteral("#10"), QStringLiteral("\n"))
                .replace(QStringLiteral("\uFF0313"), QStringLiteral("\r"))
                .replace(QStringLiteral("\uFF0310"), QStringLiteral("\n"))
                .replace(QStringLiteral("#32"), QStringLiteral(" "));
        }
        for (const char32_t character : value.toUcs4()) {
            if (QChar::category(character) != QChar::Other_Control)
                shown.insert(character);
        }
    }
    return shown;
}

// Whether the run shows boxes: the missing glyph (index 0) of a real font, or
// any glyph of Qt's box engine, which draws everything as a box when no font
// is found at all and is the one font without a character map.
bool ShowsBoxes(const QGlyphRun& run) {
    return run.glyphIndexes().contains(0) || run.rawFont().fontTable("cmap").isEmpty();
}

// The characters that come out as boxes when laid out in `font` the way a
// widget draws text: Qt shapes each script run and falls back through the
// fonts fontconfig offers for that script, so a missing glyph in a run means
// no installed font it tried has the character.
QList<char32_t> WithoutGlyph(const QSet<char32_t>& characters, const QFont& font) {
    QList<char32_t> missing;
    for (const char32_t character : characters) {
        QTextLayout layout(QString::fromUcs4(&character, 1), font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        const bool box = std::any_of(runs.begin(), runs.end(), ShowsBoxes);
        if (runs.isEmpty() || box)
            missing.append(character);
    }
    std::sort(missing.begin(), missing.end());
    return missing;
}

std::string Describe(const QList<char32_t>& characters) {
    QString text;
    for (const char32_t character : characters) {
        text += QStringLiteral(" U+%1 ").arg(uint(character), 4, 16, QChar(u'0')).toUpper();
        text += QString::fromUcs4(&character, 1);
    }
    return text.toStdString();
}

// A fixture with the escapes, a control character and two code points no
// font can have (one outside the Basic Multilingual Plane): only the latter
// are reported, once each, so the check over the real files cannot pass by
// seeing no missing glyph at all.
TEST(LanguageFontTest, TheCheckReportsExactlyTheCharactersNoFontDraws) {
    const QByteArray file = "\xEF\xBB\xBF[LanguageString]\r\n"
                            "A=x#13#10y#32z\xEF\xBC\x83"
                            "13\xEF\xBC\x83"
                            "10\t\xCD\xB8\r\n"
                            "[frmMain]\r\n"
                            "B.Caption=\xF0\x9F\xBF\xBD\xCD\xB8&\r\n";
    EXPECT_EQ((QSet<char32_t>{U'x', U'y', U' ', U'z', U'&', 0x0378, 0x1FFFD}),
              ShownCharacters(file));
    EXPECT_EQ((QList<char32_t>{0x0378, 0x1FFFD}),
              WithoutGlyph(ShownCharacters(file), QGuiApplication::font()))
        << Describe(WithoutGlyph(ShownCharacters(file), QGuiApplication::font()));
}

// With the fonts the package recommends installed, no language shows a box.
TEST(LanguageFontTest, EveryLanguageFileIsDrawnWithoutMissingGlyphs) {
    const QDir folder(QStringLiteral(KAVRO_SOURCE_LANGUAGE_DIR));
    const QStringList files =
        folder.entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    ASSERT_TRUE(files.contains(QStringLiteral("English.ini"))) << folder.path().toStdString();
    for (const QString& name : files) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QSet<char32_t> shown = ShownCharacters(file.readAll());
        EXPECT_FALSE(shown.isEmpty()) << name.toStdString();
        const QList<char32_t> missing = WithoutGlyph(shown, QGuiApplication::font());
        EXPECT_TRUE(missing.isEmpty())
            << name.toStdString() << ": " << missing.size() << " of " << shown.size()
            << " characters have no glyph in any font:" << Describe(missing);
    }
}

} // namespace
