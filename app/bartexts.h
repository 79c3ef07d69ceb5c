#pragma once

#include <QJsonObject>
#include <QString>

// Texts the window shows for boards and selected elements, kept apart from the widgets so that
// their rules can be checked alone.

// The board list's second line: "\n1 item", "\n0 items", "\n2 items".
QString countLine(int count);
// A board list row: the title followed by its count line.
QString boardRowText(const QString& title, int count);

// Selection bar texts for one selected element.
QString alignButtonText(const QJsonObject& el);
QString rotationText(const QJsonObject& el);
QString opacityText(const QJsonObject& el);
QString strokeWidthText(const QJsonObject& el);
QString tableSizeText(const QJsonObject& el);
