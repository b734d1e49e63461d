/*
 * Checks two things: that locales map to Windows language identifiers, and that the environment
 * variables LANGUAGE, LC_ALL, LC_MESSAGES and LANG choose the interface language identifier. Both
 * tests run a table of cases, and SCOPED_TRACE names the case that fails. CaseEnv puts one
 * variable into the environment for a single case and keeps its own copy of the value, so the
 * pointer handed to ScopedEnv stays valid for as long as that ScopedEnv lives.
 */
#include "SystemLanguage.h"
#include "ScopedEnv.h"

#include <gtest/gtest.h>

namespace {

// One variable set, or unset for nullptr, for the scope.
class CaseEnv {
public:
    // FValue is declared before FEnv, so it is built first and &FValue points at a finished
    // QByteArray when FEnv is constructed. Members are destroyed in reverse order, so the value
    // outlives FEnv. A null value passes nullptr, which the cases use to mean the variable is
    // unset.
    CaseEnv(const char* name, const char* value)
        : FValue(value), FEnv(name, value ? &FValue : nullptr) {}

private:
    const QByteArray FValue;
    const ScopedEnv FEnv;
};

} // namespace

// The language alone gives its base identifier, for example fr gives 1036 while fr_BE gives 2060.
// The script tells Uzbek apart (uz_Cyrl_UZ is 2115, uz_Latn_UZ is 1091), and Serbian differs
// likewise (sr_Latn_RS is 9242, sr_RS is 10266). The "C" locale counts as English, 1033.
TEST(SystemLanguage, LocalesMapToTheirWindowsLanguageIdentifiers) {
    struct Case {
        const char* Locale;
        int Id;
    } const cases[] = {
        {"en_US", 1033},      {"C", 1033},          {"ko_KR", 1042},      {"ja_JP", 1041},
        {"fr_FR", 1036},      {"fr_BE", 2060},      {"fr", 1036},         {"de_DE", 1031},
        {"de_AT", 3079},      {"de_CH", 2055},      {"nl_NL", 1043},      {"nl_BE", 2067},
        {"es_ES", 3082},      {"es_AR", 11274},     {"es_MX", 2058},      {"pt_BR", 1046},
        {"pt_PT", 2070},      {"zh_CN", 2052},      {"zh_TW", 1028},      {"zh_HK", 3076},
        {"zh_Hans_SG", 4100}, {"uz_Cyrl_UZ", 2115}, {"uz_Latn_UZ", 1091}, {"ka_GE", 1079},
        {"nb_NO", 1044},      {"sr_Latn_RS", 9242}, {"sr_RS", 10266},     {"ru_RU", 1049},
        {"en_GB", 2057},      {"sv_FI", 2077},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Locale);
        // QLocale parses the name itself, so underscore forms with a script part, such as
        // zh_Hans_SG, reach LangIdFromLocale as parsed locales.
        EXPECT_EQ(c.Id, LangIdFromLocale(QLocale(QString::fromLatin1(c.Locale))));
    }
}

