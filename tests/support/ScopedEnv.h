#pragma once

#include <QByteArray>

// Sets an environment variable for one scope, and puts the old value back.
// Only while no other thread of the test reads the environment.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray* value) : FName(name) {
        FHad = qEnvironmentVariableIsSet(name);
        FOld = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv() {
        if (FHad)
            qputenv(FName, FOld);
        else
            qunsetenv(FName);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* FName;
    bool FHad = false;
    QByteArray FOld;
};
