// Drives the window offscreen for bench/start.sh: the time from pressing
// Download to the first byte of the media request at a server on 127.0.0.1,
// with the extractor (KAVRO_EXTRACTOR, written here) taking a second to answer.
//   kavro_start_bench <work folder> [runs]

#include "EngineBridge.h"
#include "LabeledEdit.h"
#include "MainUnit.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Serves every request a small body and notes when the first byte of one came.
class TMediaServer {
public:
    // Binds the loopback address with port zero, so the system picks a free port, which
    // getsockname reads back into FPort; the serving thread starts last, once the socket listens.
    TMediaServer() {
        FListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t size = sizeof(address);
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
        listen(FListen, 16);
        FThread = std::thread([this] { Serve(); });
    }
    // Shutting the listening socket down makes the blocked accept in Serve fail, so the thread
    // returns and join does not hang.
    ~TMediaServer() {
        shutdown(FListen, SHUT_RDWR);
        close(FListen);
        FThread.join();
    }
    int Port() const { return FPort; }
    // Called before each measured press; until the next first byte arrives, FirstByte stays at the
    // minimum time point, which the waits treat as nothing seen yet.
    void Reset() { FFirstByte.store(Clock::time_point::min()); }
    Clock::time_point FirstByte() const { return FFirstByte.load(); }

private:
    // Handles one connection at a time: reads until the blank line that ends the headers, or until
    // the peer closes, then answers 64 KiB of 'x' and closes.
    void Serve() {
        for (;;) {
            const int client = accept(FListen, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                // Only the first chunk of a connection, and only the first one since Reset, is
                // timed, so a later request never moves the mark.
                if (request.empty() && FFirstByte.load() == Clock::time_point::min())
                    FFirstByte.store(Clock::now());
                request.append(buffer, static_cast<size_t>(got));
            }
            const std::string body(64 * 1024, 'x');
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                                       "Content-Length: " +
                                       std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            for (size_t sent = 0; sent < answer.size();) {
                const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, 0);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    int FListen = -1;
    int FPort = 0;
    // Atomic because the serving thread writes it while the main thread polls it.
    std::atomic<Clock::time_point> FFirstByte{Clock::time_point::min()};
    std::thread FThread;
};

// Looks a child up by its object name; the result is null when no child of that type has the name.
template <class T> T* Find(QWidget* window, const char* name) {
    return window->findChild<T*>(QString::fromLatin1(name));
}

// The window lives on this thread, so every wait pumps Qt events in slices of up to 5 ms; false
// when the bound passed before done held.
bool Until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Takes the element at size/2 after sorting, so an even count gives the upper middle: 0.9, 1.0,
// 1.1, 1.2 yields 1.1. It never gets an empty vector, since runs is at least 1.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: kavro_start_bench <work folder> [runs]\n");
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    // A missing count gives 3; zero or text that is no number gives 0 from atoi, raised to 1.
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TMediaServer server;
    // The extractor answers after a second, as the network would make it.
    const QString extractor = work + QStringLiteral("/extractor");
    {
        QFile script(extractor);
        script.open(QIODevice::WriteOnly);
        // The script waits a second, then prints a line of tab-separated NA fields followed by the
        // address on this server's port and three more lines.
        script.write("#!/bin/sh\nsleep 1\nprintf 'NA\\tNA\\tNA\\tNA\\tNA\\tNA\\n'\n"
                     "printf '%s\\n' 'http://127.0.0.1:" +
                     QByteArray::number(server.Port()) +
                     "/media.mp4' 'bench_(' '720' 'p)_x.mp4'\n");
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Set before the application and the window exist, so the window's downloads call the script
    // written above.
    qputenv("KAVRO_EXTRACTOR", QFile::encodeName(extractor));
    QApplication app(argc, argv);
    if (!LoadEngine()) {
        fprintf(stderr, "%s\n", qPrintable(EngineLoadError()));
        return 1;
    }
    auto window = TForm::Create<TfrmMain>();
    window->show();
    auto* url = Find<TLabeledEdit>(window.get(), "ledtURL");
    auto* button = Find<QPushButton>(window.get(), "btnDownload");
    auto* ahead = Find<QTimer>(window.get(), "tmrResolveAhead");
    Find<TLabeledEdit>(window.get(), "ledtOutputFolder")->setText(work + QStringLiteral("/out"));
    QDir().mkpath(work + QStringLiteral("/out"));
    Find<QComboBox>(window.get(), "cbxVideoQuality")->setCurrentIndex(4); // MP4 720p

    int video = 0;
    // One download: the address set `before` ahead (as the user pastes it) or
    // only as Download is pressed. Returns seconds to the first media byte.
    const auto measure = [&](bool resolvedAhead) -> double {
        // A new address each run (bench1, bench2 and so on), so no run can use an answer obtained
        // for an earlier one.
        const QString address =
            QStringLiteral("https://www.youtube.com/watch?v=bench%1").arg(++video);
        url->clear();
        // Cleared before the press, or the wait below would find the previous run's mark and
        // return at once.
        server.Reset();
        if (resolvedAhead) {
            QApplication::clipboard()->setText(address);
            url->setFocus();
            url->paste(); // the user's edit: the window resolves it ahead
            // Two seconds of wall time with events pumped, so the window's timers run; the 3 s
            // bound is never what ends it.
            const auto until = Clock::now() + std::chrono::seconds(2);
            Until([&] { return Clock::now() >= until; }, std::chrono::seconds(3));
        } else {
            url->setText(address); // not an edit of the user's: nothing ahead
        }
        // The clock starts before click, so the time includes whatever the press does before click
        // returns.
        const auto pressed = Clock::now();
        button->click();
        if (!Until([&] { return server.FirstByte() != Clock::time_point::min(); },
                   std::chrono::seconds(30))) {
            fprintf(stderr, "no media request within 30 s\n");
            exit(1);
        }
        const double seconds = std::chrono::duration<double>(server.FirstByte() - pressed).count();
        // Lets this download end before the next run starts.
        Until([&] { return !window->Downloading(); }, std::chrono::seconds(30));
        // The resolution after the download's end is dropped before the next run.
        url->clear();
        Until([&] { return !ahead->isActive(); }, std::chrono::seconds(5));
        return seconds;
    };
    std::vector<double> plain, ahead2;
    for (int run = 0; run < runs; ++run) {
        plain.push_back(measure(false));
        ahead2.push_back(measure(true));
    }
    const double a = Median(plain), b = Median(ahead2);
    printf("Download to first media byte, median of %d runs (extractor answers in 1 s)\n", runs);
    printf("(a) resolved on Download          %.4f s\n", a);
    printf("(b) address set 2 s before        %.4f s   (goal: at most 0.05 s)\n", b);
    printf("(b)/(a) %.4f\n", b / a);
    window->close();
    window.reset();
    return 0;
}
