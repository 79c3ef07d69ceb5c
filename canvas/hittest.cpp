#include "canvas/boardcanvas.h"
#include "canvas/hitgeometry.h"

#include "model/element.h"

#include <algorithm>

namespace {

QString typeOf(const QJsonObject& el) {
    return strOr(el, QStringLiteral("type"));
}

} // namespace

int BoardCanvas::hitTest(const QPointF& p) const {
    // The index names the elements whose hit area holds the point; each is tested exactly, from
    // the top of the paint order down, on the bounds the index keeps (elBounds of the element):
    // only strokes and frames read their record. A frame holds its content: inside it, what it
    // holds is found whether it was drawn before or after the frame, and the frame itself only by
    // its label, its border or empty space.
    const SceneIndex& scene = sceneIndex();
    const QList<int> near = scene.hitCandidates(p);
    const double grip = std::max(kBoxHitMargin, kFrameGripPixels / zoom);
    int frameInside = -1;
    for (auto it = near.crbegin(); it != near.crend(); ++it) {
        const int i = *it;
        const SceneIndex::Entry& e = scene.at(i);
        switch (e.kind) {
        case SceneIndex::Kind::Connector:
            break;
        case SceneIndex::Kind::Frame: {
            const bool inBox = boxHit(e.bounds, p);
            const QRectF label = frameLabelArea(elementList.at(i).toObject(), font());
            if (frameChromeHit(e.bounds, label, p, grip) && (inBox || label.contains(p)))
                return i;
            if (frameInside < 0 && inBox)
                frameInside = i;
            break;
        }
        case SceneIndex::Kind::Stroke:
            // A stroke is hit near one of its vertices only, not along its segments.
            if (strokePointsHit(elementList.at(i).toObject().value(QLatin1String("points")).toArray(), p))
                return i;
            break;
        case SceneIndex::Kind::Other:
            if (boxHit(e.bounds, p))
                return i;
            break;
        }
    }
    return frameInside;
}

QString BoardCanvas::handleHit(const QPointF& p) const {
    const QString id = singleResizableId();
    if (id.isEmpty())
        return QString();
    // The handles of a turned shape turn with it: the point is turned back instead.
    const QJsonObject el = byId(id);
    const QRectF box = elBounds(el).normalized();
    return handleAt(box, rotatedAbout(p, box.center(), -numOr(el, "rot", 0)), kHandlePixels / zoom);
}

int BoardCanvas::hitConnector(const QPointF& p) const {
    for (int i = int(elementList.size()) - 1; i >= 0; --i) {
        const QJsonObject el = elementList.at(i).toObject();
        if (typeOf(el) != QLatin1String("connector"))
            continue;
        QList<QPointF> poly;
        if (!connectorPoly(el, poly))
            continue;
        for (int k = 0; k + 1 < poly.size(); ++k) {
            if (pointSegmentDistance(p, poly.at(k), poly.at(k + 1)) < kConnectorHitDistance)
                return i;
        }
    }
    return -1;
}

bool BoardCanvas::isResizable(const QJsonObject& el) {
    static const QStringList kResizable = {QStringLiteral("sticky"), QStringLiteral("shape"),
                                           QStringLiteral("frame"), QStringLiteral("image"),
                                           QStringLiteral("table")};
    return kResizable.contains(typeOf(el)) && !isLocked(el);
}

namespace {

// The id of the only selected element when `accept` holds for it, else empty.
template <typename Pred> QString singleSelected(const BoardCanvas& canvas, Pred accept) {
    if (canvas.selectedIds.size() != 1)
        return QString();
    const QString id = canvas.selectedIds.first();
    const int i = canvas.idxOf(id);
    if (i < 0 || !accept(canvas.elementList.at(i).toObject()))
        return QString();
    return id;
}

} // namespace

QString BoardCanvas::singleResizableId() const {
    return singleSelected(*this, [](const QJsonObject& el) { return isResizable(el); });
}

QString BoardCanvas::singleSelectedTextId() const {
    return singleSelected(*this, [](const QJsonObject& el) { return typeOf(el) == QLatin1String("text"); });
}

QString BoardCanvas::singleSelectedShapeId() const {
    return singleSelected(*this, [](const QJsonObject& el) { return typeOf(el) == QLatin1String("shape"); });
}

QString BoardCanvas::singleSelectedTableId() const {
    return singleSelected(*this, [](const QJsonObject& el) { return typeOf(el) == QLatin1String("table"); });
}
