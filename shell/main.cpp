#include "ProgramStartup.h"

int main(int argc, char** argv) {
    return RunKavro(argc, argv);
}

#if defined(__SANITIZE_ADDRESS__)
// libdbus keeps an allocation until dbus_shutdown(), which Qt never calls; it
// is not Kavro's to free, and the sanitizer build must not fail on it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#endif
