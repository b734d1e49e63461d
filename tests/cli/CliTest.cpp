/*
 * Runs the built kavro-cli as a separate process against a local test server and an extractor
 * shell script that the tests write, then checks exit codes, printed output and the exact bytes
 * left in the output folder. The fixture gives every test its own temporary configuration, site
 * and output folders. Answer writes the extractor's lines, Start launches the program (directly or
 * through a launcher such as sh, python3 or script(1)), and Finish collects what it printed. The
 * tests cover the choice of language, merging video and audio, folder names that are not UTF-8,
 * escaping of terminal controls, failure exit codes, and finishing a file after a stop, a kill or
 * a faulty server.
 */
#include "FakeEngine.h"
#include "FileNameBytes.h"
#include "KavroTest.h"
#include "SyncWait.h"
#include "TestFiles.h"
#include "TestMedia.h"
#include "TestServer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>

#include <unistd.h>

namespace {

// kavro-cli as a user runs it, with a stand-in extractor that prints fixed lines.
class CliTest : public testing::Test {
protected:
    // The server is given the site folder, and the tests ask it for these files under paths such
    // as /files/ and /stall/. big.bin is a 2 MiB patterned file, so a partial copy can be checked
    // against the start of the same pattern.
    void SetUp() override {
        MakeTestMedia(Site.filePath(QStringLiteral("v.mp4")),
                      Site.filePath(QStringLiteral("a.m4a")));
        WriteTestFile(Site.filePath(QStringLiteral("big.bin")), PatternBytes(2 * 1024 * 1024));
        Server = std::make_unique<TestServer>(Site.path());
    }

    // The script prints NO_SERVICE_LINE and then each given line. Each line goes through printf
    // '%s\n', so percent signs and backslashes in it are printed as they are. An empty list leaves
    // only that first line.
    void Answer(const QStringList& lines) {
        const QString script = Site.filePath(QStringLiteral("extractor"));
        QByteArray body = "#!/bin/sh\nprintf '%s\\n' '" NO_SERVICE_LINE "'\n";
        for (const QString& line : lines)
            body += "printf '%s\\n' '" + line.toUtf8() + "'\n";
        WriteTestFile(script, body, true);
    }
    QString Url(const char* path) const { return Server->Url(QString::fromLatin1(path)); }
    // The stand-in extractor answers one stream, a 720p clip, from `path`.
    void AnswerClip(const char* path) {
        // The name arrives as three lines: prefix, height and rest. The tests expect
        // Clip_(720p)_abc.mp4 here. Elsewhere a printed height of 1012 with quality 3 is expected
        // to give a 1080p name, so the number in the name follows the quality chosen, not the
        // height printed.
        Answer({Url(path), QStringLiteral("Clip_("), QStringLiteral("720"),
                QStringLiteral("p)_abc.mp4")});
    }
    // A download of that clip over four connections.
    QStringList InPieces() const {
        // Four connections let the large files of the kill and fault tests arrive as several
        // pieces at once.
        return {QStringLiteral("--quality"),
                QStringLiteral("mp4:720"),
                QStringLiteral("--connections"),
                QStringLiteral("4"),
                QStringLiteral("--output"),
                Out.path(),
                QStringLiteral("https://www.youtube.com/watch?v=abc")};
    }

    void Start(const QStringList& arguments,
               const QString& program = QStringLiteral(KAVRO_CLI_PATH)) {
        // The run starts from the caller's environment. KAVRO_FFMPEG is removed so that no value
        // from the caller's shell reaches the program.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KAVRO_FFMPEG"));
        // The user's own settings and locale stay out of the test.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), Config.path());
        env.insert(QStringLiteral("LC_ALL"), Locale);
        env.remove(QStringLiteral("LANGUAGE"));
        // The extractor script is handed over when the built program runs, or when any program
        // runs through a launcher. Another program run directly, like the installed copy in
        // ProgramsBesideTheExecutableWin, gets no KAVRO_EXTRACTOR and must use the yt-dlp beside
        // it.
        if (program == QStringLiteral(KAVRO_CLI_PATH) || !Launcher.isEmpty())
            env.insert(QStringLiteral("KAVRO_EXTRACTOR"),
                       Site.filePath(QStringLiteral("extractor")));
        else
            env.remove(QStringLiteral("KAVRO_EXTRACTOR"));
        Cli.setProcessEnvironment(env);
        // With a launcher, its own arguments come first, then the program, then the arguments.
        // With Launcher {script, -qec}, a command line as program and arguments {/dev/null}, this
        // starts script -qec '<command>' /dev/null. With sh -c, the program becomes $0 and the
        // first argument $1.
        if (Launcher.isEmpty())
            Cli.start(program, arguments);
        else
            Cli.start(Launcher.first(), Launcher.mid(1) + QStringList{program} + arguments);
        ASSERT_TRUE(Cli.waitForStarted(10000));
    }
    int Finish() {
        // Output is appended to Stdout and Stderr rather than replacing them, so a test clears
        // them before a run whose output it checks on its own.
        EXPECT_TRUE(Cli.waitForFinished(60000));
        Stdout += Cli.readAllStandardOutput();
        Stderr += Cli.readAllStandardError();
        // A process that dies of a signal gives -1. The 130 expected after SIGINT is therefore a
        // normal exit with that code.
        return Cli.exitStatus() == QProcess::NormalExit ? Cli.exitCode() : -1;
    }
    int Run(const QStringList& arguments) {
        Start(arguments);
        return Finish();
    }

