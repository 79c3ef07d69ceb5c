#pragma once

#include "canvas/movelayer.h"
#include "canvas/sceneindex.h"
#include "canvas/tilecache.h"

#include <QBitArray>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>

class QAbstractScrollArea;
class QImage;
class QPainter;
class QPaintEvent;
class QTimer;
class QWheelEvent;
class QFocusEvent;
class QKeyEvent;
class QEvent;
class QTextEdit;
class InPlaceEditor;

// Another participant's pointer, in world coordinates.
struct PeerCursor {
    QPointF pos;
    QString caption;
};

// A laser point of one participant; `ms` is the wall-clock time of its last update.
struct LaserDot {
    QPointF pos;
    qint64 ms = 0;
    QString peer;
};

// The widget that shows and edits one board. Its state is public: the main window and the
// board features read and write it directly.
class BoardCanvas : public QWidget {
    Q_OBJECT

public:
    explicit BoardCanvas(QWidget* parent = nullptr);

    QJsonArray elementList;
    QString currentTool = QStringLiteral("pen");
    QString currentColor = QStringLiteral("#111827");
    bool pressed = false;
    QPointF dragStart;
    QPointF dragCur;
    QString shapeKind;
    bool drawingFrame = false;
    bool drawingTable = false;
    QString connectFrom;
    QList<QPointF> penPoints;
    QPointF lastMovePt;
    double zoom = 1.0;
    QList<PeerCursor> remoteCursors;
    bool darkCanvas = false;
    bool snapToGrid = false;
    QString userName = QStringLiteral("You");
    QAbstractScrollArea* scrollArea = nullptr;
    QList<QString> selectedIds;
    QString dragMode;
    QRectF marquee;
    bool marqueeActive = false;
    QHash<QString, LaserDot> laserDots;
    QTimer* laserTimer = nullptr;
    QString currentStamp = QStringLiteral("\U0001F44D");
    QJsonArray clipboard;
    bool resizing = false;
    QString resizeHandle;
    QString resizeId;
    QPointF resizeStart;
    QRectF resizeOrig;
    // The world point at the widget's top-left corner: (0, 0) until content lies above or left of
    // the world origin, then far enough up and left to show it with the canvas margin.
    QPointF origin;
    // Shown in place of the board while no board is open; the tools do nothing meanwhile.
    QString placeholder;

    // Tells the canvas that `elementList` was replaced or changed by code other than the canvas's
    // own editing (a board opened, an undo, a peer's edit): its index of the board and its rendered
    // content are rebuilt from the list. The canvas's own edits keep both current as they go.
    void elementsChanged();
    // The same for a list replaced by something that is not a local edit (a board opened, a peer's
    // operations, an undo step the window applies itself): it is not reported in the edit trace.
    void elementsSynced();
    // The elements at these indices were replaced in place, by something that is not a local edit:
    // only the index entries and the tiles they touch are renewed.
    void elementsSyncedAt(const QList<int>& indices);
    // The list changed by something that is not a local edit: the elements named in `changedIds`
    // were replaced or added (at the end), others may be gone or in another order; the rest are as
    // they were. Only the index entries and tiles of what changed are renewed; a change of another
    // shape rebuilds the index, as elementsSynced() does.
    void elementsSyncedWith(const QSet<QString>& changedIds);

    // What the canvas's own edits touched since the last takeEditTrace(), so that the window
    // records, sends and saves only those elements.
    struct EditTrace {
        QSet<QString> ids;       // elements changed, added or removed
        QStringList toFront;     // ids brought to the front, in their new order
        QStringList toBack;      // ids sent to the back, in their new order
        bool everything = false; // the list changed in a way not traced: compare all of it
    };
    EditTrace takeEditTrace();
    // How many board tiles have been rendered so far: the board is drawn again only where it changed.
    quint64 tilesRendered() const { return tileRenders; }

    // View.
    QPointF toWorld(const QPointF& widgetPos) const;
    QPoint viewScroll() const;
    QRectF visibleWorldRect() const;
    QRectF minimapRect() const;
    QRectF contentBounds() const;
    void ensureCanvasSize();
    void applyZoom();
    void setView(double z, const QPoint& scroll);
    // Zooms to `z` keeping the world point under `widgetPos` where it is on screen; zoomed out past
    // the content, the view moves to show it.
    void zoomAbout(double z, const QPointF& widgetPos);
    // The same about the centre of the view, for zooming from the keyboard.
    void zoomAtCentre(double z);
    void fitWorldRect(const QRectF& r);
    void addElements(const QJsonArray& list);
    void setTool(const QString& t);
    double snapV(double v) const;
    void renderContent(QPainter& painter) const;

