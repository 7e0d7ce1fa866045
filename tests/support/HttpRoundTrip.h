#pragma once

#include "support/WaitUntil.h"

#include <QByteArray>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>
#include <optional>

// One request to a simulated HTTP peer and its whole answer: the round trip of a fence. The connection stays for
// the next round trip while the peer keeps it open, so fences every few steps cost no new connection (nor TLS
// handshake) where the peer allows it; a peer that closes is simply reached on a new one.
class HttpRoundTrip
{
public:
    // Over TLS with this configuration; plain TCP without one.
    explicit HttpRoundTrip(std::optional<QSslConfiguration> tls = std::nullopt);
    ~HttpRoundTrip();

    // "GET /fence" to the peer, answered in full within timeoutMs.
    bool run(const QHostAddress& address, quint16 port, int timeoutMs = WaitUntilDefaultMs);

private:
    // Closed: the peer closed the connection before a byte of the answer came.
    enum class Outcome { Answered, Closed, TimedOut };

    Outcome exchange(const QHostAddress& address, quint16 port, int timeoutMs);

    std::optional<QSslConfiguration> m_tls;
    std::unique_ptr<QSslSocket> m_socket;
    QHostAddress m_address;
    quint16 m_port = 0;
};
