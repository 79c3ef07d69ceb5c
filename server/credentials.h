#pragma once

#include <QByteArray>
#include <QString>

// Password hashing (argon2id through libsodium) and random secrets. Call initCredentials()
// once before any other function here.
bool initCredentials();

// An argon2id hash string of `password` (19 MiB, 2 passes); empty when hashing failed.
QString hashPassword(const QString& password);
bool verifyPassword(const QString& hash, const QString& password);
// Spends as long as a verification against a real hash, so an unknown account answers as slowly
// as a wrong password.
void verifyAgainstDummy(const QString& password);

// `bytes` random bytes as lowercase hex.
QString randomHex(int bytes);
// `bytes` random bytes as unpadded base64url, for secrets that go into URLs and headers.
QString randomToken(int bytes);
// The SHA-256 of the token's UTF-8 text as lowercase hex; what the database keeps.
QString tokenHash(const QString& token);
