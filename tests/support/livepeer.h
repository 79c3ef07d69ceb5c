#pragma once

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <functional>

// One participant's live socket on the real service, and every message it received; `onText`
// sees each message as it comes.
class LivePeer : public QObject {
public:
    LivePeer() {
        connect(&ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
            got.append(msg);
            if (onText)
                onText(msg);
        });
    }

    // True once the upgrade is accepted; false when the connection ends (or hangs) first. An
    // empty token sends no Authorization.
    bool open(const QString& url, const QString& token) {
        QNetworkRequest request{QUrl(url)};
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QEventLoop loop;
        connect(&ws, &QWebSocket::connected, &loop, &QEventLoop::quit);
        connect(&ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        ws.open(request);
        loop.exec();
        return ws.state() == QAbstractSocket::ConnectedState;
    }

    // An "ops" message, with "seq" when one is given.
    void send(const QJsonArray& ops, const QJsonValue& seq = QJsonValue(QJsonValue::Undefined)) {
        QJsonObject msg{{"type", "ops"}, {"ops", ops}};
        if (!seq.isUndefined())
            msg.insert("seq", seq);
        ws.sendTextMessage(QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact)));
    }

    QList<QJsonObject> ofType(const QString& type) const {
        QList<QJsonObject> out;
        for (const QJsonObject& m : got) {
            if (m.value("type").toString() == type)
                out.append(m);
        }
        return out;
    }

    int count(const QString& type) const { return int(ofType(type).size()); }

    QJsonObject lastPresence() const {
        const QList<QJsonObject> p = ofType("presence");
        return p.isEmpty() ? QJsonObject() : p.last();
    }

    QWebSocket ws;
    QList<QJsonObject> got;
    std::function<void(const QJsonObject&)> onText;
};
