#pragma once

#include <QStringList>

// Runs the command line `args` (without the program name): serve, init, org …, user ….
// Returns the process exit code; "serve" returns once the service has stopped.
int runCommand(const QStringList& args);
