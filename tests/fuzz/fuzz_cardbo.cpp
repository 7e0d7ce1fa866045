// libFuzzer target for the answers of the card back office: registration, heartbeat (blacklist and software versions,
// configuration and commands), reference data, blacklist and the body of a failed request. The first byte chooses the
// answer and the rest is its body as the server sends it, which the HTTP client turns into a JSON value. Each input
// meets a fresh configuration, store and client, which reach nothing: the back office's address is empty, so the
// requests an answer sets off fail at once. Besides the sanitizers' findings it checks that a heartbeat emits at most
// one command for each entry of its list and starts an update only for another version, each passed on only in shape;
// that a kept API key is the one given and fits a header; that the configuration it hands down changes only keys it
// names and only as the checks of every setting from outside allow; that the blacklist holds what an answer added and
// did not remove; and that only a failure of a disabled terminal disables the client.
#include "FuzzSupport.h"

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "common/Config.h"
#include "common/ConfigCheck.h"
#include "common/ConfigDefaults.h"
#include "common/HttpClient.h"
#include "support/TerminalStub.h"

#include <QDateTime>

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>

#include <memory>
#include <utility>

namespace {

const QString ConfigFile = QStringLiteral("/cardbo.conf");
const QString StoreFile = QStringLiteral("/cardbo.db");

QVariantMap defaults()
{
    QVariantMap table = ConfigDefaults::table();
    // No request leaves: an empty address is refused before anything is sent.
    table.insert(QStringLiteral("card-bo/url"), QString());
    return table;
}

// One configuration and one store for the process (making and dropping them costs milliseconds an input), put back
// as they were before every input; a fresh client each time.
struct Files
{
    Config config { fuzz::scratch() + ConfigFile, defaults() };
    const QJsonObject initial = config.toJson();
    // The last input may have written to the store.
    bool written = true;
    Backend::Database database { config, fuzz::scratch() + StoreFile, &QDateTime::currentDateTime };

    void reset()
    {
        if (config.toJson() != initial)
            config.fromJson(initial);
        if (!std::exchange(written, false))
            return;
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("fuzz-reset"), false);
        if (!db.isValid()) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-reset"));
            db.setDatabaseName(fuzz::scratch() + StoreFile);
        }
        fuzz::check(db.isOpen() || db.open(), "the store cannot be opened");
        db.transaction();
        for (const char* table : { "Blacklist", "Customs", "Locations", "Parameters", "Transactions" })
            QSqlQuery(db).exec(QStringLiteral("DELETE FROM ") + QLatin1String(table));
        db.commit();
        QSettings key(QStringLiteral("orvo"), QStringLiteral("prax-card-bo"));
        if (!key.allKeys().isEmpty())
            key.clear();
    }
};

Files& files()
{
    static Files* made = new Files;
    return *made;
}

struct Client
{
    Config& config = files().config;
    Backend::Database& database = files().database;
    TerminalStub terminal;
    Backend::CardBO bo { config, database, terminal };
};

// Printable text of at most max characters: what the client passes on of an answer.
bool plain(const QString& text, int max)
{
    return text.size() <= max && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isPrint(); });
}

