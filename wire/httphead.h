#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// One field line of an HTTP/1.x head, its name lowercased and its value without the whitespace
// around it.
struct HttpField {
    QByteArray name;
    QByteArray value;
};

// The head of an HTTP/1.x message, everything before its empty line, as every reader of one takes
// it: the service its requests and their chunked trailers, the client the reply to its upgrade.
struct HttpHead {
    enum class Fault {
        None,
        // A line not ended by CR LF (a bare CR or LF), a folded or empty field line, a field name
        // that is not a token, or a control character in a value.
        Malformed,
        // More field lines than the reader allows; they were not looked at.
        TooManyFields,
    };

    Fault fault = Fault::None;
    // The request line or status line, without its CR LF; set unless a line ending is malformed.
    QByteArray startLine;
    QList<HttpField> fields;

    // The value of the one field called `name` (lowercase); empty when it is missing or repeated.
    QByteArray single(QByteArrayView name) const;
};

// Reads a head (without its final empty line), allowing at most `maxFields` field lines.
HttpHead parseHttpHead(QByteArrayView text, int maxFields);
// Reads one field line without its CR LF: a token, a colon, then a value without control
// characters. Nothing when it is malformed; a line starting with whitespace is a folded
// continuation, an obsolete form and a classic way to smuggle a field.
std::optional<HttpField> parseHttpField(QByteArrayView line);
// Whether `text` is a token (RFC 9110): field names and methods.
bool isHttpToken(QByteArrayView text);

// A request line: a method token, a target without control characters and the version, HTTP/1.0
// or HTTP/1.1, separated by single spaces.
struct HttpRequestLine {
    QByteArray method;
    QByteArray target;
    bool http11 = true;
};
std::optional<HttpRequestLine> parseRequestLine(QByteArrayView line);
// The status code of a status line ("HTTP/1.1 101 Switching Protocols" gives 101); 0 when it is
// not one.
int parseStatusLine(QByteArrayView line);
