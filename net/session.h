#pragma once

#include <QString>

// The one process-wide sign-in state: the bearer token and the service's base URL.
class Session {
public:
    // Bearer token of the signed-in user; empty while nobody is signed in. Every request reads it
    // at the moment the request is built.
    static QString token;

    // The service base URL: TARVEX_API when it is set and not empty, otherwise the build's default
    // origin; one trailing "/" is removed. Computed afresh on every call.
    static QString apiBase();

    // The base URL this build uses when TARVEX_API is not set.
    static QString defaultApiBase();
};
