/*
 * Tests HasGraphicalSession against real sockets that play display servers: an X server on a local
 * socket, a loopback TCP port that listens and one that is only bound, Wayland sockets in a
 * temporary runtime folder, and a socket with nothing listening behind it. SetUp creates them all
 * and checks that each exists. The test then runs each case under scoped settings of
 * QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY plus command-line arguments, and compares the
 * verdict with the expected one.
 */
#include "GraphicalSession.h"
#include "KavroTest.h"
#include "LocalSockets.h"
#include "ScopedEnv.h"

#include <QTemporaryDir>

#include <optional>
#include <vector>

#include <netinet/in.h>

namespace {

// A TCP socket on 127.0.0.1 at a port of the system's choosing, listening or
// only bound (so that the port is known to be nobody's while it is held).
class TLoopbackPort {
public:
    // sin_port is left zero, so bind lets the kernel pick a free port and getsockname reads it
    // back. If any step fails, Port stays 0, which SetUp's check against 6000 then catches.
    explicit TLoopbackPort(bool listening) {
        Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(Fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            (!listening || listen(Fd, 8) == 0))
            Port = ntohs(address.sin_port);
    }
    ~TLoopbackPort() { close(Fd); }
    TLoopbackPort(const TLoopbackPort&) = delete;
    TLoopbackPort& operator=(const TLoopbackPort&) = delete;

    // The X display whose port this is.
    QByteArray Display() const { return "127.0.0.1:" + QByteArray::number(Port - 6000); }

    int Fd = -1;
    int Port = 0;
};

// Stand-ins for the window systems: an X server listening where a local one
// does (Linux's abstract name space), another on a loopback port, Wayland
// compositors in the session's runtime folder, and what dead ones leave.
class GraphicalSessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Runtime.isValid());
        ServedNumber = FreeXDisplayNumber();
        ASSERT_GE(ServedNumber, 0);
        XServer =
            BindLocalSocket("/tmp/.X11-unix/X" + QByteArray::number(ServedNumber), true, true);
        ASSERT_GE(XServer, 0);
        // The search starts above the served number so that the two displays always differ.
        UnservedNumber = FreeXDisplayNumber(ServedNumber + 1);
        ASSERT_GE(UnservedNumber, 0);
        // A port below 6000 would give a negative display number.
        ASSERT_GE(TcpServed.Port, 6000);
        ASSERT_GE(TcpUnserved.Port, 6000);
        for (const char* name : {"wayland-test", "wayland-0"}) {
            Compositors.push_back(BindLocalSocket(RuntimePath(name), true));
            ASSERT_GE(Compositors.back(), 0);
        }
        ASSERT_TRUE(PlantStaleSocket(RuntimePath("wayland-stale")));
    }
    void TearDown() override {
        close(XServer);
        for (const int fd : Compositors)
            close(fd);
    }

    QByteArray RuntimePath(const char* name) const { return Folder + '/' + name; }

    QTemporaryDir Runtime;
    const QByteArray Folder = QFile::encodeName(Runtime.path());
    int ServedNumber = -1;
    int UnservedNumber = -1;
    int XServer = -1;
    TLoopbackPort TcpServed{true};
    // Bound but not listening, so connections are refused while the port cannot go to anyone else.
    TLoopbackPort TcpUnserved{false};
    std::vector<int> Compositors;
};

TEST_F(GraphicalSessionTest, ADisplayCountsOnlyWhereThePlatformPluginWouldFindOne) {
    const QByteArray served = ':' + QByteArray::number(ServedNumber);
    const QByteArray unserved = ':' + QByteArray::number(UnservedNumber);
    // An empty optional leaves that environment variable unset for the case.
    struct Case {
        const char* Name;
        std::optional<QByteArray> Platform; // QT_QPA_PLATFORM
        std::optional<QByteArray> Display;
        std::optional<QByteArray> Wayland; // WAYLAND_DISPLAY
        QByteArrayList Arguments;
        bool Expected;
    } const cases[] = {
        {"nothing (a wayland-0 is tried only when Wayland is asked for)", {}, {}, {}, {}, false},
        {"a local X server", {}, served, {}, {}, true},
        {"a local X display with its screen", {}, "unix" + served + ".0", {}, {}, true},
        {"an X display nobody serves", {}, unserved, {}, {}, false},
        {"an X server on a port", {}, TcpServed.Display(), {}, {}, true},
        {"an X port nobody serves", {}, TcpUnserved.Display(), {}, {}, false},
        {"a display name that is none", {}, QByteArray("nonsense"), {}, {}, false},
        {"a Wayland compositor", {}, {}, QByteArray("wayland-test"), {}, true},
        {"a Wayland compositor by path", {}, {}, RuntimePath("wayland-test"), {}, true},
        {"a socket left by a compositor that died", {}, {}, QByteArray("wayland-stale"), {}, false},
        {"xcb without X but with Wayland",
         QByteArray("xcb"),
         unserved,
         QByteArray("wayland-test"),
         {},
         false},
        {"xcb with options", QByteArray("xcb:nograb"), served, {}, {}, true},
        {"wayland by name finds wayland-0", QByteArray("wayland"), {}, {}, {}, true},
        {"wayland, else xcb",
         QByteArray("wayland;xcb"),
         served,
         QByteArray("wayland-stale"),
         {},
         true},
        {"offscreen", QByteArray("offscreen"), {}, {}, {}, true},
        {"minimal", QByteArray("minimal"), {}, {}, {}, true},
        {"-platform before the environment",
         QByteArray("xcb"),
         {},
         {},
         {"-platform", "offscreen"},
         true},
        {"--platform xcb without X", QByteArray("offscreen"), {}, {}, {"--platform", "xcb"}, false},
        {"-display before DISPLAY", QByteArray("xcb"), unserved, {}, {"-display", served}, true},
    };
    // A copy of Folder, so that ScopedEnv has a byte array to point at for the whole test.
    const QByteArray runtime = Folder;
    // Wayland socket names resolve inside the runtime folder, which here is the temporary folder
    // holding the fake compositors.
    const ScopedEnv session("XDG_RUNTIME_DIR", &runtime);
    // WAYLAND_SOCKET is cleared so that a socket inherited from the test's own environment cannot
    // sway any case.
    const ScopedEnv noSocket("WAYLAND_SOCKET", nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ScopedEnv platform("QT_QPA_PLATFORM", c.Platform ? &*c.Platform : nullptr);
        const ScopedEnv display("DISPLAY", c.Display ? &*c.Display : nullptr);
        const ScopedEnv wayland("WAYLAND_DISPLAY", c.Wayland ? &*c.Wayland : nullptr);
        // argv[0] is the program name, followed by the case's options; the list must outlive the
        // call because argv points into its buffers.
        QByteArrayList arguments = QByteArrayList{"kavro"} + c.Arguments;
        std::vector<char*> argv;
        for (QByteArray& argument : arguments)
            argv.push_back(argument.data());
        // main's argv ends with a null pointer, so the one passed here does too.
        argv.push_back(nullptr);
        EXPECT_EQ(c.Expected, HasGraphicalSession(static_cast<int>(arguments.size()), argv.data()));
    }
}

} // namespace
