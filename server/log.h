#pragma once

#include <QString>

// Writes one line to standard error, prefixed with the UTC time. Callers never pass secrets:
// no passwords, tokens, token hashes or publish links.
void logLine(const QString& message);
