/*
 * Builds the short texts for board rows and the selection bar from counts and an element's JSON
 * fields, with a fallback value passed along for each numeric field.
 */
#include "app/bartexts.h"

#include "model/element.h"

QString countLine(int count) {
    return QStringLiteral("\n%1 item%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

QString boardRowText(const QString& title, int count) {
    return title + countLine(count);
}

QString alignButtonText(const QJsonObject& el) {
    // An empty alignment is shown as "left".
    const QString align = strOr(el, QStringLiteral("align"));
    return QStringLiteral("Align: %1").arg(align.isEmpty() ? QStringLiteral("left") : align);
}

QString rotationText(const QJsonObject& el) {
    const auto deg = static_cast<qint64>(roundHalfAway(numOr(el, QStringLiteral("rot"), 0.0)));
    return QStringLiteral("%1\u00B0").arg(deg);
}

QString opacityText(const QJsonObject& el) {
    const double opacity = numOr(el, QStringLiteral("opacity"), 1.0);
    // The stored value is a fraction: 0.35 reads 35%, and the fallback 1.0 reads 100%.
    return QStringLiteral("Opacity: %1%").arg(static_cast<qint64>(roundHalfAway(opacity * 100.0)));
}

QString strokeWidthText(const QJsonObject& el) {
    // Two significant digits without trailing zeros: 3.14 reads "3.1" and 3.0 reads "3".
    return QStringLiteral("Width: %1").arg(QString::number(numOr(el, QStringLiteral("sw"), 2.5), 'g', 2));
}

QString tableSizeText(const QJsonObject& el) {
    return QStringLiteral("%1\u00D7%2")
        .arg(countOr(el, QStringLiteral("rows"), 1))
        .arg(countOr(el, QStringLiteral("cols"), 1));
}