    // Element lookups.
    int idxOf(const QString& id) const;
    QJsonObject byId(const QString& id) const;
    QJsonObject elementById(const QString& id) const;
    void updateElementById(const QString& id, const QJsonObject& el);
    static bool isLocked(const QJsonObject& el);
    static QString groupIdOf(const QJsonObject& el);

    // Connector route vertices; false (and `out` untouched) when an end is missing.
    bool connectorPoly(const QJsonObject& conn, QList<QPointF>& out) const;

    // Hit testing, in world coordinates.
    int hitTest(const QPointF& p) const;
    QString handleHit(const QPointF& p) const;
    int hitConnector(const QPointF& p) const;
    static bool isResizable(const QJsonObject& el);
    QString singleResizableId() const;
    QString singleSelectedTextId() const;
    QString singleSelectedShapeId() const;
    QString singleSelectedTableId() const;

    // Peer overlays.
    void setLaser(const QString& peer, double x, double y);
    void expireLasers();

signals:
    void changed();
    void cursorMoved(const QPointF& world);
    void laserMoved(const QPointF& world);
    void selectionChanged(int count);
    void commentActivated(const QString& id);
    void connectorActivated(const QString& id);
    // The zoom factor changed (reported once the canvas has resized for it).
    void zoomChanged(double zoom);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // The index and caches follow the list: in-place replacements, appends at the end, and
    // rebuilt lists given as the old index of every new element (see SceneIndex::remap).
    void syncIndex() const;
    void noteReplaced(int index);
    void noteAppended();
    void noteRemapped(const QList<int>& oldIndexOf, const QList<int>& movedNew);
    void contentChanged(const QList<QRectF>& dirtyWorld);
    // Removes the elements at these ascending indices.
    void removeIndices(const QList<int>& doomed);
    void reorderSelection(bool toFront);
    const SceneIndex& sceneIndex() const;
    // The first index of an element with this id, from the index, or -1.
    int indexOfId(const QString& id) const;
    void paintTiles(QPainter& p, const QRect& exposed);

    void paintPreview(QPainter& p) const;
    void paintSelection(QPainter& p, const QRectF& exposedWorld) const;
    void paintPeers(QPainter& p) const;
    void paintMinimap(QPainter& p) const;
    QImage renderMinimapLayer(const QSizeF& size) const;
    void paintPlaceholder(QPainter& p) const;
    double reportedZoom = 1.0;

    mutable SceneIndex indexedScene;
    mutable bool indexStale = true;
    mutable TileCache tiles;
    quint64 tileRenders = 0;
    mutable QImage minimapLayer;
    mutable bool minimapStale = true;
    // When the minimap's layer was last drawn; a drag redraws it at most every so often.
    mutable QElapsedTimer minimapDrawn;
    mutable bool minimapRefreshWanted = false;
    bool minimapRefreshQueued = false;
    // The selection by index (the first index of each selected id), for the selection as it was
    // and the index's id map as it was when it was made.
    const QBitArray& selectionMask() const;
    mutable QBitArray selectionMaskBits;
    mutable QList<QString> selectionMaskIds;
    mutable quint64 selectionMaskGeneration = ~quint64(0);
    mutable EditTrace editTrace;

    // Editing: gestures, tools, commands and keys.
public:
    // The box open over an element whose text is edited on the board, or null.
    QTextEdit* inPlaceEditor() const;
    // Ends the edit in place, if one is open, writing its text.
    void commitInPlaceEdit();

    // Selection and moving.
    void selectInMarquee(const QRectF& rect);
    void shiftSelection(double dx, double dy);
    void shiftElAt(int index, double dx, double dy);
    QList<int> elementsInFrame(const QJsonObject& frame) const;
    void expandGroups();

    // Arrangement.
    void groupSelection();
    void ungroupSelection();
    void toggleLockSelection();
    void alignSelection(const QString& mode);
    void distributeSelection(bool horizontal);
    void bringSelectionToFront();
    void sendSelectionToBack();
    void selectAll();
    void deleteSelection();
    void removeElementById(const QString& id);
    void pruneConnectors();

    // Clipboard, kept inside the canvas.
    void copySelection();
    void pasteSelection();

    // Pictures from outside the client: each is capped and placed as an image element centred on
    // `centre` (several fan out from it), as one change.
    void placePictures(const QList<QImage>& images, const QPointF& centre);
    // Places the system clipboard's picture at the centre of the view; false when it holds none.
    bool pastePicture();

