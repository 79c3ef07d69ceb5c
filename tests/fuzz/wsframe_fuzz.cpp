// libFuzzer target for the WebSocket frame reader: arbitrary bytes, fed whole and in pieces, must
// give the same events, never a message above the cap, and no crash or undefined behaviour. The
// first input byte picks the message cap and, by its lowest bit, whether the client or the
// service reads; the second picks the piece size. The service's reader passes on text only when
// it is UTF-8 and closes with a status a peer may send.
#include "wire/wsframe.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
struct Seen {
    WsReader::Kind kind;
    QByteArray payload;
    bool operator==(const Seen& o) const { return kind == o.kind && payload == o.payload; }
};

void require(bool condition) {
    if (!condition)
        std::abort();
}

void drain(WsReader& reader, WsRole role, std::vector<Seen>& out) {
    for (WsReader::Event e = reader.next(); e.kind != WsReader::Kind::None; e = reader.next()) {
        if (e.kind == WsReader::Kind::Text) {
            require(e.payload.size() <= reader.maxMessageBytes());
            require(role == WsRole::Client || QByteArrayView(e.payload).isValidUtf8());
        }
        if (e.kind == WsReader::Kind::Invalid)
            require(role == WsRole::Server && isValidWsCloseStatus(e.status));
        out.push_back({e.kind, e.payload});
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const qint64 cap = 1 + qint64(data[0]) * 97;
    const WsRole role = data[0] & 1 ? WsRole::Server : WsRole::Client;
    const qsizetype piece = 1 + data[1];
    const QByteArrayView stream(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));

    WsReader whole(cap, role);
    whole.append(stream);
    std::vector<Seen> once;
    drain(whole, role, once);
    require(whole.buffered() <= stream.size());

    WsReader split(cap, role);
    std::vector<Seen> pieces;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        split.append(stream.sliced(at, std::min(piece, stream.size() - at)));
        drain(split, role, pieces);
    }
    require(once == pieces);

    // A single frame decoded alone stays inside the input, and what it carries survives a round
    // trip through the encoder.
    const WsDecoded d = decodeWsFrame(stream, cap);
    if (d.status == WsDecodeStatus::Frame) {
        require(d.size >= 2 && d.size <= stream.size());
        require(d.frame.payload.size() <= cap);
        const QByteArray again =
            encodeWsFrame(d.frame.opcode, d.frame.payload, {data[0], data[1], 0x5a, 0xa5});
        const WsDecoded back = decodeWsFrame(again, kWsMaxFramePayload);
        require(back.status == WsDecodeStatus::Frame && back.size == again.size());
        require(back.frame.opcode == d.frame.opcode && back.frame.fin &&
                back.frame.payload == d.frame.payload);
        const QByteArray unmasked = encodeWsFrame(d.frame.opcode, d.frame.payload);
        const WsDecoded plain = decodeWsFrame(unmasked, kWsMaxFramePayload);
        require(plain.status == WsDecodeStatus::Frame && plain.size == unmasked.size() &&
                plain.frame.payload == d.frame.payload);
    }
    return 0;
}
