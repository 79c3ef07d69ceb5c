/*
 * Builds the load's cursor and ops messages as JSON text and gets the sender and send time back
 * out of relayed copies. What cursor() and ops() put in, read() must look for in the same place:
 * the two coordinates of a cursor, or extra keys in the first entry of an ops batch. An
 * acknowledgement yields only its sequence number.
 */
#include "bench/relay_load/messageformat.h"

#include "sync/livemessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A stroke of a typical hand-drawn length, so an ops batch has a realistic size.
QJsonArray strokePoints(qint64 seq) {
    // 24 points, x running from 100 to 169 and y cycling through 200 to 216; `seq` shifts the
    // cycle, so successive changes of one element differ.
    QJsonArray pts;
    for (int i = 0; i < 24; ++i)
        pts.append(QJsonArray{double(100 + i * 3), double(200 + (seq + i) % 17)});
    return pts;
}
} // namespace

QJsonObject strokeElement(const QString& id, qint64 seq) {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("type"), QStringLiteral("stroke")},
            {QStringLiteral("color"), QStringLiteral("#2563eb")},
            {QStringLiteral("width"), 2},
            {QStringLiteral("points"), strokePoints(seq)}};
}

QString QuilloryFormat::cursor(const Probe& probe) const {
    // The probe rides in the coordinates.
    return compactText(pointerMessage(LiveType::cursor, double(probe.sentUs), probe.sender));
}

QString QuilloryFormat::ops(const Probe& probe, qint64 seq, int newElements) const {
    const QString author = QStringLiteral("c%1").arg(probe.sender);
    // The probe rides in the first entry, the sender's own element.
    const QString own = QStringLiteral("bench%1").arg(probe.sender);
    QJsonObject probed = strokeElement(own, seq);
    probed.insert(QStringLiteral("probeSender"), probe.sender);
    probed.insert(QStringLiteral("probeUs"), double(probe.sentUs));
    // The probed entry must come first, since read() looks at entry 0 only. Sender 3 with seq 7
    // and two new elements writes bench3, bench3-7-0 and bench3-7-1: the first id is the same in
    // each batch, the others are fresh.
    QByteArray joined = QJsonDocument(upsertOp(own, probed, seq, author)).toJson(QJsonDocument::Compact);
    for (int k = 0; k < newElements; ++k) {
        const QString id = QStringLiteral("bench%1-%2-%3").arg(probe.sender).arg(seq).arg(k);
        joined +=
            ',' +
            QJsonDocument(upsertOp(id, strokeElement(id, seq), seq, author)).toJson(QJsonDocument::Compact);
    }
    return QString::fromUtf8(opsMessageUtf8(seq, joined));
}

ReadProbe QuilloryFormat::read(const QString& text) const {
    const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = msg.value(LiveKey::type).toString();
    ReadProbe r;
    if (type == LiveType::cursor) {
        r.ok = true;
        r.kind = ProbeKind::Cursor;
        r.probe.sentUs = qint64(msg.value(LiveKey::x).toDouble());
        r.probe.sender = msg.value(LiveKey::y).toInt();
    } else if (type == LiveType::ops) {
        const QJsonObject el =
            msg.value(LiveKey::ops).toArray().at(0).toObject().value(LiveKey::element).toObject();
        // An ops message without entries or without the probe key leaves `ok` false while `kind`
        // still says Ops, so `ok` has to be tested first.
        r.ok = el.contains(QStringLiteral("probeUs"));
        r.kind = ProbeKind::Ops;
        r.probe.sentUs = qint64(el.value(QStringLiteral("probeUs")).toDouble());
        r.probe.sender = el.value(QStringLiteral("probeSender")).toInt();
    } else if (type == LiveType::ack) {
        r.ok = true;
        r.kind = ProbeKind::Ack;
        r.seq = qint64(msg.value(LiveKey::seq).toDouble());
    }
    return r;
}
