/*
 * Builds WebSocket frames and turns a received byte stream back into messages. The encoders share
 * one header builder, and decodeWsFrame reads a single frame without keeping state. WsReader holds
 * the state between reads: append() adds received bytes, and next() is called repeatedly to take
 * events out until it has none to give. It joins fragments into one message, and in the server
 * role it also checks headers, close payloads and UTF-8. After a close or an error it stays ended
 * until clear().
 */
#include "wire/wsframe.h"

#include <algorithm>

namespace {

// The frame header up to the masking key: FIN, the opcode, the mask bit and the shortest length.
QByteArray frameHeader(quint8 opcode, qsizetype size, bool masked, qsizetype reserve) {
    QByteArray frame;
    // 14 is the longest header: 2 bytes, 8 of extended length and a 4-byte key. Reserving the
    // payload too lets the callers append without reallocating.
    frame.reserve(14 + reserve);
    frame.append(char(0x80 | (opcode & 0x0f)));
    const char maskBit = masked ? char(0x80) : char(0);
    // The shortest form that fits is used, high byte first. A size of 300 is written as 126, 0x01,
    // 0x2c; anything above 65535 takes 127 and eight bytes.
    if (size <= 125) {
        frame.append(char(maskBit | char(size)));
    } else if (size <= 0xffff) {
        frame.append(char(maskBit | 126));
        frame.append(char(size >> 8));
        frame.append(char(size & 0xff));
    } else {
        frame.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(size) >> shift) & 0xff));
    }
    return frame;
}

} // namespace

QByteArray encodeWsFrame(quint8 opcode, QByteArrayView payload, const std::array<quint8, 4>& mask) {
    const qsizetype size = payload.size();
    QByteArray frame = frameHeader(opcode, size, true, size);
    for (quint8 m : mask)
        frame.append(char(m));
    const qsizetype start = frame.size();
    frame.resize(start + size);
    char* out = frame.data() + start;
    const char* in = payload.data();
    // The key repeats every four bytes, counted from the start of the payload and not of the
    // frame.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(quint8(in[i]) ^ mask[size_t(i & 3)]);
    return frame;
}

QByteArray encodeWsFrame(quint8 opcode, QByteArrayView payload) {
    QByteArray frame = frameHeader(opcode, payload.size(), false, payload.size());
    frame.append(payload);
    return frame;
}

QByteArray wsClosePayload(quint16 status, QByteArrayView reason) {
    QByteArray payload;
    payload.append(char(status >> 8));
    payload.append(char(status & 0xff));
    // A control frame carries at most 125 bytes; the cut falls between two characters.
    qsizetype keep = std::min<qsizetype>(reason.size(), 123);
    if (keep < reason.size()) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until the
        // first byte left out starts one. If a two-byte character fills bytes 122 and 123, keep
        // goes from 123 to 122 and the whole character is dropped.
        while (keep > 0 && (quint8(reason[keep]) & 0xc0) == 0x80)
            --keep;
    }
    payload.append(reason.first(keep));
    return payload;
}

// Codes in the gaps, such as 1004 to 1006 and 1015, are refused when they arrive in a close frame.
bool isValidWsCloseStatus(quint16 status) {
    return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
           (status >= 3000 && status <= 4999);
}

// Reads the frame at the start of `bytes` and leaves them as they are; the caller advances by
// out.size. Masked and unmasked frames are both accepted here, since the rules on masking and
// opcodes belong to WsReader. maxPayload must not be negative, because it is compared as unsigned.
WsDecoded decodeWsFrame(QByteArrayView bytes, qint64 maxPayload) {
    WsDecoded out;
    const qsizetype have = bytes.size();
    if (have < 2)
        return out;
    const auto at = [&bytes](qsizetype i) { return quint8(bytes[i]); };
    const bool masked = at(1) & 0x80;
    quint64 length = at(1) & 0x7f;
    qsizetype header = 2;
    if (length == 126) {
        header = 4;
        if (have < header)
            return out;
        length = (quint64(at(2)) << 8) | at(3);
    } else if (length == 127) {
        header = 10;
        if (have < header)
            return out;
        length = 0;
        for (qsizetype i = 2; i < 10; ++i)
            length = (length << 8) | at(i);
    }
    // Decided from the header alone, so an oversized frame is refused without waiting for its
    // payload. It also comes before the length is converted to a signed size and added to the
    // header.
    if (length > quint64(std::min(maxPayload, kWsMaxFramePayload))) {
        out.status = WsDecodeStatus::TooBig;
        return out;
    }
    const qsizetype keyAt = header;
    if (masked)
        header += 4;
    const qsizetype size = header + qsizetype(length);
    if (have < size)
        return out;

    out.status = WsDecodeStatus::Frame;
    out.size = size;
    out.frame.fin = at(0) & 0x80;
    out.frame.opcode = at(0) & 0x0f;
    // A copy, so unmasking leaves the input alone and the caller may discard its buffer
    // afterwards.
    out.frame.payload = bytes.sliced(header, qsizetype(length)).toByteArray();
    if (masked) {
        char* p = out.frame.payload.data();
        for (qsizetype i = 0; i < qsizetype(length); ++i)
            p[i] = char(quint8(p[i]) ^ at(keyAt + (i & 3)));
    }
    return out;
}

