/*
 * Tests where settings live and how they are stored. GetSpecialFolder maps folder kinds to the XDG
 * variables, TMPDIR and user-dirs.dirs. GetExeFolder gives the program's folder, and the
 * configuration folder is made on first use with owner-only permissions. The INI file is written
 * in plain section and key form and read back without regard to case. When the folder is unusable,
 * the code falls back to a file beside the executable or fails the write. The fixture's Home and
 * ConfigFile() supply the temporary locations.
 */
#include "ConfigurationUnit.h"
#include "KavroError.h"
#include "PathUtils.h"
#include "ScopedEnv.h"
#include "SettingsFixture.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

using ConfigurationTest = SettingsTest;

TEST_F(ConfigurationTest, SpecialFoldersFollowTheXdgFolders) {
    const QByteArray home = QFile::encodeName(Home.path());
    // HOME points into the temporary folder, so $HOME in user-dirs.dirs and defaults such as
    // ~/.config resolve inside it.
    const ScopedEnv homeEnv("HOME", &home);
    const QByteArray config = home + "/cfg";
    // The trailing slash here is what the "separator not doubled" case checks: the result carries
    // exactly one slash before the end.
    const QByteArray data = home + "/data/";
    const QByteArray temp = "/var/tmp/";
    const QByteArray relative = "relative/path";
    // Qt takes the documents and media folders from user-dirs.dirs.
    QDir().mkpath(Home.filePath(QStringLiteral("cfg")));
    // Every case that reads documents or videos sets XDG_CONFIG_HOME to cfg, which is how Qt finds
    // this file.
    WriteTestFile(Home.filePath(QStringLiteral("cfg/user-dirs.dirs")),
                  "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_VIDEOS_DIR=\"$HOME/Films\"\n");
    const QString h = Home.path();
    struct Case {
        const char* Name;
        // Each number is cast to uint8_t on the call. Kinds whose expected value is empty,
        // including 30 and 255, give an empty string.
        int Kind;
        const QByteArray* Config;
        const QByteArray* Data;
        const QByteArray* Temp;
        QString Expected;
    } const cases[] = {
        {"configuration", 5, &config, &data, &temp, h + QStringLiteral("/cfg/")},
        {"relative XDG value ignored", 5, &relative, &data, &temp, h + QStringLiteral("/.config/")},
        {"no variable", 5, nullptr, nullptr, &temp, h + QStringLiteral("/.config/")},
        {"data, separator not doubled", 16, &config, &data, &temp, h + QStringLiteral("/data/")},
        {"data default", 16, &config, nullptr, &temp, h + QStringLiteral("/.local/share/")},
        {"temporary", 19, &config, &data, &temp, QStringLiteral("/var/tmp/")},
        {"temporary default", 19, &config, &data, nullptr, QStringLiteral("/tmp/")},
        {"documents", 4, &config, &data, &temp, h + QStringLiteral("/Docs/")},
        {"videos", 29, &config, &data, &temp, h + QStringLiteral("/Films/")},
        {"Windows folder", 17, &config, &data, &temp, QString()},
        {"system drive", 20, &config, &data, &temp, QString()},
        {"program files", 21, &config, &data, &temp, QString()},
        {"beyond the table", 30, &config, &data, &temp, QString()},
        {"highest kind", 255, &config, &data, &temp, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ScopedEnv configEnv("XDG_CONFIG_HOME", c.Config);
        const ScopedEnv dataEnv("XDG_DATA_HOME", c.Data);
        const ScopedEnv tempEnv("TMPDIR", c.Temp);
        EXPECT_EQ(c.Expected, GetSpecialFolder(static_cast<uint8_t>(c.Kind)));
    }
}

TEST_F(ConfigurationTest, ExeFolderIsTheFolderOfThisProgram) {
    // GetExeFolder ends with a separator, which the fallback path in the test below relies on when
    // it appends "Config.ini" directly.
    EXPECT_EQ(QCoreApplication::applicationDirPath() + u'/', GetExeFolder());
}

TEST_F(ConfigurationTest, AFreshUsersConfigurationAppearsWhereItBelongs) {
    // Not even the configuration folder exists yet on a fresh account.
    const QString base = Home.filePath(QStringLiteral("config"));
    ASSERT_FALSE(QFileInfo::exists(base));
    // Asking for the path is enough to create the folders: before the call base does not exist,
    // and after it both base and its Kavro subfolder do.
    EXPECT_EQ(ConfigFile(), GetConfigFilePath());
    struct stat info {};
    ASSERT_EQ(0, stat(QFile::encodeName(base).constData(), &info));
    // Masking with 0777 drops the file-type bits, leaving only the permission bits, which must be
    // owner-only.
    EXPECT_EQ(0700u, info.st_mode & 0777);
    EXPECT_TRUE(QFileInfo(Home.filePath(QStringLiteral("config/Kavro"))).isDir());

    WriteConfigString(QStringLiteral("frmMain"), QStringLiteral("YoutubeQualityExt"),
                      QStringLiteral("mp4"));
    WriteConfigInteger(QStringLiteral("TfrmMain"), QStringLiteral("Left"), 0x10);
    // Sections are written in the order of the writes, with a blank line between them. Integers
    // are written in decimal, so 0x10 is stored as "Left=16".
    EXPECT_EQ(QByteArray("[frmMain]\nYoutubeQualityExt=mp4\n\n[TfrmMain]\nLeft=16\n"),
              ReadTestFile(ConfigFile()));
    // Section and key lookups ignore case: "FRMMAIN" and "youtubequalityext" find the values
    // written under frmMain.
    EXPECT_EQ(QStringLiteral("mp4"),
              ReadConfigString(QStringLiteral("FRMMAIN"), QStringLiteral("youtubequalityext"),
                               QString()));
    EXPECT_EQ(16, ReadConfigInteger(QStringLiteral("TfrmMain"), QStringLiteral("Left"), 0));
    // A key missing from an existing section returns the caller's default.
    EXPECT_EQ(7, ReadConfigInteger(QStringLiteral("TfrmMain"), QStringLiteral("Top"), 7));
}

TEST_F(ConfigurationTest, FolderProblemsPickTheFallbackOrFailTheWrite) {
    // The parent path is missing (a home folder that does not exist): the file
    // beside the executable serves instead, and nothing is made up.
    const QByteArray missing = QFile::encodeName(Home.filePath(QStringLiteral("gone/config")));
    {
        const ScopedEnv configEnv("XDG_CONFIG_HOME", &missing);
        // When XDG_CONFIG_HOME names a folder whose parent is missing, the path switches to
        // Config.ini beside the executable.
        EXPECT_EQ(GetExeFolder() + QStringLiteral("Config.ini"), GetConfigFilePath());
        EXPECT_FALSE(QFileInfo::exists(Home.filePath(QStringLiteral("gone"))));
    }

    // "Kavro" exists but is no folder: the path stays, reads give defaults and
    // writes fail with the path.
    QDir().mkpath(Home.filePath(QStringLiteral("config")));
    // A file named Kavro blocks the folder. The path stays the usual one, reads return their
    // defaults, and the write throws.
    WriteTestFile(Home.filePath(QStringLiteral("config/Kavro")), "a file");
    EXPECT_EQ(ConfigFile(), GetConfigFilePath());
    EXPECT_EQ(5, ReadConfigInteger(QStringLiteral("S"), QStringLiteral("K"), 5));
    try {
        WriteConfigInteger(QStringLiteral("S"), QStringLiteral("K"), 1);
        // This line is reached only if the write returned normally.
        ADD_FAILURE() << "no error";
    } catch (const EKavroError& error) {
        // The message is the UnableToWrite text with the configuration file path filled in.
        EXPECT_EQ(KavroMessage(QStringLiteral("UnableToWrite"), {ConfigFile()}),
                  ErrorMessage(error));
    }
}

} // namespace
