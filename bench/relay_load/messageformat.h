#pragma once

#include <QJsonObject>
#include <QString>

// A stroke element of a typical hand-drawn length, as the load's batches and prefilled boards hold.
QJsonObject strokeElement(const QString& id, qint64 seq);

// What a load message carries for the measurement: who sent it and when (microseconds on the
// benchmark's monotonic clock). The load model and the statistics only see probes; how a probe
// travels inside a server's messages is the format's business.
struct Probe {
    int sender = 0;
    qint64 sentUs = 0;
};

enum class ProbeKind { Cursor, Ops, Ack };

struct ReadProbe {
    bool ok = false;
    ProbeKind kind = ProbeKind::Cursor;
    Probe probe;
    // For an acknowledgement: the sequence number of the batch it acknowledges.
    qint64 seq = 0;
};

// The wire messages of one server family.
class MessageFormat {
public:
    virtual ~MessageFormat() = default;
    // A pointer position message.
    virtual QString cursor(const Probe& probe) const = 0;
    // A batch of element changes: the sender's `seq`-th change to its own element, and
    // `newElements` elements created, asking for an acknowledgement of it under `seq`.
    virtual QString ops(const Probe& probe, qint64 seq, int newElements) const = 0;
    // Recognises a relayed cursor or ops message, or an acknowledgement of the reader's own
    // batch; anything else (presence, …) is not a probe.
    virtual ReadProbe read(const QString& text) const = 0;
};

// Quillory's live messages: {"type":"cursor","x","y"} and {"type":"ops","ops":[…],"seq":n} with
// upserts of freehand strokes, and {"type":"ack","seq":n}. The probe rides in the
// coordinates, which every relay keeps. Builds without acknowledgements ignore "seq".
class QuilloryFormat : public MessageFormat {
public:
    QString cursor(const Probe& probe) const override;
    QString ops(const Probe& probe, qint64 seq, int newElements) const override;
    ReadProbe read(const QString& text) const override;
};
