#include "InstancePeer.h"
#include "KavroTest.h"
#include "LaterStart.h"
#include "LocalSockets.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <functional>

namespace {

using namespace std::chrono_literals;

class InstancePeerTest : public testing::Test {
protected:
    QTemporaryDir Folder;
    const QString Path = Folder.filePath(QStringLiteral("kavro.socket"));
    const QByteArray PathBytes = QFile::encodeName(Path);
};

bool IsSocket(const QByteArray& path) {
    struct stat info {};
    return stat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

TEST_F(InstancePeerTest, EachLaterStartIsAnsweredAfterTheWindowWasAskedFor) {
    TInstancePeer peer;
    int asked = 0;
    peer.OnActivate = [&] {
        ++asked;
    };
    ASSERT_TRUE(peer.Listen(Path));

    for (const int expected : {1, 2}) {
        SCOPED_TRACE(expected);
        EXPECT_TRUE(AskAsALaterStart(Path).Answered);
        EXPECT_EQ(expected, asked) << "the event comes before the answer";
    }

    peer.Close();
    EXPECT_FALSE(QFileInfo::exists(Path)) << "the next copy finds the path free";
    const TLaterStart afterwards = AskAsALaterStart(Path);
    EXPECT_FALSE(afterwards.Answered);
    EXPECT_LT(afterwards.Took, 1s) << "nobody listens: no wait";
    EXPECT_EQ(2, asked);
}

// What lies at the path when a copy starts to listen: the socket file of a
// copy that crashed is replaced; one that somebody answers on is left alone.
TEST_F(InstancePeerTest, ASocketFileIsReplacedOnlyWhenNobodyAnswersOnIt) {
    // A copy that crashed while listening.
    ASSERT_TRUE(PlantStaleSocket(PathBytes));
    {
        TInstancePeer peer;
        ASSERT_TRUE(peer.Listen(Path));
        EXPECT_TRUE(AskAsALaterStart(Path).Answered);
    }
    EXPECT_FALSE(QFileInfo::exists(Path));

    // Somebody listens there (here a descriptor of this process).
    const int other = BindLocalSocket(PathBytes, true);
    ASSERT_GE(other, 0);
    TInstancePeer peer;
    EXPECT_FALSE(peer.Listen(Path));
    EXPECT_TRUE(IsSocket(PathBytes));
    QLocalSocket probe;
    probe.connectToServer(Path);
    EXPECT_TRUE(probe.waitForConnected(5000)) << "still theirs";
    close(other);
}

// A copy that hangs, is ending, or is no copy of Kavro: the later start ends
// within its bound, unanswered.
TEST_F(InstancePeerTest, ALaterStartWaitsNoLongerThanItsBound) {
    struct Case {
        const char* Name;
        std::function<void(QLocalSocket*)> Serve; // empty: a listener that takes no connection
    } const cases[] = {
        {"a copy that hangs", {}},
        {"one that says nothing",
         [](QLocalSocket*) {
         }},
        {"one that closes at once",
         [](QLocalSocket* socket) {
             socket->abort();
         }},
        {"one that answers something else",
         [](QLocalSocket* socket) {
             QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                 socket->readAll();
                 socket->write("no\n");
             });
         }},
    };
    constexpr auto bound = 500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(Path);
        int hung = -1;
        QLocalServer server;
        if (c.Serve) {
            ASSERT_TRUE(server.listen(Path));
            QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
                while (QLocalSocket* socket = server.nextPendingConnection())
                    c.Serve(socket);
            });
        } else {
            hung = BindLocalSocket(PathBytes, true);
            ASSERT_GE(hung, 0);
        }
        const TLaterStart later = AskAsALaterStart(Path, bound);
        EXPECT_FALSE(later.Answered);
        EXPECT_LT(later.Took, bound + 1500ms);
        if (hung >= 0)
            close(hung);
    }
}

} // namespace
