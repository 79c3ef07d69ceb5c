/*
 * Turns one accent colour into six shades, and those into Qt style sheets for the top bar, the
 * palette's tool buttons and the primary buttons. applyAccent computes the shades once, passes
 * them through the style functions and sets the results on children found by object name; the
 * other functions only build values and strings.
 */
#include "app/accent.h"

#include <QColor>
#include <QLayout>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

const QString kBoardTeal = QStringLiteral("#0EA5A4");

namespace {

// Mixes channel by channel; share is the part taken from b, so 0 gives a and 1 gives b. Green 165
// with black at 0.25 becomes 165 * 0.75, about 124.
QString mixed(const QColor& a, const QColor& b, double share) {
    return QColor::fromRgbF(float(a.redF() * (1 - share) + b.redF() * share),
                            float(a.greenF() * (1 - share) + b.greenF() * share),
                            float(a.blueF() * (1 - share) + b.blueF() * share))
        .name();
}

} // namespace

AccentShades accentShades(const QString& colour) {
    const QColor base(colour);
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    // Filled by position, so this order must match the fields of AccentShades.
    return AccentShades{base.name(),
                        mixed(base, black, 0.13),
                        mixed(base, black, 0.25),
                        mixed(base, black, 0.35),
                        mixed(base, white, 0.4),
                        mixed(base, white, 0.84)};
}

// The hover, pressed and checked rules weigh the same, so the later one wins: a checked button
// keeps its checked background while hovered or pressed.
QString topBarStyle(const AccentShades& s) {
    // White text on the accent; hovered and checked buttons darken it rather than turning light,
    // so the text stays readable.
    return QStringLiteral("QToolBar{background:%1;spacing:8px;padding:4px 10px;} "
                          "QLabel{color:white;} QToolButton{color:white;} "
                          "QToolButton{border:1px solid transparent;border-radius:5px;padding:3px 6px;} "
                          "QToolButton:hover{background:%2;border-color:%5;} "
                          "QToolButton:pressed{background:%3;} "
                          "QToolButton:checked{background:%4;border-color:%6;}")
        .arg(s.base, s.hover, s.pressed, s.checked, s.outline, s.tint);
}

QString paletteToolStyle(const AccentShades& s) {
    return QStringLiteral("QToolButton{padding:6px 10px;} QToolButton:checked{background:%1;"
                          "border:1px solid %2;border-radius:6px;color:%3;}")
        .arg(s.tint, s.base, s.pressed);
}

QString primaryButtonStyle(const AccentShades& s) {
    return QStringLiteral("background:%1;color:white;padding:8px;font-weight:600;border-radius:6px;")
        .arg(s.base);
}

void applyAccent(QWidget* window, const QString& colour) {
    const AccentShades shades = accentShades(colour);
    if (auto* bar = window->findChild<QToolBar*>(QStringLiteral("topBar")))
        bar->setStyleSheet(topBarStyle(shades));
    for (QWidget* primary : window->findChildren<QWidget*>(QStringLiteral("primaryButton")))
        primary->setStyleSheet(primaryButtonStyle(shades));
    const QString tool = paletteToolStyle(shades);
    QWidget* palette = nullptr;
    for (QToolButton* b : window->findChildren<QToolButton*>(QStringLiteral("toolButton"))) {
        b->setStyleSheet(tool);
        // Ends as the last button's parent, so the relayout below relies on the tool buttons
        // sharing one parent.
        palette = b->parentWidget();
    }
    // A new style sheet changes the buttons' size hints; the palette's rows follow them.
    if (palette && palette->layout()) {
        palette->layout()->invalidate();
        palette->updateGeometry();
    }
}
