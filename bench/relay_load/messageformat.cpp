#include "bench/relay_load/messageformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A stroke of a typical hand-drawn length, so an ops batch has a realistic size.
QJsonArray strokePoints(qint64 seq) {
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
    return compact({{QStringLiteral("type"), QStringLiteral("cursor")},
                    {QStringLiteral("x"), double(probe.sentUs)},
                    {QStringLiteral("y"), probe.sender}});
}

QString QuilloryFormat::ops(const Probe& probe, qint64 seq, int newElements) const {
    const auto upsert = [&probe, seq](const QString& id, QJsonObject el) {
        const QJsonObject stroke = strokeElement(id, seq);
        for (auto it = stroke.begin(); it != stroke.end(); ++it)
            el.insert(it.key(), it.value());
        return QJsonObject{{QStringLiteral("o"), QStringLiteral("u")},
                           {QStringLiteral("id"), id},
                           {QStringLiteral("el"), el},
                           {QStringLiteral("v"), double(seq)},
                           {QStringLiteral("a"), QStringLiteral("c%1").arg(probe.sender)}};
    };
    // The probe rides in the first entry, the sender's own element.
    QJsonArray ops{upsert(
        QStringLiteral("bench%1").arg(probe.sender),
        {{QStringLiteral("probeSender"), probe.sender}, {QStringLiteral("probeUs"), double(probe.sentUs)}})};
    for (int k = 0; k < newElements; ++k)
        ops.append(upsert(QStringLiteral("bench%1-%2-%3").arg(probe.sender).arg(seq).arg(k), {}));
    return compact({{QStringLiteral("type"), QStringLiteral("ops")},
                    {QStringLiteral("ops"), ops},
                    {QStringLiteral("seq"), double(seq)}});
}

ReadProbe QuilloryFormat::read(const QString& text) const {
    const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = msg.value(QStringLiteral("type")).toString();
    ReadProbe r;
    if (type == QStringLiteral("cursor")) {
        r.ok = true;
        r.kind = ProbeKind::Cursor;
        r.probe.sentUs = qint64(msg.value(QStringLiteral("x")).toDouble());
        r.probe.sender = msg.value(QStringLiteral("y")).toInt();
    } else if (type == QStringLiteral("ops")) {
        const QJsonObject el = msg.value(QStringLiteral("ops"))
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value(QStringLiteral("el"))
                                   .toObject();
        r.ok = el.contains(QStringLiteral("probeUs"));
        r.kind = ProbeKind::Ops;
        r.probe.sentUs = qint64(el.value(QStringLiteral("probeUs")).toDouble());
        r.probe.sender = el.value(QStringLiteral("probeSender")).toInt();
    } else if (type == QStringLiteral("ack")) {
        r.ok = true;
        r.kind = ProbeKind::Ack;
        r.seq = qint64(msg.value(QStringLiteral("seq")).toDouble());
    }
    return r;
}