    // With the C locale the messages are the English ones the checks expect, unless a case sets
    // another locale.
    QString Locale = QStringLiteral("C.UTF-8");
    // A launcher stays set for later runs in the same test, so a test that mixes launched and
    // direct runs clears it before a direct one.
    QStringList Launcher; // a program that starts kavro-cli, when set
    QTemporaryDir Config;
    QTemporaryDir Site;
    QTemporaryDir Out;
    std::unique_ptr<TestServer> Server;
    QProcess Cli;
    QByteArray Stdout, Stderr;
};

// What a terminal would obey in a program's output once kavro-cli's own line
// controls (the live line's "\r\x1b[K", line ends) are taken out: C0, DEL and
// C1 in UTF-8, each as hex.
QByteArrayList StrayControls(QByteArray output) {
    // The live line's own clearing sequence, and the CR LF a pseudo-terminal writes, are taken out
    // first, so that only controls from elsewhere remain.
    output.replace("\r\x1b[K", "").replace("\r\n", "\n");
    QByteArrayList found;
    for (qsizetype i = 0; i < output.size(); ++i) {
        // A C1 control, U+0080 to U+009F, is 0xC2 followed by 0x80 to 0x9F in UTF-8, and the mask
        // 0xE0 picks out that second byte. U+009B, for example, is reported as c29b; C0 controls
        // other than the line feed, and DEL, are reported as one byte.
        const auto byte = static_cast<unsigned char>(output[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            found.append(output.mid(i, 1).toHex());
        else if (byte == 0xc2 && i + 1 < output.size() &&
                 (static_cast<unsigned char>(output[i + 1]) & 0xe0) == 0x80)
            found.append(output.mid(i, 2).toHex());
    }
    // An empty list means nothing in the output would make a terminal act.
    return found;
}

} // namespace

TEST_F(CliTest, ListsTheQualitiesInTheUsersLanguage) {
    // Each case runs --list under a locale, with or without a stored language, and checks the
    // first and last of the 23 quality lines.
    struct Case {
        const char* Locale;
        const char* LangID; // in Config.ini; empty: none
        const char* First;
        const char* Last;
    } const cases[] = {
        {"C.UTF-8", "", " 0  mp4:4320  Resolution <=UHD 8K - 4320p (MP4)",
         "22  m4a:  Audio - (m4a)"},
        {"de_AT.UTF-8", "", " 0  mp4:4320  Aufl\xc3\xb6sung <=UHD 8K - 4320p (MP4)",
         "22  m4a:  Audio - (m4a)"},
        // Every German locale gets the one German file; a stored LangID is exact.
        {"de_DE.UTF-8", "", " 0  mp4:4320  Aufl\xc3\xb6sung <=UHD 8K - 4320p (MP4)",
         "22  m4a:  Audio - (m4a)"},
        {"de_DE.UTF-8", "1031", " 0  mp4:4320  Resolution <=UHD 8K - 4320p (MP4)",
         "22  m4a:  Audio - (m4a)"},
        {"de_AT.UTF-8", "1041",
         " 0  mp4:4320  \xe8\xa7\xa3\xe5\x83\x8f\xe5\xba\xa6 <=UHD 8K - 4320p (MP4)",
         "22  m4a:  \xe9\x9f\xb3\xe5\xa3\xb0 - (m4a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Locale + std::string(" ") + c.LangID);
        Locale = QString::fromLatin1(c.Locale);
        // The whole configuration folder is removed for each case, so a language stored by the
        // previous case cannot carry over.
        QDir(Config.path()).removeRecursively();
        // Only a case with a LangID writes Config.ini. In the fourth case this stored value beats
        // the German locale and gives the English first line. In the fifth, another value gives
        // lines that are neither English nor German.
        if (*c.LangID) {
            QDir().mkpath(Config.filePath(QStringLiteral("Kavro")));
            WriteTestFile(Config.filePath(QStringLiteral("Kavro/Config.ini")),
                          QByteArray("[GlobalLanguage]\nLangID=") + c.LangID + '\n');
        }
        Stdout.clear();
        ASSERT_EQ(0, Run({QStringLiteral("--list")}));
        // The output ends with a newline, so splitting leaves an empty last element. It is checked
        // and dropped before the qualities, numbered 0 to 22, are counted.
        QList<QByteArray> lines = Stdout.split('\n');
        ASSERT_TRUE(lines.last().isEmpty());
        lines.removeLast();
        ASSERT_EQ(23, lines.size());
        EXPECT_EQ(c.First, lines[0]);
        EXPECT_EQ(c.Last, lines[22]);
    }
}

// Some launchers start programs with SIGCHLD ignored; the children are then
// reaped before anyone can wait for them.
TEST_F(CliTest, AMergingDownloadWorksWhenStartedWithChildSignalsIgnored) {
    // python3 sets SIGCHLD to ignored and then replaces itself with kavro-cli through execv. An
    // ignored signal stays ignored across exec, so the program starts in the state described
    // above. sys.argv[1] is kavro-cli because Start places the program right after the launcher's
    // arguments.
    Launcher = {QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                QStringLiteral("import os, signal, sys\n"
                               "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                               "os.execv(sys.argv[1], sys.argv[1:])\n")};
    // Two addresses, video and audio, make this a merged download, and quality 3 is expected to
    // give a name with 1080p.
    Answer({Url("/files/v.mp4"), Url("/files/a.m4a"), QStringLiteral("My Clip_("),
            QStringLiteral("1012"), QStringLiteral("p)_abc.mp4")});
    ASSERT_EQ(0, Run({QStringLiteral("--quality"), QStringLiteral("3"), QStringLiteral("--output"),
                      Out.path(), QStringLiteral("https://www.youtube.com/watch?v=abc")}))
        << Stderr.toStdString();
    EXPECT_EQ(QStringLiteral("video,audio"),
              StreamKinds(Out.filePath(QStringLiteral("My Clip_(1080p)_abc.mp4"))));
}

TEST_F(CliTest, TwoMergingDownloadsIntoOneFolderKeepTheirOwnStreams) {
    // The stand-in extractor answers by the height asked for.
    const QByteArray script = "#!/bin/sh\ncase \"$*\" in\n"
                              "*1440*) printf '%s\\n' '" NO_SERVICE_LINE "' '" +
                              Url("/slow/v.mp4").toUtf8() + "' '" + Url("/files/a.m4a").toUtf8() +
                              "' 'First_(' '1350' 'p)_abc.mp4' ;;\n"
                              "*) printf '%s\\n' '" NO_SERVICE_LINE "' '" +
                              Url("/slow/v.mp4").toUtf8() + "' '" + Url("/files/a.m4a").toUtf8() +
                              "' 'Second_(' '1012' 'p)_def.mp4' ;;\n"
                              "esac\n";
    // The case pattern matches the arguments the extractor is given, so the job asking for 1440
    // gets the First answer and the other the Second. Both answers use the same two addresses, and
    // the printed heights, 1350 and 1012, differ from the 1440 and 1080 in the expected names.
    WriteTestFile(Site.filePath(QStringLiteral("extractor")), script, true);
    // This second job is started by hand with its own environment, so it is already running while
    // Run starts and waits for the other. Both write into the same folder and must still end with
    // two files, each named for its own quality and holding both streams.
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KAVRO_EXTRACTOR"), Site.filePath(QStringLiteral("extractor")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Config.path());
    env.remove(QStringLiteral("KAVRO_FFMPEG"));
    other.setProcessEnvironment(env);
    other.start(QStringLiteral(KAVRO_CLI_PATH),
                {QStringLiteral("--quality"), QStringLiteral("mp4:1440"),
                 QStringLiteral("--output"), Out.path(),
                 QStringLiteral("https://www.youtube.com/watch?v=abc")});
    ASSERT_TRUE(other.waitForStarted(10000));
    const int mine =
        Run({QStringLiteral("--quality"), QStringLiteral("mp4:1080"), QStringLiteral("--output"),
             Out.path(), QStringLiteral("https://www.youtube.com/watch?v=def")});
    // The hand-started job is waited for only after Run returns. Its exit code and error output
    // are checked separately from Run's.
    ASSERT_TRUE(other.waitForFinished(60000));
    EXPECT_EQ(0, mine) << Stderr.toStdString();
    EXPECT_EQ(0, other.exitCode()) << other.readAllStandardError().toStdString();
    EXPECT_EQ(QStringList({QStringLiteral("First_(1440p)_abc.mp4"),
                           QStringLiteral("Second_(1080p)_def.mp4")}),
              QDir(Out.path()).entryList(QDir::Files, QDir::Name));
    EXPECT_EQ(QStringLiteral("video,audio"),
              StreamKinds(Out.filePath(QStringLiteral("First_(1440p)_abc.mp4"))));
    EXPECT_EQ(QStringLiteral("video,audio"),
              StreamKinds(Out.filePath(QStringLiteral("Second_(1080p)_def.mp4"))));
}

TEST_F(CliTest, DownloadsSingleAndMergedEntriesEndToEnd) {
    // Counter is empty for the single download, so that contains check always holds. For the
    // merged one, the start line carries (2/2) right before the name.
    struct Case {
        const char* Quality;
        QStringList Answer;
        const char* File;
        const char* Streams;
        const char* Counter; // shown before the file name
        bool Merged;
    } const cases[] = {
        {"mp4:720",
         {Url("/files/v.mp4"), QStringLiteral("Clip_("), QStringLiteral("720"),
          QStringLiteral("p)_abc.mp4")},
         "Clip_(720p)_abc.mp4",
         "video",
         "",
         false},
        {"3",
         {Url("/files/v.mp4"), Url("/files/a.m4a"), QStringLiteral("My Clip_("),
          QStringLiteral("1012"), QStringLiteral("p)_abc.mp4")},
         "My Clip_(1080p)_abc.mp4",
         "video,audio",
         "(2/2) ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Quality);
        Answer(c.Answer);
        Stdout.clear();
        ASSERT_EQ(0, Run({QStringLiteral("--quality"), QString::fromLatin1(c.Quality),
                          QStringLiteral("--output"), Out.path(),
                          QStringLiteral("https://www.youtube.com/watch?v=abc")}))
            << Stderr.toStdString();
        const QString file = Out.filePath(QString::fromUtf8(c.File));
        EXPECT_EQ(QString::fromLatin1(c.Streams), StreamKinds(file));
        EXPECT_TRUE(Stdout.contains(QByteArray(c.Counter) + c.File)) << Stdout.toStdString();
        // In both cases the last line is Ready: followed by the full path.
        EXPECT_TRUE(Stdout.endsWith("Ready: " + file.toUtf8() + "\n")) << Stdout.toStdString();
        // The merge shows as it begins and as it ends, right before the outcome.
        EXPECT_EQ(c.Merged, Stdout.contains("\nMerging video and audio... 0%\n"))
            << Stdout.toStdString();
        // A merged run shows the merge at 0%, then ends with the 100% line directly followed by
        // Ready. A single run prints no Merging at all, which the next check covers.
        EXPECT_EQ(c.Merged, Stdout.endsWith("\nMerging video and audio... 100%\nReady: " +
                                            file.toUtf8() + "\n"))
            << Stdout.toStdString();
        EXPECT_EQ(c.Merged, Stdout.contains("Merging")) << Stdout.toStdString();
    }
    // The output folder is not emptied between cases, so both files are expected at the end, in
    // name order.
    EXPECT_EQ(QStringList({QStringLiteral("Clip_(720p)_abc.mp4"),
                           QStringLiteral("My Clip_(1080p)_abc.mp4")}),
              QDir(Out.path()).entryList(QDir::Files, QDir::Name));
}

// A folder named under a Latin-1 locale holds the byte 0xE9, which is not
// UTF-8. QProcess passes only text, so sh makes the name from an escape and
// hands kavro-cli the bytes.
TEST_F(CliTest, DownloadsIntoAFolderWhoseNameIsNotUtf8) {
    const QByteArray base = Out.path().toUtf8();
    // The folder is made from raw bytes that are not valid UTF-8, so the checks below compare
    // bytes and not text.
    const TRawFolder made(base + "/caf\xe9");
    const QByteArray& folder = made.Path;
    const QStringList single{Url("/files/v.mp4"), QStringLiteral("Clip_("), QStringLiteral("720"),
                             QStringLiteral("p)_abc.mp4")};
    const QStringList merged{Url("/files/v.mp4"), Url("/files/a.m4a"), QStringLiteral("My Clip_("),
                             QStringLiteral("1012"), QStringLiteral("p)_abc.mp4")};
    // Each runs kavro-cli ($0) with the arguments after the first, which is Out.
    const char* absolute =
        R"sh(base=$1; shift; exec "$0" --output "$(printf '%s/caf\351' "$base")" "$@")sh";
    // In each script, \351 in printf is the octal form of 0xE9, so sh builds the name's bytes
    // itself, and shift drops Out's path to leave kavro-cli's own arguments in $@. The folder is
    // given as an absolute path, as a path relative to Out after cd, or not at all after cd into
    // it, so that the current folder is used.
    struct Case {
        const char* Name;
        const char* Quality;
        QStringList Answer;
        const char* File;
        const char* Streams;
        const char* Script;
    } const cases[] = {
        {"single, absolute", "mp4:720", single, "Clip_(720p)_abc.mp4", "video", absolute},
        {"merged, absolute", "3", merged, "My Clip_(1080p)_abc.mp4", "video,audio", absolute},
        {"merged, relative", "3", merged, "My Clip_(1080p)_abc.mp4", "video,audio",
         R"sh(cd "$1" && shift && exec "$0" --output "$(printf 'caf\351')" "$@")sh"},
        {"single, the current folder", "mp4:720", single, "Clip_(720p)_abc.mp4", "video",
         R"sh(cd "$(printf '%s/caf\351' "$1")" && shift && exec "$0" "$@")sh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Answer(c.Answer);
        Stdout.clear();
        Stderr.clear();
        // Start then runs sh -c script kavro-cli Out-path arguments, making kavro-cli $0 and Out's
        // path $1.
        Launcher = {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QString::fromUtf8(c.Script)};
        Start({Out.path(), QStringLiteral("--quality"), QString::fromLatin1(c.Quality),
               QStringLiteral("https://www.youtube.com/watch?v=abc")});
        ASSERT_EQ(0, Finish()) << Stderr.toStdString();
        const QByteArray file = folder + '/' + c.File;
        // Exactly one file must be in the folder, and Out must hold nothing but the folder itself.
        // So no second folder was made under a differently encoded name.
        EXPECT_EQ(QByteArrayList{c.File}, RawEntries(folder));
        EXPECT_EQ(QByteArrayList{"caf\xe9"}, RawEntries(base)) << "no folder of another name";
        // StreamKinds takes a QString, so the raw path is converted with DecodeFileName.
        EXPECT_EQ(QString::fromLatin1(c.Streams), StreamKinds(DecodeFileName(file)));
        EXPECT_TRUE(Stdout.endsWith("Ready: " + file + '\n')) << Stdout.toStdString();
        // Removing the file leaves the folder empty, so the next case can again expect a single
        // entry.
        unlink(file.constData());
    }
}

TEST_F(CliTest, ProgramsBesideTheExecutableWin) {
    // An installed copy: the engine library, yt-dlp and ffmpeg all beside kavro-cli.
    const QString app = Site.filePath(QStringLiteral("app"));
    ASSERT_TRUE(QDir().mkpath(app));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KAVRO_CLI_PATH), app + QStringLiteral("/kavro-cli")));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(KAVRO_ENGINE_PATH), app + QStringLiteral("/libKavro.so")));
    WriteTestFile(app + QStringLiteral("/yt-dlp"),
                  "#!/bin/sh\nprintf '%s\\n' '" NO_SERVICE_LINE "' '" +
                      Url("/files/v.mp4").toUtf8() + "' '" + Url("/files/a.m4a").toUtf8() +
                      "' 'Near_(' 1080 'p)_abc.mp4'\n",
                  true);
    // This ffmpeg merges nothing: it writes a marker into its eighth argument. The check that the
    // result holds exactly that marker shows the final file came from the ffmpeg beside kavro-cli.
    WriteTestFile(app + QStringLiteral("/ffmpeg"), "#!/bin/sh\necho 'merged beside' > \"$8\"\n",
                  true);
    // The copy is given the owner's execute bit so that Start can run it.
    QFile::setPermissions(app + QStringLiteral("/kavro-cli"),
                          QFile::permissions(app + QStringLiteral("/kavro-cli")) |
                              QFileDevice::ExeOwner);

    Start({QStringLiteral("--quality"), QStringLiteral("mp4:1080"), QStringLiteral("--output"),
           Out.path(), QStringLiteral("https://www.youtube.com/watch?v=abc")},
          app + QStringLiteral("/kavro-cli"));
    ASSERT_EQ(0, Finish()) << Stderr.toStdString();
    EXPECT_EQ(QByteArray("merged beside\n"),
              ReadTestFile(Out.filePath(QStringLiteral("Near_(1080p)_abc.mp4"))));
}

// On a terminal (a pseudo-terminal made by script(1)), the extractor's warning
// stands on a line of its own instead of being glued onto the live status line.
TEST_F(CliTest, WarningsOnATerminalDoNotJoinTheLiveLine) {
    WriteTestFile(Site.filePath(QStringLiteral("extractor")),
                  "#!/bin/sh\necho 'WARNING: a word from the extractor' >&2\n"
                  "printf '%s\\n' '" NO_SERVICE_LINE "' '" +
                      Url("/files/v.mp4").toUtf8() + "' 'Clip_(' '720' 'p)_abc.mp4'\n",
                  true);
    // script -qec runs the command on a new pseudo-terminal, quietly, and returns the command's
    // exit code. Everything written there, standard error included, comes back on script's
    // standard output, which is why Stdout holds the warning.
    Launcher = {QStringLiteral("script"), QStringLiteral("-qec")};
    const QString command = QStringLiteral("'%1' --quality mp4:720 --output '%2' "
                                           "'https://www.youtube.com/watch?v=abc'")
                                .arg(QStringLiteral(KAVRO_CLI_PATH), Out.path());
    // Here the program is the whole command line, and /dev/null is script's own output file.
    Start({QStringLiteral("/dev/null")}, command);
    ASSERT_EQ(0, Finish()) << Stdout.toStdString();
    // The live line is cleared with \r\x1b[K before the warning, and the warning's line ends with
    // the terminal's CR LF.
    EXPECT_TRUE(Stdout.contains("\r\x1b[KWARNING: a word from the extractor\r\n"))
        << Stdout.toStdString();
    // The text ...WARNING would show the warning glued right after a status text ending in dots.
    EXPECT_FALSE(Stdout.contains("...WARNING")) << Stdout.toStdString();
}

// A page's title and a folder's name may hold what a terminal obeys: ESC starts
// a sequence (here one that retitles the window), BEL rings, CR returns to the
// line's start, U+009B is a one-character CSI. They are printed escaped, and the
// live line keeps its own controls.
TEST_F(CliTest, ControlCharactersFromOutsideArePrintedEscaped) {
    // The folder's name holds a CR, which the expected path shows as \x0d. The title's ESC, BEL
    // and U+009B show as \x1b, \x07 and \x9b, while é stays as UTF-8 text.
    const QString folder = Out.filePath(QStringLiteral("cr\rfolder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    Answer({Url("/files/v.mp4"), QStringLiteral("Evil\x1b]0;owned\x07 \u009b2J Caf\u00e9_("),
            QStringLiteral("720"), QStringLiteral("p)_abc.mp4")});
    const QString name = QStringLiteral("Evil\x1b]0;owned\x07 \u009b2J Caf\u00e9_(720p)_abc.mp4");
    const QByteArray shownName = "Evil\\x1b]0;owned\\x07 \\x9b2J Caf\xc3\xa9_(720p)_abc.mp4";
    const QByteArray shownPath = Out.path().toUtf8() + "/cr\\x0dfolder/" + shownName;
    const QStringList arguments{QStringLiteral("--quality"), QStringLiteral("mp4:720"),
                                QStringLiteral("--output"), folder,
                                QStringLiteral("https://www.youtube.com/watch?v=abc")};
    struct Case {
        const char* Name;
        bool Terminal; // a pseudo-terminal made by script(1), which ends lines with CR LF
        const char* LineStart;
        const char* LineEnd;
    } const cases[] = {
        {"into a pipe", false, "\n", "\n"},
        {"on a terminal", true, "\r\x1b[K", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Stdout.clear();
        Stderr.clear();
        // The file from the previous case is removed, so each case downloads it anew.
        QFile::remove(folder + u'/' + name);
        if (c.Terminal) {
            // For the terminal, the whole command is one shell line with every argument in single
            // quotes. Inside them, the CR in the folder's name reaches the program unchanged.
            QString command = QStringLiteral("'%1'").arg(QStringLiteral(KAVRO_CLI_PATH));
            for (const QString& argument : arguments)
                command += QStringLiteral(" '%1'").arg(argument);
            Launcher = {QStringLiteral("script"), QStringLiteral("-qec")};
            Start({QStringLiteral("/dev/null")}, command);
        } else {
            Launcher.clear();
            Start(arguments);
        }
        ASSERT_EQ(0, Finish()) << Stdout.toStdString() << Stderr.toStdString();
        // Escaping applies only to what is printed; the file on disk keeps the raw controls in its
        // name.
        EXPECT_TRUE(QFileInfo::exists(folder + u'/' + name)) << "the file keeps its own name";
        EXPECT_TRUE(Stdout.contains(c.LineStart + shownName)) << Stdout.toStdString();
        EXPECT_TRUE(Stdout.endsWith("Ready: " + shownPath + c.LineEnd)) << Stdout.toStdString();
        // Neither stream may hold a control that the program did not put there itself.
        EXPECT_EQ(QByteArrayList(), StrayControls(Stdout)) << Stdout.toStdString();
        EXPECT_EQ(QByteArrayList(), StrayControls(Stderr)) << Stderr.toStdString();
    }
}

TEST_F(CliTest, HelpIsAnAnswerNotAnError) {
    // --help counts as an answer: it goes to standard output with exit code 0 and nothing on
    // standard error.
    EXPECT_EQ(0, Run({QStringLiteral("--help")}));
    EXPECT_TRUE(Stdout.startsWith("usage: kavro-cli")) << Stdout.toStdString();
    EXPECT_TRUE(Stderr.isEmpty()) << Stderr.toStdString();
}

TEST_F(CliTest, FailuresExitNonZeroWithTheirMessage) {
    struct Case {
        const char* Name;
        QStringList Answer;
        QStringList Arguments;
        int ExitCode;
        const char* Message;
        // Exit code 1 marks a run that failed, and 2 a command line that was not accepted. Only
        // the German case needs a locale other than this default.
        const char* Locale = "C.UTF-8";
    } const cases[] = {
        {"no identifier",
         {},
         {QStringLiteral("https://www.youtube.com/feed/abc")},
         1,
         "does not lead to a video"},
        {"another site",
         {},
         {QStringLiteral("https://example.com/watch?v=abc")},
         1,
         "Kavro downloads videos from YouTube only"},
        {"nothing resolved",
         {},
         {QStringLiteral("https://www.youtube.com/watch?v=abc")},
         1,
         "could not get the download address"},
        {"server error",
         {Url("/status/500"), QStringLiteral("Clip_("), QStringLiteral("720"),
          QStringLiteral("p)_abc.mp4")},
         {QStringLiteral("--quality"), QStringLiteral("mp4:720"),
          QStringLiteral("https://www.youtube.com/watch?v=abc")},
         1,
         "HTTP status 500"},
        {"server error, in German",
         {Url("/status/500"), QStringLiteral("Clip_("), QStringLiteral("720"),
          QStringLiteral("p)_abc.mp4")},
         {QStringLiteral("--quality"), QStringLiteral("mp4:720"),
          QStringLiteral("https://www.youtube.com/watch?v=abc")},
         1,
         "HTTP-Status 500",
         "de_AT.UTF-8"},
        {"unknown quality",
         {},
         {QStringLiteral("--quality"), QStringLiteral("mp4:999"),
          QStringLiteral("https://www.youtube.com/watch?v=abc")},
         2,
         "unknown quality"},
        {"no address", {}, {}, 2, "usage:"},
        {"connections out of range",
         {},
         {QStringLiteral("--connections"), QStringLiteral("0"),
          QStringLiteral("https://www.youtube.com/watch?v=abc")},
         2,
         "--connections takes 1 to 8"},
        {"no such output folder",
         {},
         {QStringLiteral("--output"), QStringLiteral("/no/such/folder"),
          QStringLiteral("https://www.youtube.com/watch?v=abc")},
         1,
         "The output folder /no/such/folder does not exist"},
        {"output folder named with controls",
         {},
         {QStringLiteral("--output"), QStringLiteral("/no/such/\x1b[2J\r\u0085folder"),
          QStringLiteral("https://www.youtube.com/watch?v=abc")},
         1,
         "The output folder /no/such/\\x1b[2J\\x0d\\x85folder does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty answer leaves the extractor printing only NO_SERVICE_LINE, which is what the
        // nothing-resolved case relies on.
        Answer(c.Answer);
        Locale = QString::fromLatin1(c.Locale);
        Stderr.clear();
        // Every case gets --output with Out's path first. The two output-folder cases add a second
        // --output, and their messages name that second folder, so the later option is the one
        // used.
        EXPECT_EQ(c.ExitCode,
                  Run(QStringList{QStringLiteral("--output"), Out.path()} + c.Arguments));
        EXPECT_TRUE(Stderr.contains(c.Message)) << Stderr.toStdString();
    }
    // No failing case may leave a finished .mp4 behind.
    EXPECT_TRUE(QDir(Out.path()).entryList({QStringLiteral("*.mp4")}, QDir::Files).isEmpty());
}

TEST_F(CliTest, InterruptStopsTheJobAndKeepsWhatArrived) {
    // The /stall/ address keeps the transfer from completing, so the job is still running when
    // SIGINT comes.
    AnswerClip("/stall/big.bin");
    Start({QStringLiteral("--quality"), QStringLiteral("mp4:720"), QStringLiteral("--output"),
           Out.path(), QStringLiteral("https://www.youtube.com/watch?v=abc")});
    // The start line shows that the transfer runs (and then stalls half-way).
    while (!Stdout.contains("Clip_(720p)_abc.mp4") && Cli.waitForReadyRead(30000))
        Stdout += Cli.readAllStandardOutput();
    ASSERT_TRUE(Stdout.contains("Clip_(720p)_abc.mp4")) << Stdout.toStdString();
    // SIGINT goes straight to kavro-cli's process. The expected 130 means it ends with a normal
    // exit of that code rather than dying of the signal.
    ASSERT_EQ(0, kill(static_cast<pid_t>(Cli.processId()), SIGINT));

    EXPECT_EQ(130, Finish());
    EXPECT_TRUE(Stderr.contains("stopped")) << Stderr.toStdString();
    // A stopped transfer never gets the final name. What arrived stays in the .part file and must
    // match the start of the 2 MiB pattern byte for byte.
    EXPECT_FALSE(QFileInfo::exists(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"))));
    const QByteArray partial =
        ReadTestFile(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4.part")));
    EXPECT_EQ(PatternBytes(2 * 1024 * 1024).left(partial.size()), partial);
}

TEST_F(CliTest, DownloadingAgainAfterAStopContinuesWhereItStopped) {
    // The first answer stalls half-way; later ones serve ranges.
    AnswerClip("/stallonce/big.bin");
    const QStringList arguments{QStringLiteral("--quality"), QStringLiteral("mp4:720"),
                                QStringLiteral("--output"), Out.path(),
                                QStringLiteral("https://www.youtube.com/watch?v=abc")};
    Start(arguments);
    // Half the file has arrived when the status says so.
    while (!Stdout.contains("[ 50%]") && Cli.waitForReadyRead(30000))
        Stdout += Cli.readAllStandardOutput();
    // The [ 50%] status is the sign that data is on disk before the stop.
    ASSERT_TRUE(Stdout.contains("[ 50%]")) << Stdout.toStdString();
    ASSERT_EQ(0, kill(static_cast<pid_t>(Cli.processId()), SIGINT));
    ASSERT_EQ(130, Finish());
    // The .part size is the offset the next run must resume from. If, say, 1048576 bytes were
    // kept, the server must have seen Range: bytes=1048576-.
    const qint64 kept = QFileInfo(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4.part"))).size();
    ASSERT_GT(kept, 0);

    Stderr.clear();
    EXPECT_EQ(0, Run(arguments)) << Stderr.toStdString();
    EXPECT_EQ(PatternBytes(2 * 1024 * 1024),
              ReadTestFile(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"))));
    // The log holds the raw requests of both runs. The header is searched with a leading CR LF
    // because it follows another header line.
    EXPECT_TRUE(Server->RequestLog().contains("\r\nRange: bytes=" + QByteArray::number(kept) + '-'))
        << "only the rest was asked for";
    // After the resumed run only the finished file is left; the .part is gone.
    EXPECT_EQ(QStringList({QStringLiteral("Clip_(720p)_abc.mp4")}),
              QDir(Out.path()).entryList(QDir::Files));
}

// A crash, an out-of-memory kill or a power cut while pieces arrive out of
// order: the next run completes the file byte for byte, fetching every gap.
TEST_F(CliTest, AHardKillWhilePiecesAreInFlightIsFinishedByteForByteByTheNextRun) {
    constexpr qsizetype Size = 24 * 1024 * 1024 + 5; // three pieces, all in flight at once
    const QByteArray media = PatternBytes(Size);
    WriteTestFile(Site.filePath(QStringLiteral("long.bin")), media);
    const QString partial = Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4.part"));
    const QStringList arguments = InPieces();
    // The throttled address keeps the pieces arriving slowly enough for the wait below to catch
    // the file mid-transfer.
    AnswerClip("/throttle/1500000/long.bin");
    Start(arguments);
    // A later piece has written past the first one's end while the first is
    // still arriving: the file has a hole.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(partial).size() > 11 * 1024 * 1024; }))
        << QFileInfo(partial).size();
    // SIGKILL cannot be caught, so the next run finds the .part exactly as the kill left it, hole
    // included.
    ASSERT_EQ(0, kill(static_cast<pid_t>(Cli.processId()), SIGKILL));
    EXPECT_TRUE(Cli.waitForFinished(30000));

    // The second run gets the unthrottled address of the same file.
    AnswerClip("/files/long.bin");
    Stderr.clear();
    EXPECT_EQ(0, Run(arguments)) << Stderr.toStdString();
    const QByteArray result = ReadTestFile(Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4")));
    EXPECT_EQ(media.size(), result.size());
    // The whole contents are compared, and a mismatch prints the short message instead of dumping
    // the files.
    EXPECT_TRUE(media == result) << "the file differs from the source";
}

// The review's faults, kept: the real kavro-cli against a server that breaks
// its answers in one way or another, with four connections on a file of four
// pieces. A fault the client can ride out gives the file byte for byte; one it
// cannot leaves a gap-free part that the next run, on a sound server, completes.
TEST_F(CliTest, EveryServerFaultEndsInTheExactFileNowOrAfterTheNextRun) {
    constexpr qsizetype Size = 32 * 1024 * 1024 + 7;
    const QByteArray media = PatternBytes(Size);
    WriteTestFile(Site.filePath(QStringLiteral("pieces.bin")), media);
    const QString final = Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"));
    const QStringList arguments = InPieces();
    struct Case {
        const char* Rule;
        int Times;      // the first so many Range requests meet it
        bool Completes; // at the first run
    } const cases[] = {
        {"reset", 2, true},     {"truncate", 2, true}, {"500", 2, true},   {"503", 1, true},
        {"badstart", 1, true},  {"badtotal", 1, true}, {"whole", 1, true}, {"416", 1, true},
        {"reset", 1000, false}, {"503", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Rule << " x" << c.Times);
        // Files from the previous case, finished or partial, are removed so each case starts with
        // an empty folder.
        for (const QString& name : QDir(Out.path()).entryList(QDir::Files))
            QFile::remove(Out.filePath(name));
        // The rule and its count go into the address's path. The case's index, &c - cases, goes
        // into the query so that no two cases ask for the same address.
        AnswerClip(QStringLiteral("/fault/%1/%2/pieces.bin?%3")
                       .arg(QString::fromLatin1(c.Rule))
                       .arg(c.Times)
                       .arg(&c - cases)
                       .toUtf8()
                       .constData());
        Stderr.clear();
        // A fault met only a few times must be ridden out within the first run. Met on every
        // request (1000 times), the run ends with 1 and the .part must be a gap-free prefix of the
        // file. A run on /files/ then finishes it.
        const int first = Run(arguments);
        if (c.Completes) {
            EXPECT_EQ(0, first) << Stderr.toStdString();
        } else {
            EXPECT_EQ(1, first);
            const QByteArray kept = ReadTestFile(final + QStringLiteral(".part"));
            EXPECT_TRUE(media.startsWith(kept)) << "the part kept has no gap";
            AnswerClip("/files/pieces.bin");
            EXPECT_EQ(0, Run(arguments)) << Stderr.toStdString();
        }
        EXPECT_TRUE(media == ReadTestFile(final)) << "the file differs from the source";
        // Either way, only the finished file may remain.
        EXPECT_EQ(QStringList{QStringLiteral("Clip_(720p)_abc.mp4")},
                  QDir(Out.path()).entryList(QDir::Files));
    }
}

// SIGKILL or SIGTERM at a moment of the transfer, or a file that changed on
// the server before the next run: the next run gives exactly the server's file.
TEST_F(CliTest, AnEndAtAnyMomentOrAChangedFileIsMadeGoodByTheNextRun) {
    constexpr qsizetype Size = 32 * 1024 * 1024 + 7;
    QByteArray media = PatternBytes(Size);
    const QString source = Site.filePath(QStringLiteral("pieces.bin"));
    WriteTestFile(source, media);
    const QString final = Out.filePath(QStringLiteral("Clip_(720p)_abc.mp4"));
    const QStringList arguments = InPieces();
    struct Case {
        int Signal;
        qint64 After; // bytes on disk before it comes
        bool Change;  // the server's file changes before the next run
    } const cases[] = {
        {SIGKILL, 1, false},       {SIGKILL, 9 << 20, false}, {SIGKILL, 21 << 20, false},
        {SIGTERM, 5 << 20, false}, {SIGKILL, 13 << 20, true}, {SIGTERM, 17 << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.Signal << " after " << c.After
                                        << (c.Change ? ", file changed" : ""));
        for (const QString& name : QDir(Out.path()).entryList(QDir::Files))
            QFile::remove(Out.filePath(name));
        AnswerClip("/throttle/3000000/pieces.bin");
        Start(arguments);
        const QString partial = final + QStringLiteral(".part");
        // The throttled transfer is ended once the .part reaches the case's size, from 1 byte up
        // to 21 MiB (21 << 20). SIGTERM, unlike SIGKILL, can be caught by the program.
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo(partial).size() >= c.After; }));
        ASSERT_EQ(0, kill(static_cast<pid_t>(Cli.processId()), c.Signal));
        EXPECT_TRUE(Cli.waitForFinished(30000));
        // Reversing keeps the size but changes the content, so only a run that notices the change
        // can produce the expected file. media itself is reversed, so the second changing case
        // flips it back, and each check compares against what the server now holds.
        if (c.Change) {
            std::reverse(media.begin(), media.end());
            WriteTestFile(source, media);
        }
        AnswerClip("/files/pieces.bin");
        Stderr.clear();
        // Each case ends with a full run on the unthrottled address, which must give exactly the
        // current source.
        EXPECT_EQ(0, Run(arguments)) << Stderr.toStdString();
        EXPECT_TRUE(media == ReadTestFile(final)) << "the file differs from the source";
    }
}
