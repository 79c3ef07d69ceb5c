/*
 * Finds and replaces UTF-16 surrogates that have no partner. The scan works on raw JSON text
 * without parsing it, and its true is only a hint, since the escapes of a proper pair match too.
 * The replacement walks a parsed object by mutual recursion; each level edits a copy of its value
 * and writes it back only when the level below reports a change.
 */
#include "server/clienttext.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

namespace {

// Through uchar, so that where char is signed a byte such as 0xC3 becomes 0x00C3 and not 0xFFC3.
char16_t unit(QByteArrayView text, qsizetype i) {
    return char16_t(uchar(text[i]));
}

char16_t unit(QStringView text, qsizetype i) {
    return text[i].unicode();
}

template <typename Text> bool surrogateEscapeIn(Text json) {
    // An escape takes six characters, so shorter text never enters the loop.
    for (qsizetype i = 0; i + 5 < json.size(); ++i) {
        if (unit(json, i) != u'\\' || unit(json, i + 1) != u'u')
            continue;
        const char16_t first = unit(json, i + 2);
        const char16_t second = unit(json, i + 3);
        if ((first == u'd' || first == u'D') &&
            ((second >= u'8' && second <= u'9') || (second >= u'a' && second <= u'f') ||
             (second >= u'A' && second <= u'F')))
            return true;
    }
    return false;
}

bool replaceInString(QString* text) {
    bool changed = false;
    const qsizetype n = text->size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text->at(i);
        if (!c.isSurrogate())
            continue;
        // A proper pair such as D83D DE00 is kept, and the extra step stops its low half from
        // being taken for a lone one.
        if (c.isHighSurrogate() && i + 1 < n && text->at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        (*text)[i] = QChar::ReplacementCharacter;
        changed = true;
    }
    return changed;
}

bool replaceInValue(QJsonValue* value);

bool replaceInArray(QJsonArray* array) {
    bool changed = false;
    for (qsizetype i = 0; i < array->size(); ++i) {
        QJsonValue item = array->at(i);
        if (replaceInValue(&item)) {
            array->replace(i, item);
            changed = true;
        }
    }
    return changed;
}

bool replaceInObject(QJsonObject* object) {
    bool changed = false;
    // Built anew because keys may change; keys that become equal merge, and the later value stays.
    QJsonObject out;
    for (auto it = object->constBegin(); it != object->constEnd(); ++it) {
        QString key = it.key();
        QJsonValue item = it.value();
        // Both run before the || below, which would otherwise skip a replacement.
        const bool keyChanged = replaceInString(&key);
        const bool itemChanged = replaceInValue(&item);
        changed = changed || keyChanged || itemChanged;
        out.insert(key, item);
    }
    if (changed)
        *object = out;
    return changed;
}

bool replaceInValue(QJsonValue* value) {
    switch (value->type()) {
    case QJsonValue::String: {
        QString text = value->toString();
        if (!replaceInString(&text))
            return false;
        *value = text;
        return true;
    }
    case QJsonValue::Array: {
        QJsonArray array = value->toArray();
        if (!replaceInArray(&array))
            return false;
        *value = array;
        return true;
    }
    case QJsonValue::Object: {
        QJsonObject object = value->toObject();
        if (!replaceInObject(&object))
            return false;
        *value = object;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

bool hasSurrogateEscape(QByteArrayView json) {
    return surrogateEscapeIn(json);
}

bool hasSurrogateEscape(QStringView json) {
    return surrogateEscapeIn(json);
}

bool replaceLoneSurrogates(QJsonObject* object) {
    return replaceInObject(object);
}
