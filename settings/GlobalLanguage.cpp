/*
 * Chooses the interface language once and keeps it in an atomic cache, maps its identifier to a
 * language file, and reads translated strings from that file. GetLanguageID fills the cache,
 * GetLanguageFilePath and GetLanguageString read through it, and TranslateMessage builds on
 * GetLanguageString to translate messages with arguments and causes. Resetting the cache to -1
 * makes the next GetLanguageID decide anew.
 */
#include "GlobalLanguage.h"

#include "ConfigurationUnit.h"
#include "IniFile.h"
#include "KavroError.h"
#include "PathUtils.h"
#include "SystemLanguage.h"

#include <QFileInfo>
#include <QStringList>

#include <atomic>
#include <iterator>

namespace {

// The chosen identifier, or -1 while undetermined; any other value is always an Id from
// LanguageFiles.
std::atomic<int> Cache{-1};

struct TLanguageFile {
    int Id;
    const char* FileName;
};
// Searched from the top by FindLanguage, so an identifier that is not listed here counts as having
// no file.
constexpr TLanguageFile LanguageFiles[] = {
    {1026, "Bulgarian.ini"},
    {1027, "Catalan.ini"},
    {1028, "ChineseTraditional.ini"},
    {1029, "Czech.ini"},
    {1030, "Danish.ini"},
    {1032, "Greek.ini"},
    {1033, "English.ini"},
    {1035, "Finnish.ini"},
    {1038, "Hungarian.ini"},
    {1040, "Italian.ini"},
    {1041, "Japanese.ini"},
    {1042, "Korean.ini"},
    {1044, "Norwegian.ini"},
    {1045, "Polish.ini"},
    {1046, "Portuguese.ini"},
    {1048, "Romanian.ini"},
    {1049, "Russian.ini"},
    {1050, "Croatian.ini"},
    {1051, "Slovak.ini"},
    {1060, "Slovenian.ini"},
    {1079, "georgian.ini"},
    {2052, "ChineseSimplified.ini"},
    {2060, "French.ini"},
    {2067, "Dutch.ini"},
    {2115, "Uzbek.ini"},
    {3079, "German.ini"},
    {11274, "Spanish.ini"},
};

const TLanguageFile* FindLanguage(int id) {
    for (const TLanguageFile& language : LanguageFiles) {
        if (language.Id == id)
            return &language;
    }
    return nullptr;
}

// Fills "%1".."%9" in one pass, so a value that itself holds "%2" stays as it is.
QString FillArguments(const QString& text, const QStringList& arguments) {
    // Walks the text once and appends as it goes; a replaced value is never scanned again.
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "%1" is argument 0 and "%9" is argument 8; "%0" and a "%" at the end are copied as they
        // stand.
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
            const qsizetype index = text[i + 1].unicode() - u'1';
            // A number beyond the arguments stays literal: "%3" with two arguments remains "%3".
            // With arguments "a" and "b%1", "Copy %1 to %2" gives "Copy a to b%1".
            if (index < arguments.size()) {
                result += arguments[index];
                ++i;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

} // namespace

int GetLanguageID() {
    const int cached = Cache.load();
    if (cached != -1)
        return cached;
    // The user's language is mapped to a file's identifier; a stored LangID is
    // taken as it is, so it must be exactly one of those identifiers.
    const int userDefault = GetUserInterfaceLangID();
    // The fallback is worked out before the read, so an exception from the read alone is what the
    // catch covers.
    try {
        int id = ReadConfigInteger(QStringLiteral("GlobalLanguage"), QStringLiteral("LangID"),
                                   userDefault);
        // A LangID such as 1031 is not in the table and becomes English, even though a German file
        // exists under 3079.
        if (!FindLanguage(id))
            id = EnglishLanguageID;
        Cache.store(id);
        return id;
    } catch (...) {
        // Nothing is cached here, so the next call tries the configuration again.
        return EnglishLanguageID;
    }
}

QString LanguageFolder() {
    QString folder = qEnvironmentVariable("KAVRO_LANGUAGE_DIR");
    if (folder.isEmpty())
        return GetExeFolder() + QStringLiteral("language/");
    // A trailing "/" is added only when missing, so "x/" and "x" both give "x/".
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

QString GetLanguageFilePath(int id) {
    const QString folder = LanguageFolder();
    const TLanguageFile* language = FindLanguage(id);
    const QString path =
        folder + QString::fromLatin1(language ? language->FileName : "English.ini");
    // Falls back to English when the chosen file does not exist, such as a missing Polish.ini.
    return QFileInfo::exists(path) ? path : folder + QStringLiteral("English.ini");
}

QString GetLanguageString(const QString& key) {
    QString result;
    // An empty key gives an empty text without opening any file.
    if (key.isEmpty())
        return result;
    try {
        result = TIniFile(GetLanguageFilePath(GetLanguageID()))
                     .ReadString(QStringLiteral("LanguageString"), key, key);
        // "#13" is replaced before "#10", so "A#13#10B" becomes "A", carriage return, line feed,
        // "B".
        result.replace(QStringLiteral("#13"), QStringLiteral("\r"))
            .replace(QStringLiteral("#10"), QStringLiteral("\n"))
            .replace(QStringLiteral("\uFF0313"), QStringLiteral("\r"))
            .replace(QStringLiteral("\uFF0310"), QStringLiteral("\n"))
            .replace(QStringLiteral("#32"), QStringLiteral(" "));
    } catch (...) {
        // Settings never fail their caller: what was produced so far stands.
    }
    return result;
}

QString TranslateMessage(const QString& message) {
    // The parts on either side of the separator are translated one by one, each by this same
    // function, and then joined with a blank.
    if (message.contains(MessageCauseSeparator)) {
        QStringList messages = message.split(MessageCauseSeparator);
        for (QString& part : messages)
            part = TranslateMessage(part);
        return messages.join(u' ');
    }
    // The first part is the key and the rest are its values, in the order %1, %2 and onward.
    QStringList parts = message.split(MessageArgumentSeparator);
    const QString key = parts.takeFirst();
    const QString text = GetLanguageString(key);
    // A key with no values is returned as translated, with no "%n" filled in.
    if (parts.isEmpty())
        return text;
    // Without a translation the values still reach the user.
    if (text == key)
        return key + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
    // The text was found in the file, so its placeholders take the values.
    return FillArguments(text, parts);
}

int LanguageCache() {
    return Cache.load();
}

// Only the cache is cleared; the next GetLanguageID reads the configuration and the environment
// again.
void ResetLanguageCache() {
    Cache.store(-1);
}
