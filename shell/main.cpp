#include "ProgramStartup.h"

int main(int argc, char** argv) {
    return RunKavro(argc, argv);
}

#if defined(__SANITIZE_ADDRESS__)
// libdbus keeps an allocation until dbus_shutdown(), which Qt never calls, and
// Qt's Wayland plugin never destroys the compositor's global objects it binds
// (wl_compositor, wl_shm, wl_output, ...), whose stacks end in libwayland-client
// without frame pointers. Neither is Kavro's to free, and the sanitizer build
// must not fail on them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libwayland-client.so\n";
}
#endif
