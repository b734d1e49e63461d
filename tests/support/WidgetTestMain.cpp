#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <dirent.h>

namespace {

// Whether a thread of Qt's pools ("Thread (pooled)") still runs in this process.
bool PooledThreadAlive() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool alive = false;
    while (const dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "Thread (pooled)")
            alive = true;
    }
    closedir(tasks);
    return alive;
}

// The raster paint engine fills large areas on threads of Qt's GUI thread
// pool. At exit the pool's static destructor joins them, but each frees its
// thread data only on its way out, after the join: a process that ends in
// between looks to LeakSanitizer as if it leaked that data (152 bytes). The
// leak check runs after this handler, so the handler lets them finish first.
void WaitForPooledThreads() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (PooledThreadAlive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

} // namespace

int main(int argc, char** argv) {
    // Registered before the pool exists, so it runs after the pool's destructor.
    std::atexit(WaitForPooledThreads);
    // Widget tests need no display unless one is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
