#pragma once

#include <functional>

class QObject;

// From now on, the first SIGINT or SIGTERM is caught and kept for
// OnTerminationSignal instead of ending the process; a second one ends it at
// once, by its default action. False when the signal pipe cannot be made.
bool CatchTerminationSignals();

// Whether SIGINT or SIGTERM was caught and is still kept for
// OnTerminationSignal; for work that runs before the event loop does.
bool TerminationSignalPending();

// Runs `handler` once on the event loop of `context`'s thread when the process
// receives SIGINT or SIGTERM (also one caught before this call), so a program
// ends the way its user would end it (Stop, or closing the window) instead of
// being cut off. False when the signal pipe cannot be made.
bool OnTerminationSignal(QObject* context, std::function<void()> handler);
