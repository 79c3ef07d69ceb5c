#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <array>

// WebSocket framing (RFC 6455) without any socket: the bytes the client and the service write, and
// the reading of what arrives into whole messages. Everything here is pure so it can be tested and
// fuzzed alone.

constexpr quint8 kWsOpContinuation = 0;
constexpr quint8 kWsOpText = 1;
constexpr quint8 kWsOpBinary = 2;
constexpr quint8 kWsOpClose = 8;
constexpr quint8 kWsOpPing = 9;
constexpr quint8 kWsOpPong = 10;

// Payload lengths are handled as 32-bit signed sizes: no frame may announce more than this.
constexpr qint64 kWsMaxFramePayload = 0x7fffffff;
// Close status sent when a frame or a message is larger than the reader accepts.
constexpr quint16 kWsCloseTooBig = 1009;
// Close statuses for a peer that breaks the framing rules, and for text that is not UTF-8.
constexpr quint16 kWsCloseProtocolError = 1002;
constexpr quint16 kWsCloseInvalidData = 1007;

// One frame with FIN set and the mask bit set: header, the 4-byte masking key, the payload XORed
// with the key. The shortest length form is used (7 bits, 16 bits, 64 bits).
QByteArray encodeWsFrame(quint8 opcode, QByteArrayView payload, const std::array<quint8, 4>& mask);

// One frame with FIN set and no mask, as a server writes it.
QByteArray encodeWsFrame(quint8 opcode, QByteArrayView payload);

// The payload of a close frame carrying `status`, big-endian, then `reason` (UTF-8, cut to what
// fits a control frame).
QByteArray wsClosePayload(quint16 status, QByteArrayView reason = QByteArrayView());

// Whether a peer may send `status` in a close frame: the registered codes an endpoint may use, and
// the ranges for libraries and applications (3000-4999).
bool isValidWsCloseStatus(quint16 status);

struct WsFrame {
    bool fin = false;
    quint8 opcode = 0;
    QByteArray payload; // unmasked
};

enum class WsDecodeStatus {
    NeedMore, // the frame at the front is not complete yet
    Frame,    // `frame` holds it and it takes `size` bytes
    TooBig,   // the frame announces more than the allowed payload
};

struct WsDecoded {
    WsDecodeStatus status = WsDecodeStatus::NeedMore;
    WsFrame frame;
    qsizetype size = 0;
};

// Decodes the frame at the front of `bytes`. The reserved bits are ignored; a masked frame is
// unmasked. A frame whose length announces more than `maxPayload` bytes is TooBig as soon as its
// length field is readable, before any of its payload has to be buffered.
WsDecoded decodeWsFrame(QByteArrayView bytes, qint64 maxPayload);

// Which end of the connection reads: a client reads what a server sends, and the reverse.
enum class WsRole { Client, Server };

// Reads a connection's incoming byte stream: decodes frames, reassembles fragmented data messages
// (control frames between the fragments leave the message alone) and reports what the connection
// has to act on. Binary messages are reassembled and dropped; pongs are skipped.
//
// A client reads leniently: reserved bits are ignored, unknown opcodes and stray continuations are
// skipped. A server holds its peer to the rules, since anything may connect to it: a frame
// without a mask, with a reserved bit set or an unknown opcode, a fragmented or oversized control
// frame, a continuation without a message or a new message inside a fragmented one, and a close
// frame with a malformed status are Invalid with 1002; text or a close reason that is not UTF-8 is
// Invalid with 1007. The frame's header is judged as soon as it arrives, before its payload.
//
// After Close, TooBig or Invalid it reports nothing more; the bytes after that stay unread.
class WsReader {
public:
    enum class Kind {
        None,    // nothing complete in the bytes appended so far
        Text,    // a whole text message; `payload` is its UTF-8 text
        Ping,    // `payload` is what the pong must carry
        Close,   // the peer closes the connection; `payload` is the close frame's payload
        TooBig,  // a frame above kWsMaxFramePayload, or a message above the reader's cap
        Invalid, // the peer broke the protocol (server role); `status` is the close status to send
    };
    struct Event {
        Kind kind = Kind::None;
        QByteArray payload;
        quint16 status = 0;
    };

    // `maxMessageBytes` caps one data message, summed over its fragments.
    explicit WsReader(qint64 maxMessageBytes, WsRole role = WsRole::Client);

    void append(QByteArrayView bytes);
    // The next thing the connection has to act on, consuming the frames that led to it.
    Event next();
    // Forgets every buffered byte, the message being reassembled and a reported end.
    void clear();

    qint64 maxMessageBytes() const { return cap; }
    void setMaxMessageBytes(qint64 bytes) { cap = bytes; }
    // Bytes received and not yet consumed.
    qsizetype buffered() const { return buffer.size() - pos; }

private:
    // A server's verdict on the header of the frame at `pos`: 0 when it may be read on.
    quint16 headerFault() const;
    Event invalid(quint16 status);

    QByteArray buffer;
    qsizetype pos = 0; // start of the unconsumed bytes in `buffer`
    QByteArray message;
    quint8 messageOpcode = 0; // 0 while no data message is being reassembled
    qint64 cap;
    WsRole role;
    bool ended = false;
};
