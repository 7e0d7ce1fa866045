// libFuzzer target for what arrives on the control channel: configuration changes, test requests, camera trigger
// requests and the topics of the requests (their ids; a box reset or a test cancel reads nothing else). The first
// byte chooses what the rest is. Besides the sanitizers' findings it checks that a configuration change is taken
// whole or not at all, that what it stores passes the same checks again (so sending it twice changes nothing the
// second time) and holds only known keys and texts within the limit, that the log line of a change never shows a
// secret it sets, and that a request id is one topic level.
#include "FuzzSupport.h"

#include "common/Json.h"

#include "app/ChannelDocuments.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/ConfigDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

Config& config()
{
    static Config* store = new Config(fuzz::scratch() + QStringLiteral("/channel.conf"), ConfigDefaults::table());
    return *store;
}

// Every text a document holds, its member names included.
void texts(const QJsonValue& value, QStringList& found)
{
    if (value.isString()) {
        found.append(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            texts(element, found);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            found.append(it.key());
            texts(it.value(), found);
        }
    }
}

void configChange(const QByteArray& payload)
{
    Config& store = config();
    const QJsonObject before = store.toJson();
    const QVariantMap& defaults = ConfigDefaults::table();
    const ChannelDocuments::ConfigChange change
        = ChannelDocuments::checkConfigChange(payload, defaults, ConfigCheck::current(store));

    // A secret the change sets in clear never reaches the log line, unless the change shows it elsewhere too.
    const QJsonObject groups = Json::parse(payload).object();
    const QString logged = ChannelDocuments::loggedPayload(payload, true);
    for (auto group = groups.begin(); group != groups.end(); ++group) {
        const QJsonObject names = group.value().toObject();
        for (auto name = names.begin(); name != names.end(); ++name) {
            const QString secret = name.value().toString();
            if (!Config::isSecret(group.key() + QLatin1Char('/') + name.key()) || secret.size() < 4
                || secret == ChannelDocuments::SecretMask)
                continue;
            QStringList found;
            texts(groups, found);
            if (found.count(secret) == 1 && !std::any_of(found.cbegin(), found.cend(), [&](const QString& text) {
                    return text != secret && text.contains(secret);
                }))
                fuzz::check(!logged.contains(secret), "the log line of a change shows a secret");
        }
    }

    if (change.isRefused()) {
        fuzz::check(change.accepted.isEmpty(), "a refused change stores something");
        return;
    }
    for (auto group = change.accepted.begin(); group != change.accepted.end(); ++group) {
        const QJsonObject names = group.value().toObject();
        for (auto name = names.begin(); name != names.end(); ++name) {
            const QString key = group.key() + QLatin1Char('/') + name.key();
            fuzz::check(defaults.contains(key), "a change stores an unknown key");
            fuzz::check(!name.value().isString() || name.value().toString().size() <= ConfigCheck::MaxTextLength,
                "a change stores a text beyond the limit");
        }
    }
    if (change.accepted.isEmpty())
        return;
    store.fromJson(change.accepted);

    // The same change again finds it all stored.
    const ChannelDocuments::ConfigChange again
        = ChannelDocuments::checkConfigChange(payload, defaults, ConfigCheck::current(store));
    fuzz::check(!again.isRefused() && again.accepted.isEmpty(), "a change taken once is not taken as stored");

    // Back as it was, so that the next input starts from the same store.
    store.fromJson(before);
    fuzz::check(store.toJson() == before, "the store cannot be put back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    config();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::begin();
    const QByteArray payload(reinterpret_cast<const char*>(data) + 1, int(size) - 1);
    switch (data[0] % 4) {
    case 0:
        configChange(payload);
        break;
    case 1: {
        const ChannelDocuments::TestRequest request = ChannelDocuments::testRequest(payload);
        const QJsonObject refused = ChannelDocuments::refusedTest(request.mode, QStringLiteral("Unknown test mode"));
        fuzz::check(
            refused.value(QStringLiteral("mode")).toString() == request.mode, "a test answer names another mode");
        break;
    }
    case 2: {
        const QStringList names = ChannelDocuments::cameraNames(payload);
        fuzz::check(names.size() == Json::parse(payload).array().size(), "camera names lost or made up");
        break;
    }
    default: {
        const QString id = ChannelDocuments::requestId(payload);
        fuzz::check(!id.contains(QLatin1Char('/')), "a request id of more than one level");
        fuzz::check(id.isEmpty() || payload.contains("/request/"), "a request id of a topic that is no request");
        const QString topic
            = ChannelDocuments::responseTopic(QStringLiteral("orvo/ui"), QStringLiteral("/box/reset/response"), id);
        fuzz::check(topic.startsWith(QStringLiteral("orvo/ui/box/reset/response")), "an answer under another topic");
        ChannelDocuments::loggedPayload(payload, false);
        break;
    }
    }
    return 0;
}
