// libFuzzer target for the answers of the enterprise service bus and the local weighing server: the permission
// answer, the equipment lookup answer (which the weighing-server client stores as its server and scale) and the
// weighing server's passage record. The first byte chooses the answer and the rest is its body as the server sends it,
// which the HTTP client turns into a JSON value. Besides the sanitizers' findings it checks that only the code "OPEN"
// grants passage, that a lookup answer stores a server address with a host and a scale id within the limit, both or
// neither, and that a passage record's numbers are what the server sent or zero.
#include "FuzzSupport.h"

#include "backend/ESB.h"
#include "backend/LocalServer.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/ConfigDefaults.h"
#include "common/HttpClient.h"

#include <QJsonObject>
#include <QUrl>

#include <cmath>

namespace {

struct Clients
{
    Config config { fuzz::scratch() + QStringLiteral("/esb.conf"), ConfigDefaults::table() };
    const QJsonObject initial = config.toJson();
    // Without a terminal it has no camera to look up by, and the weighing server's address is to be found.
    Backend::LocalServer weighing { config, nullptr };
};

Clients& clients()
{
    static Clients* made = new Clients;
    return *made;
}

void lookup(const QJsonObject& answer)
{
    Clients& all = clients();
    const QString url = all.config.get(QStringLiteral("local/url")).toString();
    const QString scale = all.config.get(QStringLiteral("local/scaleId")).toString();
    const Backend::ESB::LookupResp resp = Backend::ESB::LookupResp::fromJson(answer);
    all.weighing.applyLookup(resp);

    const QString newUrl = all.config.get(QStringLiteral("local/url")).toString();
    const QString newScale = all.config.get(QStringLiteral("local/scaleId")).toString();
    if (newUrl == url && newScale == scale)
        return;
    fuzz::check(newScale == resp.weighingId, "a scale id other than the one answered");
    fuzz::check(newScale.size() <= ConfigCheck::MaxTextLength && newUrl.size() <= ConfigCheck::MaxTextLength,
        "a setting beyond the limit stored");
    fuzz::check(newUrl == Backend::LocalServer::parseUrl(resp.localServerIp), "a server other than the one answered");
    const QUrl stored(newUrl);
    fuzz::check(stored.isValid() && !stored.host().isEmpty(), "a server address without a host stored");
}

void passage(const QJsonObject& answer)
{
    const Backend::LocalServer::Response record = Backend::LocalServer::Response::fromJson(answer);
    const QJsonValue weight = answer.value(QStringLiteral("weightKg"));
    fuzz::check(record.weightKg == (weight.isDouble() ? weight.toDouble() : 0), "a weight other than the one sent");
    const QJsonValue retries = answer.value(QStringLiteral("retryCount"));
    fuzz::check(record.retryCount == 0 || (retries.isDouble() && retries.toDouble() == record.retryCount),
        "a retry count other than the one sent");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    clients();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::begin();
    Clients& all = clients();
    if (all.config.toJson() != all.initial)
        all.config.fromJson(all.initial);

    const QJsonValue body
        = HttpClient::parsePayload(QByteArray(reinterpret_cast<const char*>(data) + 1, int(size) - 1));
    // The bus's client reads every answer as an object, whatever it is.
    const QJsonObject answer = body.toObject();
    switch (data[0] % 3) {
    case 0: {
        const Backend::ESB::PermissionResp resp = Backend::ESB::PermissionResp::fromJson(answer);
        fuzz::check(resp.granted() == (answer.value(QStringLiteral("code")).toString() == QLatin1String("OPEN")),
            "passage granted by another code");
        break;
    }
    case 1:
        lookup(answer);
        break;
    default:
        passage(answer);
        break;
    }
    return 0;
}