// The interface language from the environment: one file per language, LANGUAGE
// first, and the locale variables in the C library's order.
TEST(SystemLanguage, TheEnvironmentChoosesTheInterfaceLanguage) {
    // Unlike the plain locale mapping, these results land only on identifiers that have a language
    // file. For example de_DE and de_CH both give 3079, fr_CA gives 2060, pt_PT and pt_BR both
    // give 1046, and nn_NO gives 1044. A language with no file, or an unknown one, falls back to
    // 1033.
    struct Case {
        const char* Name;
        // The other three locale columns also use nullptr for unset. The last case shows that an
        // empty LC_ALL is passed on as set, yet is skipped as if unset.
        const char* Language; // LANGUAGE; nullptr: unset
        const char* LcAll;
        const char* LcMessages;
        const char* Lang;
        int Id;
    } const cases[] = {
        {"Germany", nullptr, nullptr, nullptr, "de_DE.UTF-8", 3079},
        {"Switzerland, German", nullptr, nullptr, nullptr, "de_CH.UTF-8", 3079},
        {"Austria", nullptr, nullptr, nullptr, "de_AT", 3079},
        {"Canada, French", nullptr, nullptr, nullptr, "fr_CA.UTF-8", 2060},
        {"Mexico", nullptr, nullptr, nullptr, "es_MX.UTF-8", 11274},
        {"Netherlands", nullptr, nullptr, nullptr, "nl_NL.UTF-8", 2067},
        {"Portugal", nullptr, nullptr, nullptr, "pt_PT.UTF-8", 1046},
        {"Brazil", nullptr, nullptr, nullptr, "pt_BR.UTF-8", 1046},
        {"China", nullptr, nullptr, nullptr, "zh_CN.UTF-8", 2052},
        {"Singapore, Chinese", nullptr, nullptr, nullptr, "zh_SG.GBK", 2052},
        {"Taiwan", nullptr, nullptr, nullptr, "zh_TW.UTF-8", 1028},
        {"Hong Kong", nullptr, nullptr, nullptr, "zh_HK.UTF-8", 1028},
        {"Chinese by script", "zh_Hant", "en_US.UTF-8", nullptr, nullptr, 1028},
        {"Uzbek, Cyrillic", nullptr, nullptr, nullptr, "uz_UZ@cyrillic", 2115},
        {"Uzbek, Latin", nullptr, nullptr, nullptr, "uz_UZ.UTF-8", 2115},
        {"Uzbek, Arabic", nullptr, nullptr, nullptr, "uz_AF", 1033},
        {"Norwegian Bokmål", nullptr, nullptr, nullptr, "nb_NO.UTF-8", 1044},
        {"Norwegian Nynorsk", nullptr, nullptr, nullptr, "nn_NO.UTF-8", 1044},
        {"Norwegian", nullptr, nullptr, nullptr, "no_NO", 1044},
        {"Georgia", nullptr, nullptr, nullptr, "ka_GE.UTF-8", 1079},
        {"United States", nullptr, nullptr, nullptr, "en_US.UTF-8", 1033},
        {"C", nullptr, nullptr, nullptr, "C", 1033},
        {"POSIX", nullptr, nullptr, nullptr, "POSIX", 1033},
        {"unknown language", nullptr, nullptr, nullptr, "xx_YY.UTF-8", 1033},
        {"language without a file", nullptr, nullptr, nullptr, "sr_RS@latin", 1033},
        {"nothing set", nullptr, nullptr, nullptr, nullptr, 1033},
        {"LANGUAGE first", "pt_BR:pt:en", nullptr, nullptr, "de_DE.UTF-8", 1046},
        {"LANGUAGE skips entries without a file", "xx:sr:pt_BR:en", nullptr, nullptr, "en_US.UTF-8",
         1046},
        {"LANGUAGE with English first", "en:de", nullptr, nullptr, "de_DE.UTF-8", 1033},
        {"LANGUAGE without any file", "eo:xx", nullptr, nullptr, "fr_FR.UTF-8", 2060},
        {"LANGUAGE with empty entries", "::ja", nullptr, nullptr, "fr_FR.UTF-8", 1041},
        {"LANGUAGE beats LC_ALL", "it", "fr_FR.UTF-8", nullptr, "de_DE.UTF-8", 1040},
        {"LANGUAGE ignored under C", "de", nullptr, nullptr, "C", 1033},
        {"LANGUAGE ignored under C.UTF-8", "de", nullptr, nullptr, "C.UTF-8", 1033},
        {"LANGUAGE ignored under LC_ALL=POSIX", "de", "POSIX", nullptr, "fr_FR.UTF-8", 1033},
        {"LANGUAGE ignored without a locale", "de", nullptr, nullptr, nullptr, 1033},
        {"LC_ALL beats LANG", nullptr, "fr_FR.UTF-8", nullptr, "de_DE.UTF-8", 2060},
        {"LC_ALL beats LC_MESSAGES", nullptr, "it_IT.UTF-8", "ja_JP.UTF-8", nullptr, 1040},
        {"LC_MESSAGES beats LANG", nullptr, nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", 1041},
        {"C in LC_MESSAGES beats LANG", nullptr, nullptr, "C", "de_DE.UTF-8", 1033},
        {"empty LC_ALL counts as unset", nullptr, "", nullptr, "ru_RU.UTF-8", 1049},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // All four variables are set or unset in every iteration, so no value from an earlier case
        // leaks into the next. They are destroyed at the end of the loop body, in reverse order of
        // declaration.
        const CaseEnv language("LANGUAGE", c.Language), lcAll("LC_ALL", c.LcAll),
            lcMessages("LC_MESSAGES", c.LcMessages), lang("LANG", c.Lang);
        // The result changes from case to case within one process, so each call reads the
        // environment as it stands at that moment.
        EXPECT_EQ(c.Id, GetUserInterfaceLangID());
    }
}
