#pragma once

#include "support/WaitUntil.h"

#include <QHostAddress>
#include <QSslConfiguration>

#include <memory>
#include <optional>

class QNetworkAccessManager;

// One request to a simulated HTTP peer and its whole answer: the round trip of a fence. The network access manager
// keeps the connection for the next round trip while the peer keeps it open, so fences every few steps cost no new
// connection (nor TLS handshake) where the peer allows it; a peer that closes is simply reached on a new one.
class HttpRoundTrip
{
public:
    // Over TLS with this configuration; plain HTTP without one.
    explicit HttpRoundTrip(std::optional<QSslConfiguration> tls = std::nullopt);
    ~HttpRoundTrip();

    // "GET /fence" to the peer, answered in full (whatever the status) within timeoutMs.
    bool run(const QHostAddress& address, quint16 port, int timeoutMs = WaitUntilDefaultMs);

private:
    std::optional<QSslConfiguration> m_tls;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};
