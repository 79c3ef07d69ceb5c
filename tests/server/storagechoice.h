#pragma once

#include "support/serverfixture.h"

#include <QtTest>

// The suites built twice run on SQLite, or on PostgreSQL when built with QUILLORY_TEST_ON_PG;
// the PostgreSQL build skips without a test database.
#ifdef QUILLORY_TEST_ON_PG
#define QUILLORY_CHOOSE_STORAGE(fixture)                                                                     \
    do {                                                                                                     \
        if (ServerFixture::postgresUrl().isEmpty())                                                          \
            QSKIP("QUILLORY_TEST_PG_URL is not set");                                                        \
        (fixture).setDatabaseUrl(ServerFixture::postgresUrl());                                              \
    } while (false)
#else
#define QUILLORY_CHOOSE_STORAGE(fixture)                                                                     \
    do {                                                                                                     \
    } while (false)
#endif
