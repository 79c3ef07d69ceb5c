#pragma once

#include <QString>

class QWidget;

// The board's own teal, which the window wears until the user picks an accent colour.
extern const QString kBoardTeal;

// The shades of one accent colour that the window's coloured controls use.
struct AccentShades {
    QString base;    // the bar's background and the primary buttons
    QString hover;   // a hovered button on the bar
    QString pressed; // a pressed button on the bar
    QString checked; // a checked button on the bar, and the selected tool's text
    QString outline; // the border of a hovered button on the bar
    QString tint;    // the selected tool's background
};

// The shades of `colour` ("#rrggbb"); darker ones keep white text readable on the bar.
AccentShades accentShades(const QString& colour);

QString topBarStyle(const AccentShades& shades);
QString paletteToolStyle(const AccentShades& shades);
QString primaryButtonStyle(const AccentShades& shades);

// Recolours the window's top bar, its tools and its primary buttons (found by their object names:
// "topBar", "toolButton", "primaryButton") in `colour`, and lays the tool palette out again for the
// labels' new sizes.
void applyAccent(QWidget* window, const QString& colour);
