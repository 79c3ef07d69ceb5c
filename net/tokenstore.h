#pragma once

#include <QString>

// Keeps the sign-in token in the platform keychain (service "Tarvex Board", key "token"), never in
// a plain settings file. Without a keychain the token lives only in Session::token for this run.
// Every call is synchronous: the keychain job runs in a local event loop.
class TokenStore {
public:
    // The stored token, or empty. A token still in the old plain settings key ("Tarvex"/"Board",
    // "token") is moved into the keychain and removed from the file first; without a keychain it is
    // removed from the file all the same and returned, so it lasts for this run only.
    static QString load();

    // Stores the token; false when no keychain took it (it then lives in memory only).
    static bool save(const QString& token);

    // Removes the stored token, from the keychain and from the old settings key.
    static void clear();

    // Whether a keychain answers on this system; probed once, then remembered for the run.
    static bool keychainAvailable();

    // What the sign-in dialog tells the user when the token cannot be kept between runs.
    static QString memoryOnlyNotice();
};
