#pragma once

#include <QLocale>

#include <cstdint>
#include <optional>
#include <string_view>

// The Windows language identifier (LANGID: primary language in the low 10 bits,
// sub-language above) of a locale, so that stored "LangID" values and language
// tables keep their meaning on Linux. A territory without an identifier of its
// own gets the language's default sub-language; an unknown language gives
// 1033 (English, United States), as does the C locale.
uint16_t LangIdFromLocale(const QLocale& locale);

// The identifier of the user's locale (LC_ALL, LC_MESSAGES, LANG).
uint16_t GetSystemDefaultLangID();

// The identifier of the interface language for a locale name as the environment
// spells it ("de_DE.UTF-8", "uz_UZ@cyrillic", "pt"): the one identifier that
// Kavro's language file for that language carries, whatever the territory
// (de_DE, de_CH and de_AT all give German, 3079). Chinese goes by script:
// traditional (1028) for Hant, TW, HK and MO, else simplified (2052). Uzbek in
// Latin or Cyrillic script gives the Cyrillic file (2115); Norwegian (nb, nn,
// no) gives 1044. Empty for a language without a file, and for C and POSIX.
std::optional<uint16_t> InterfaceLangIdFromLocaleName(std::string_view name);

// The user's interface language from the environment, read anew on each call:
// the first entry of LANGUAGE (a colon-separated list) that has a file, else
// the language of the locale (the first non-empty of LC_ALL, LC_MESSAGES,
// LANG), else English (1033). As in GNU gettext, LANGUAGE counts only when that
// locale is not C (C, POSIX, C.UTF-8, or none set).
uint16_t GetUserInterfaceLangID();
