// Helper process for tst_cardbo_upload's crash case: a back-office client on the given store file and back office
// hands over count transactions and prints the uuid of each once the store holds it, then uploads until killed.
//
//   cardbo_child <database file> <configuration file> <url> <CA> <client certificate> <client key> <count>
//
// The API key is the one in the user settings the test wrote.

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "common/Config.h"
#include "common/ConfigDefaults.h"
#include "support/TerminalStub.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 8)
        return 2;
    const QStringList args = app.arguments();
    Config config(args.at(2), ConfigDefaults::table());
    config.set(QStringLiteral("card-bo/url"), args.at(3));
    config.set(QStringLiteral("card-bo/rootCA"), args.at(4));
    config.set(QStringLiteral("card-bo/pubCert"), args.at(5));
    config.set(QStringLiteral("card-bo/privKey"), args.at(6));
    const int count = args.at(7).toInt();
    Backend::Database store(config, args.at(1), &QDateTime::currentDateTime);
    TerminalStub terminal;
    Backend::CardBO::Timing timing;
    timing.firstTickMs = 3600 * 1000; // uploads only
    Backend::CardBO cardBo(config, store, terminal, timing, &QDateTime::currentDateTime);

    for (int n = 0; n < count; ++n) {
        const Backend::Transaction::Ptr transaction = Backend::Transaction::create(
            Backend::Transaction::Scan, QStringLiteral("SN-0042"), QStringLiteral("CARD-%1").arg(n), QString());
        cardBo.sendTransaction(transaction);
        if (!store.transExists(transaction->uuid()))
            return 1;
        std::printf("%s\n", qPrintable(transaction->uuid()));
        std::fflush(stdout);
    }
    return app.exec();
}
