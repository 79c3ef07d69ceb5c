/*
 * Turns payloads into masked WebSocket frames, and received bytes back into frames and whole
 * messages. Encoding keeps no state. On the receiving side append() collects bytes, and next()
 * decodes from the read position, joins fragments and returns one event per call, or an empty
 * event when more bytes are needed. After a close frame or an oversized one the reader yields
 * nothing more until clear() resets it.
 */
#include "net/wsframe.h"

#include <algorithm>

QByteArray encodeWsFrame(quint8 opcode, QByteArrayView payload, const std::array<quint8, 4>& mask) {
    const qsizetype size = payload.size();
    QByteArray frame;
    // 14 is the largest header: two fixed bytes, eight of extended length and four of mask.
    frame.reserve(14 + size);
    frame.append(char(0x80 | (opcode & 0x0f)));
    if (size <= 125) {
        frame.append(char(0x80 | size));
    } else if (size <= 0xffff) {
        // The mask bit plus 126 announces a 16-bit length, high byte first: 300 bytes are written
        // as fe 01 2c.
        frame.append(char(0xfe));
        frame.append(char(size >> 8));
        frame.append(char(size & 0xff));
    } else {
        frame.append(char(0xff));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(size) >> shift) & 0xff));
    }
    for (quint8 m : mask)
        frame.append(char(m));
    const qsizetype start = frame.size();
    frame.resize(start + size);
    char* out = frame.data() + start;
    const char* in = payload.data();
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(quint8(in[i]) ^ mask[size_t(i & 3)]);
    return frame;
}

QByteArray wsClosePayload(quint16 status) {
    QByteArray payload;
    payload.append(char(status >> 8));
    payload.append(char(status & 0xff));
    return payload;
}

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
    // Compared as unsigned, so a length with its top bit set is refused too, and before the cast
    // below could turn it negative. The check needs only the header, so an oversized payload is
    // never waited for. maxPayload must not be negative, which next() ensures.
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
    out.frame.payload = bytes.sliced(header, qsizetype(length)).toByteArray();
    if (masked) {
        char* p = out.frame.payload.data();
        for (qsizetype i = 0; i < qsizetype(length); ++i)
            p[i] = char(quint8(p[i]) ^ at(keyAt + (i & 3)));
    }
    return out;
}

WsReader::WsReader(qint64 maxMessageBytes) : cap(maxMessageBytes) {}

void WsReader::append(QByteArrayView bytes) {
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

WsReader::Event WsReader::next() {
    while (!ended && buffered() >= 2) {
        const quint8 opcode = quint8(buffer[pos]) & 0x0f;
        // A continuation adds to what is already held; anything else is measured alone.
        const qint64 allowed = opcode == kWsOpContinuation && messageOpcode != 0 ? cap - message.size() : cap;
        // With a cap of 100 and 70 bytes held, a continuation may bring 30. The difference drops
        // below zero when the cap is lowered in mid-message, hence the clamp.
        WsDecoded decoded = decodeWsFrame(QByteArrayView(buffer).sliced(pos), std::max<qint64>(allowed, 0));
        if (decoded.status == WsDecodeStatus::NeedMore)
            break;
        if (decoded.status == WsDecodeStatus::TooBig) {
            ended = true;
            message.clear();
            messageOpcode = 0;
            return {Kind::TooBig, {}};
        }
        pos += decoded.size;
        if (pos == buffer.size()) {
            buffer.clear();
            pos = 0;
        }
        WsFrame& frame = decoded.frame;
        switch (frame.opcode) {
        case kWsOpClose:
            ended = true;
            return {Kind::Close, frame.payload};
        case kWsOpPing:
            // Returned without touching the message being assembled, so a ping may arrive between
            // two fragments.
            return {Kind::Ping, frame.payload};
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
        QByteArray whole = std::move(message);
        message = QByteArray();
        messageOpcode = 0;
        // A finished binary message is dropped here and the loop goes on to the next frame.
        if (text)
            return {Kind::Text, whole};
    }
    return {};
}
