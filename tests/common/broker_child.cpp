// Helper process for tst_mqttbroker: starts a test broker, writes the broker's process id on a line of its own, and
// runs until it is killed.

#include "support/MqttBroker.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    MqttBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "the broker did not start: %s\n", broker.log().constData());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(broker.processId()));
    std::fflush(stdout);
    return app.exec();
}
