#pragma once

#include <QFont>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>

// The area a frame's name label covers above its top edge; empty for a frame without a name.
QRectF frameLabelArea(const QJsonObject& frame, const QFont& base);

// Where every element of a board lies, kept beside the canvas's element list so that painting, hit
// testing, selection and frames visit the elements near a point or rectangle instead of the whole
// board. Entries are kept in list order; a uniform grid of world cells lists, per cell, the indices
// of the elements that reach into it. The index reads an element's JSON only when that element
// changes; queries answer from the stored rectangles.
class SceneIndex {
public:
    enum class Kind : quint8 { Stroke, Connector, Frame, Other };

    struct Entry {
        Kind kind = Kind::Other;
        bool locked = false;
        QString id;
        QString groupId;
        // elBounds as the model returns it (tables keep a negative size).
        QRectF bounds;
        // The area hitTest searches for this element; empty for connectors.
        QRectF hitArea;
        // Everything drawElement may cover. For a connector it follows its ends and is kept current
        // by the index.
        QRectF paintArea;
        bool hittable = false;
        bool paints = false;
        // Connector ends, route and label size; badge width of a connector with votes.
        QString from, to;
        bool elbow = false;
        QSizeF labelSize;
        double badgeWidth = 0;
        // Cells this entry is listed in, as a rectangle of cell coordinates.
        int cx0 = 0, cy0 = 0, cx1 = -1, cy1 = -1;
        bool wide = false;
    };

    // Cell size in world units.
    static constexpr double kCell = 256;

    // Describes one element for the index; `base` is the font drawElement starts from.
    static Entry describe(const QJsonObject& el, const QFont& base);

    void rebuild(const QJsonArray& elements, const QFont& base);
    // The font the index was built with, as QFont::toString gives it.
    QString fontKey() const { return baseFontKey; }
    int size() const { return int(entries.size()); }
    const Entry& at(int i) const { return entries.at(i); }

    // The element at `i` was replaced; returns the world areas painted differently because of it
    // (its old and new look, and the connectors that follow it).
    QList<QRectF> replace(int i, const QJsonObject& el, const QFont& base);
    // The elements at `indices` were moved: `fresh[k]` describes the element now at `indices[k]`,
    // with the id, kind and connector ends it had. One pass for any number of them; returns the
    // areas painted differently.
    QList<QRectF> replaceMoved(const QList<int>& indices, const QList<Entry>& fresh);
    // Elements appended at the end of the list.
    QList<QRectF> append(const QJsonObject& el, const QFont& base);
    // The list rebuilt from the old one: `oldIndexOf[k]` is the old index of the new element k;
    // elements not named are gone, and `movedNew` lists the new indices of elements whose place
    // in the paint order changed. Returns the areas painted differently.
    QList<QRectF> remap(const QList<int>& oldIndexOf, const QList<int>& movedNew);

    // Ascending indices of the elements whose paint area meets `world`.
    QList<int> paintedIn(const QRectF& world) const;
    // Ascending indices of the elements whose hit area contains `p`.
    QList<int> hitCandidates(const QPointF& p) const;
    // Ascending indices of the elements whose normalised bounds meet `world` (edges included).
    QList<int> boundsMeeting(const QRectF& world) const;

    // First and last index holding an id; -1 when none does.
    int firstIndexOf(const QString& id) const { return firstIndex.value(id, -1); }
    int lastIndexOf(const QString& id) const { return lastIndex.value(id, -1); }
    // Changes whenever an id may have come to stand at another index.
    quint64 idMapGeneration() const { return mapGeneration; }
    // Indices of the connectors naming `id` as an end.
    QList<int> connectorsOf(const QString& id) const { return endsOf.value(id); }

    // `selection` followed by every element sharing a group with a selected one, as
    // editrules::withGroupMates answers it.
    QStringList withGroupMates(const QStringList& selection) const;

    // The rectangle holding every element but connectors, as contentBoundsOf computes it.
    QRectF contentBounds() const;

private:
    enum class Area { Paint, Hit, Bounds };
    QList<int> query(const QRectF& world, Area area, const QPointF* point) const;
    QList<QRectF> refreshConnectorsOf(const QString& id);
    QRectF reachOf(const Entry& e) const;
    void connectorPaintArea(Entry& e) const;
    void place(int i);
    void unplace(int i);
    // Records entry `i` in the id maps and, for a connector, under both of its ends.
    void mapEntry(int i);
    void rebuildMaps();
    void rebuildGrid();
    static quint64 cellKey(int cx, int cy);

    QList<Entry> entries;
    QString baseFontKey;
    QHash<quint64, QList<int>> cells;
    QList<int> wideEntries;
    // The wide entries a point can hit: connectors between far-apart ends are wide and never hit.
    QList<int> wideHittable;
    QHash<QString, int> firstIndex;
    QHash<QString, int> lastIndex;
    QHash<QString, QList<int>> endsOf;
    quint64 mapGeneration = 0;
    mutable std::optional<QRectF> contentCache;
    mutable QList<quint32> seenStamp;
    mutable quint32 stamp = 0;
};