    // Style, table and vote commands.
    void toggleTextFlag(const QString& flag);
    void cycleTextAlign();
    void rotateShape(double degrees);
    void cycleShapeOpacity();
    void toggleShapeDash();
    void cycleShapeStroke();
    void tableResize(int dRows, int dCols);
    // Gives every selected element that has a colour this pen colour, as one change.
    void recolourSelection(const QString& colour);
    void castVote(const QString& id);
    void clearVotes();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    void jumpFromMinimap(const QPointF& widgetPos);
    void beginResize(const QString& handle, const QPointF& p);
    void pressSelect(const QPointF& p);
    void resizeStep(const QPointF& p);
    void updateStrokeTail();
    void releaseSelect();
    void snapSelection();
    // The first index of every selected id that names an element, from one pass over the list.
    QHash<QString, int> selectionIndices() const;
    // Applies `edit` to a copy of every selected element on the board and puts it back in place.
    void editSelected(const std::function<void(QJsonObject&)>& edit);
    void editElementAt(int index, const QPointF& p);
    // The edit in place: which element and which of its keys (a cell for "cells") it writes.
    void openInPlaceEditor(const QJsonObject& el, const QString& key, const QPointF& p);
    void finishInPlaceEdit(bool commit);
    InPlaceEditor* inPlace = nullptr;
    QString inPlaceId;
    QString inPlaceKey;
    int inPlaceRow = 0;
    int inPlaceCol = 0;
    // The element was placed by a tool for this edit: cancelled, or a text left empty, it goes.
    bool inPlacePlaced = false;
    // Escape: drops the gesture in progress, putting back what a move or resize changed.
    void cancelGesture();
    // Arrow keys move the selection; a burst of them (until the key is let go) is one change.
    void nudgeSelection(double dx, double dy);
    void commitNudge();
    // The pointer's shape for the tool and for what lies under `widgetPos`.
    void updateCursor(const QPointF& widgetPos);
    // The element list when the current gesture or nudge burst began, to tell whether it changed.
    QJsonArray gestureStartList;
    QJsonArray nudgeStartList;
    bool nudgePending = false;
    void commitElement(const QJsonObject& el);

    // Tools: presses, moves and releases.
    void beginStroke(const QPointF& p);
    void beginRubberBand(const QPointF& p);
    void beginConnector(const QPointF& p);
    void placeSticky(const QPointF& p);
    void placeText(const QPointF& p);
    // Adds a sticky note or text and opens its text for editing in place.
    void placeForText(const QJsonObject& el, const QPointF& p);
    void placeComment(const QPointF& p);
    void placeStamp(const QPointF& p);
    void eraseAt(const QPointF& p);
    void finishStroke();
    void finishShape();
    void finishFrame();
    void finishTable();
    void finishConnector();

    // Rendering the board in tiles, and a move drag drawn from a layer of the moving elements
    // (movelayer.cpp): the list keeps them in place until the release.
private:
    enum class Layer { Board, Moving };
    // Renders the tiles of `range` missing from `cache`, in as few blocks as cover them.
    void fillTiles(TileCache& cache, const QRect& range, Layer layer);
    QImage renderBlock(const QRect& range, Layer layer) const;
    void drawTiles(QPainter& p, TileCache& cache, const QRect& range, const QPointF& shift, Layer layer);
    void paintElementsIn(QPainter& p, const QRectF& world, Layer layer) const;
    // A step of the select tool's move drag.
    void moveStep(double dx, double dy);
    // False when the drag cannot be drawn from a layer exactly as moving step by step draws it.
    bool beginMoveLayer();
    // A moving frame would pick up a resting element at this step.
    bool moveLayerPicksUp() const;
    // A resting element drawn above a layered one in the list order meets it.
    bool moveLayerMisorders() const;
    // Writes the move so far into the list; the rest of the drag, if any, moves step by step.
    void settleMoveLayer();
    void settleMoveLayerOnNewList();
    void moveElementAt(int index, const QList<QPointF>& steps);
    // Ends the layer without writing the move.
    void dropMoveLayer();
    // How far the element at `index` is shown from where the list holds it.
    QPointF shownOffset(int index) const;
    QRectF shownContentBounds() const;
    MoveLayer moveLayer;

    // A released drag of many elements is written over several event-loop turns (movelayer.cpp).
public:
    // Writes at once whatever a released drag has still to write, and reports the edit: anything
    // about to read or change the board calls it first. Does nothing when no writes are pending.
    void finishMove();
    bool movePending() const { return moveLayer.writing; }

protected:
    // While writes are pending, input anywhere in the application finishes them first.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // At the release: true when the drag goes on being written after it.
    bool writeMoveLater();
    // Makes the next moved elements until `budgetNs` has passed (or all, for a negative budget);
    // true once every member is made.
    bool writeMoveSlice(qint64 budgetNs);
    void commitMoveWriting();
    void stopMoveWriting();
    // Puts an element a move left back on the grid, as snapping does after every move.
    void snapAfterMove(QJsonObject& el) const;
    QTimer* moveWriter = nullptr;
};
