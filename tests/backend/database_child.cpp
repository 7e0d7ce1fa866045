// Helper process for tst_database's crash cases: adds transactions to the store on the given file and prints
// "<n> <uuid>" on standard output as each transAdd returns true, so the test knows which rows the store has
// promised to keep when it kills this process.
//
//   database_child <database file> <configuration file> burst   add transactions until killed
//   database_child <database file> <configuration file> one     add one, then wait to be killed
//
// Transaction n is made from n alone (see transactionFor in the test), so the test can check every field.

#include "backend/Database.h"
#include "common/Config.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <unistd.h>

namespace {

Backend::Transaction::Ptr transactionFor(int n)
{
    Backend::Transaction::Ptr transaction(new Backend::Transaction);
    transaction->setType(Backend::Transaction::Type(n % 4));
    transaction->setUuid(Backend::Transaction::createUid());
    transaction->setTimestamp(QDateTime(QDate(2024, 3, 5), QTime(10, 0, 0), Qt::LocalTime).addSecs(n));
    transaction->setDeviceSerial(QStringLiteral("SN-CRASH"));
    transaction->setCardUid(QStringLiteral("CARD-%1").arg(n));
    transaction->setVorezDbId(transaction->uuid());
    transaction->setErrorDetails(n % 4 == 3 ? QStringLiteral("fault %1").arg(n) : QString());
    return transaction;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[3]);
    if (mode != QLatin1String("burst") && mode != QLatin1String("one"))
        return 2;
    Config config(QString::fromLocal8Bit(argv[2]), {});
    Backend::Database store(config, QString::fromLocal8Bit(argv[1]), &QDateTime::currentDateTime);

    for (int n = 0;; ++n) {
        const Backend::Transaction::Ptr transaction = transactionFor(n);
        if (!store.transAdd(transaction))
            return 1;
        std::printf("%d %s\n", n, qPrintable(transaction->uuid()));
        std::fflush(stdout);
        if (mode == QLatin1String("one")) {
            for (;;)
                pause();
        }
    }
}
