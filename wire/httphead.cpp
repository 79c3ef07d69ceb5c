/*
 * Splits the text of an HTTP/1.x head into its first line and its header fields, and takes either
 * kind of first line apart. parseHttpHead cuts the text at line endings and passes each later line
 * to parseHttpField, storing the first line unjudged. A caller hands that line to parseRequestLine
 * or parseStatusLine afterwards. Parsing works on views into the caller's bytes, and the results
 * are copies that outlive them.
 */
#include "wire/httphead.h"

namespace {

bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Tab passes, as do bytes from 0x80 up; the cast to unsigned keeps those from comparing as
// negative, and so below 0x20, where char is signed.
bool hasControlChars(QByteArrayView value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

} // namespace

bool isHttpToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// The comparison is exact and relies on parseHttpField having lowercased the stored names. A field
// present once with an empty value gives the same result as a missing one.
QByteArray HttpHead::single(QByteArrayView name) const {
    QByteArray value;
    int n = 0;
    for (const HttpField& field : fields) {
        if (field.name == name) {
            value = field.value;
            ++n;
        }
    }
    return n == 1 ? value : QByteArray();
}

std::optional<HttpField> parseHttpField(QByteArrayView line) {
    const qsizetype colon = line.indexOf(':');
    // Covers both no colon (-1) and an empty name (0), and must come first because first(colon)
    // needs a valid length. Only the first colon divides, so "Host: a:80" gives "host" and "a:80".
    if (colon <= 0 || !isHttpToken(line.first(colon)))
        return std::nullopt;
    const QByteArrayView value = line.sliced(colon + 1).trimmed();
    if (hasControlChars(value))
        return std::nullopt;
    return HttpField{line.first(colon).toByteArray().toLower(), value.toByteArray()};
}

HttpHead parseHttpHead(QByteArrayView text, int maxFields) {
    HttpHead head;
    QList<QByteArrayView> lines;
    // Every line ends in CR LF, the last one's taken off with the empty line after it.
    qsizetype from = 0;
    while (true) {
        const qsizetype lf = text.indexOf('\n', from);
        const QByteArrayView line = lf < 0 ? text.sliced(from) : text.sliced(from, lf - from);
        if (lf >= 0 && !line.endsWith('\r')) {
            head.fault = HttpHead::Fault::Malformed;
            return head;
        }
        const QByteArrayView content = lf < 0 ? line : line.chopped(1);
        // The CR of the line ending is already off, so one found here stands alone inside the
        // line.
        if (content.contains('\r')) {
            head.fault = HttpHead::Fault::Malformed;
            return head;
        }
        lines.append(content);
        if (lf < 0)
            break;
        from = lf + 1;
    }
    // The loop appends at least one line even for empty text, so first() is valid here.
    head.startLine = lines.first().toByteArray();
    // The start line is not counted: with maxFields 2, four lines are one too many. Checking
    // before the loop keeps an oversized head from being parsed field by field.
    if (lines.size() - 1 > maxFields) {
        head.fault = HttpHead::Fault::TooManyFields;
        return head;
    }
    for (qsizetype n = 1; n < lines.size(); ++n) {
        std::optional<HttpField> field = parseHttpField(lines.at(n));
        if (!field) {
            head.fault = HttpHead::Fault::Malformed;
            // Drops the fields read so far, so a malformed head never carries a partial set.
            head.fields.clear();
            return head;
        }
        head.fields.append(std::move(*field));
    }
    return head;
}

std::optional<HttpRequestLine> parseRequestLine(QByteArrayView line) {
    const qsizetype first = line.indexOf(' ');
    const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
    // Exactly two spaces are accepted. In "GET /a HTTP/1.1" they are at 3 and 6, which makes the
    // target 6 - 3 - 1 = 2 bytes long.
    if (second < 0 || line.indexOf(' ', second + 1) >= 0)
        return std::nullopt;
    const QByteArrayView method = line.first(first);
    const QByteArrayView target = line.sliced(first + 1, second - first - 1);
    const QByteArrayView version = line.sliced(second + 1);
    if (!isHttpToken(method) || target.isEmpty() || hasControlChars(target))
        return std::nullopt;
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return std::nullopt;
    return HttpRequestLine{method.toByteArray(), target.toByteArray(), version == "HTTP/1.1"};
}

int parseStatusLine(QByteArrayView line) {
    const qsizetype first = line.indexOf(' ');
    if (first < 0 || !line.startsWith("HTTP/1."))
        return 0;
    const qsizetype second = line.indexOf(' ', first + 1);
    // The reason phrase may be missing together with its space: "HTTP/1.1 204" still gives 204.
    const QByteArrayView code =
        second < 0 ? line.sliced(first + 1) : line.sliced(first + 1, second - first - 1);
    if (code.size() != 3)
        return 0;
    bool ok = false;
    const int status = code.toInt(&ok);
    return ok ? status : 0;
}