WsReader::WsReader(qint64 maxMessageBytes, WsRole readerRole) : cap(maxMessageBytes), role(readerRole) {}

void WsReader::append(QByteArrayView bytes) {
    // Bytes already consumed are removed here, once per append, instead of after each frame; until
    // then pos marks where the unread part starts.
    if (pos > 0) {
        buffer.remove(0, pos);
        pos = 0;
    }
    buffer.append(bytes);
}

void WsReader::clear() {
    buffer.clear();
    pos = 0;
    message.clear();
    messageOpcode = 0;
    ended = false;
}

// Needs two unread bytes, which next() makes sure of. It returns the close status to report, or 0
// when the header is acceptable, and works before the rest of the frame has arrived.
quint16 WsReader::headerFault() const {
    const quint8 first = quint8(buffer[pos]);
    const quint8 second = quint8(buffer[pos + 1]);
    const quint8 opcode = first & 0x0f;
    // No extension was agreed on, so no reserved bit may be set.
    if ((first & 0x70) != 0 || !(second & 0x80))
        return kWsCloseProtocolError;
    switch (opcode) {
    case kWsOpContinuation:
        // messageOpcode is nonzero exactly while a fragmented message is open, so a continuation
        // needs it set and a new text or binary frame needs it clear.
        return messageOpcode == 0 ? kWsCloseProtocolError : 0;
    case kWsOpText:
    case kWsOpBinary:
        return messageOpcode != 0 ? kWsCloseProtocolError : 0;
    case kWsOpClose:
    case kWsOpPing:
    case kWsOpPong:
        // Control frames may not be fragmented, and a length field of 126 or 127 would mean more
        // than 125 bytes.
        return (first & 0x80) && (second & 0x7f) <= 125 ? 0 : kWsCloseProtocolError;
    default:
        return kWsCloseProtocolError;
    }
}

WsReader::Event WsReader::invalid(quint16 status) {
    ended = true;
    message.clear();
    messageOpcode = 0;
    return {Kind::Invalid, {}, status};
}

// Returns one event per call. Frames that complete nothing to report keep the loop going, and an
// empty event means more bytes are needed or the reader has ended.
WsReader::Event WsReader::next() {
    while (!ended && buffered() >= 2) {
        if (role == WsRole::Server) {
            if (const quint16 fault = headerFault())
                return invalid(fault);
        }
        const quint8 opcode = quint8(buffer[pos]) & 0x0f;
        // A continuation adds to what is already held; anything else is measured alone.
        const qint64 allowed = opcode == kWsOpContinuation && messageOpcode != 0 ? cap - message.size() : cap;
        // The limit applies to the joined message: with a cap of 1000 and 600 bytes held, a
        // continuation may bring 400. The clamp to 0 keeps the limit from turning into a huge
        // unsigned number.
        WsDecoded decoded = decodeWsFrame(QByteArrayView(buffer).sliced(pos), std::max<qint64>(allowed, 0));
        if (decoded.status == WsDecodeStatus::NeedMore)
            break;
        if (decoded.status == WsDecodeStatus::TooBig) {
            ended = true;
            message.clear();
            messageOpcode = 0;
            return {Kind::TooBig, {}, 0};
        }
        pos += decoded.size;
        // The frame owns its payload, so the buffer can be emptied before the payload is used.
        if (pos == buffer.size()) {
            buffer.clear();
            pos = 0;
        }
        WsFrame& frame = decoded.frame;
        switch (frame.opcode) {
        case kWsOpClose:
            if (role == WsRole::Server) {
                const QByteArray& p = frame.payload;
                // An empty close payload is allowed, but a single byte cannot hold a status. The
                // first two bytes are the status, high byte first: 0x03 0xe8 is 1000.
                if (p.size() == 1 ||
                    (p.size() >= 2 && !isValidWsCloseStatus(quint16((quint8(p[0]) << 8) | quint8(p[1])))))
                    return invalid(kWsCloseProtocolError);
                if (p.size() > 2 && !QByteArrayView(p).sliced(2).isValidUtf8())
                    return invalid(kWsCloseInvalidData);
            }
            ended = true;
            return {Kind::Close, frame.payload, 0};
        case kWsOpPing:
            // message and messageOpcode are left untouched, so a ping between two fragments does
            // not disturb the message being joined.
            return {Kind::Ping, frame.payload, 0};
        case kWsOpText:
        case kWsOpBinary:
            message = frame.payload;
            messageOpcode = frame.opcode;
            break;
        case kWsOpContinuation:
            // A continuation with no message begun belongs to nothing and is dropped.
            if (messageOpcode == 0)
                continue;
            message.append(frame.payload);
            break;
        default:
            continue;
        }
        if (!frame.fin)
            continue;
        const bool text = messageOpcode == kWsOpText;
        // The state is reset before the checks below, so the next frame can begin a new message
        // whatever becomes of this one.
        QByteArray whole = std::move(message);
        message = QByteArray();
        messageOpcode = 0;
        // UTF-8 is checked on the joined message because a character may be split between two
        // fragments.
        if (text && role == WsRole::Server && !QByteArrayView(whole).isValidUtf8())
            return invalid(kWsCloseInvalidData);
        // A finished binary message produces no event; its bytes are dropped and the loop moves on
        // to the next frame.
        if (text)
            return {Kind::Text, whole, 0};
    }
    return {};
}