void heartbeat(Client& client, const QJsonValue& body)
{
    const QJsonObject answer = body.toObject();
    const QJsonObject before = client.config.toJson();
    int commands = 0;
    QObject::connect(
        &client.bo, &Backend::CardBO::commandReceived, [&commands](const QString& id, const QString& command) {
            ++commands;
            fuzz::check(plain(id, 256) && plain(command, 64), "a command passed on out of shape");
        });

    client.bo.onHeartbeatAnswer(200, body);

    fuzz::check(commands <= answer.value(QStringLiteral("commands")).toArray().size(), "commands made up");
    const QString software = Backend::CardBO::textOf(answer.value(QStringLiteral("softwareVersion")));
    const bool another = !software.isEmpty() && software != client.terminal.installed;
    fuzz::check(client.terminal.updates.size() <= (another ? 1 : 0), "an update for the installed version");
    for (const TerminalStub::Update& update : qAsConst(client.terminal.updates))
        fuzz::check(plain(update.version, 64) && plain(update.url, int(HttpClient::defaultMaxAnswerBytes))
                && plain(update.md5, 64),
            "an update passed on out of shape");

    // What the configuration entries named, and nothing else, may have changed; each change as the checks allow.
    QStringList named;
    for (const QJsonValue& entry : answer.value(QStringLiteral("config")).toArray())
        named.append(entry.toObject().value(QStringLiteral("name")).toString());
    const QJsonObject after = client.config.toJson();
    for (auto group = after.begin(); group != after.end(); ++group) {
        const QJsonObject names = group.value().toObject();
        const QJsonObject was = before.value(group.key()).toObject();
        for (auto name = names.begin(); name != names.end(); ++name) {
            if (name.value() == was.value(name.key()))
                continue;
            const QString key = group.key() + QLatin1Char('/') + name.key();
            fuzz::check(named.contains(key), "a key the answer does not name changed");
            fuzz::check(!name.value().isString() || name.value().toString().size() <= ConfigCheck::MaxTextLength,
                "a text beyond the limit stored");
            fuzz::check(key != QLatin1String("card-bo/url")
                    || ConfigCheck::backOfficeUrlRefusal(name.value().toString()).isEmpty(),
                "the back office moved to an address refused");
        }
    }
    fuzz::check(client.bo.lastComms().isValid(), "an answer handled is no communication");
}

void blacklist(Client& client, const QJsonValue& body)
{
    client.bo.onBlacklistAnswer(200, body);
    const QJsonObject answer = body.toObject();
    QStringList removed;
    for (const QJsonValue& uid : answer.value(QStringLiteral("removed")).toArray())
        removed.append(Backend::CardBO::textOf(uid));
    int looked = 0;
    for (const QJsonValue& uid : answer.value(QStringLiteral("added")).toArray()) {
        const QString text = Backend::CardBO::textOf(uid);
        if (removed.contains(text) || ++looked > 16)
            continue;
        fuzz::check(client.database.isBlacklisted(text), "a card added to the blacklist is not on it");
    }
    for (const QString& uid : removed.mid(0, 16))
        fuzz::check(!client.database.isBlacklisted(uid), "a card removed from the blacklist is still on it");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::begin();
    // What an earlier input left: the configuration, the store and the API key.
    files().reset();

    const QJsonValue body
        = HttpClient::parsePayload(QByteArray(reinterpret_cast<const char*>(data) + 1, int(size) - 1));
    {
        Client client;
        const Backend::CardBO::State state = client.bo.state();
        const int kind = data[0] % 5;
        files().written = kind == 0 || kind == 2 || kind == 3;
        switch (kind) {
        case 0:
            client.bo.onRegisterAnswer(200, body);
            {
                // None, or the one given, and one that may go into a request header.
                const QString key = client.database.param(QStringLiteral("apiKey")).toString();
                fuzz::check(key.isEmpty() || key == body.toObject().value(QStringLiteral("apiKey")).toString(),
                    "the API key stored is not the one given");
                fuzz::check(key.size() <= ConfigCheck::MaxTextLength
                        && std::all_of(key.cbegin(), key.cend(), [](QChar c) { return c > ' ' && c.unicode() < 0x7f; }),
                    "an API key kept that no header can carry");
            }
            break;
        case 1:
            heartbeat(client, body);
            break;
        case 2:
            client.bo.onUpdateDataAnswer(200, body);
            break;
        case 3:
            blacklist(client, body);
            break;
        default: {
            client.bo.handleError(data[0], body);
            const bool disabled
                = body.toObject().value(QStringLiteral("errorCode")).toString() == QLatin1String("DEVICE_DISABLED");
            fuzz::check(client.bo.state() == (disabled ? Backend::CardBO::Disabled : state),
                "a failure changed the state it does not speak of");
            break;
        }
        }
    }
    QCoreApplication::processEvents();
    return 0;
}
