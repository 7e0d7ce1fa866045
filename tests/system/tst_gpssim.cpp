#include "support/ClientCase.h"
#include "support/MqttBroker.h"
#include "support/SystemRig.h"
#include "support/WaitUntil.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using manager::GPSManager;

// The terminal's GPS client against the simulated GPS service, through a real broker: the receiver's identity, its
// fix and state, and its positions as records, and the receiver switched off and on again.

namespace {

const GPSManager::Info SimInfo { "2.3.1", "Sim", "SIM-GNSS", "356938035643809", true, "gnss", "sim-1.0" };
const GPSManager::Status Fixed { 3, 1, true, "" };
const GPSManager::Status Disabled { 0, 0, true, "" };
// The simulated receiver's place, as its texts read.
const GPSManager::Telemetry Position { 45.815011, 15.981919, 122.4, 0.0, 0.0, 0.0, 3.5, 2.1, 4.6 };
const GPSManager::Telemetry Nowhere {};

// The client hears its own requests back through its wildcard subscription; their empty payload is no document.
void expectOwnRequestsEcho(int count)
{
    for (int i = 0; i < count; ++i)
        QTest::ignoreMessage(QtCriticalMsg, "Failed to parse JSON message: ");
}

} // namespace

namespace QTest {

template<> char* toString(const GPSManager::Status& status)
{
    return qstrdup(qPrintable(QStringLiteral("fix %1, state %2, simulation %3, error \"%4\"")
                                  .arg(status.fix)
                                  .arg(status.state)
                                  .arg(status.simulation)
                                  .arg(status.error)));
}

template<> char* toString(const GPSManager::Telemetry& data)
{
    return qstrdup(qPrintable(QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                                  .arg(data.latitude)
                                  .arg(data.longitude)
                                  .arg(data.altitude)
                                  .arg(data.direction)
                                  .arg(data.groundSpeed)
                                  .arg(data.verticalSpeed)
                                  .arg(data.verticalAccuracy)
                                  .arg(data.horizontalAccuracy)
                                  .arg(data.magneticVariation)));
}

} // namespace QTest

class TestGpsSim : public RigCaseOf<SystemRig>
{
    Q_OBJECT

private slots:
    void recordsOnConnect();
    void switchReceiver_data();
    void switchReceiver();
    void positionsWhileEnabled();

private:
};

void TestGpsSim::recordsOnConnect()
{
    const GPSManager& gps = m_rig->gps();
    QVERIFY(gps.info() == SimInfo);
    QCOMPARE(gps.status(), Fixed);
    // Positions are not retained: none until the receiver reports the next one.
    QCOMPARE(gps.telemetry(), Nowhere);
    // The client asks for nothing.
    QVERIFY(m_rig->simGps().requests().isEmpty());
}

void TestGpsSim::switchReceiver_data()
{
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<GPSManager::Status>("status");
    QTest::addColumn<GPSManager::Telemetry>("telemetry");
    QTest::addColumn<int>("positions");

    QTest::newRow("disable") << QStringList { "disable" } << false << Disabled << Nowhere << 0;
    QTest::newRow("disable, then enable") << QStringList { "disable", "enable" } << true << Fixed << Position << 1;
    QTest::newRow("enable while enabled") << QStringList { "enable" } << true << Fixed << Position << 1;
    QTest::newRow("enable, then disable") << QStringList { "enable", "disable" } << false << Disabled << Position << 1;
}

void TestGpsSim::switchReceiver()
{
    QFETCH(QStringList, calls);
    QFETCH(bool, enabled);
    QFETCH(GPSManager::Status, status);
    QFETCH(GPSManager::Telemetry, telemetry);
    QFETCH(int, positions);

    GPSManager& gps = m_rig->gps();
    SimGps& service = m_rig->simGps();
    QSignalSpy statusChanged(&gps, &GPSManager::statusChanged);
    QSignalSpy telemetryChanged(&gps, &GPSManager::telemetryChanged);

    expectOwnRequestsEcho(calls.size());
    for (const QString& call : calls)
        QVERIFY(call == QLatin1String("enable") ? gps.enable() : gps.disable());
    QVERIFY(m_rig->handled(service, calls.last(), calls.count(calls.last())));

    QStringList received;
    const auto requests = service.requests();
    for (const SimService::Request& request : requests) {
        QCOMPARE(request.payload, QByteArray());
        received.append(request.method.mid(1));
    }
    QCOMPARE(received, calls);
    QCOMPARE(service.isEnabled(), enabled);
    QCOMPARE(gps.status(), status);
    QCOMPARE(gps.telemetry(), telemetry);
    // One status for every request, and a position for every enabling.
    QCOMPARE(statusChanged.count(), calls.size());
    QCOMPARE(statusChanged.last().first().value<GPSManager::Status>(), status);
    QCOMPARE(telemetryChanged.count(), positions);
}

void TestGpsSim::positionsWhileEnabled()
{
    GPSManager& gps = m_rig->gps();
    SimGps& service = m_rig->simGps();
    QSignalSpy telemetryChanged(&gps, &GPSManager::telemetryChanged);

    service.setIntervalMs(10);
    QVERIFY(waitUntil([&] { return telemetryChanged.count() >= 3; }));
    for (const QList<QVariant>& emitted : qAsConst(telemetryChanged))
        QCOMPARE(emitted.first().value<GPSManager::Telemetry>(), Position);

    // Disabled, the receiver reports no more positions.
    expectOwnRequestsEcho(1);
    QVERIFY(gps.disable());
    QVERIFY(m_rig->handled(service, "/disable", 1));
    QCOMPARE(gps.status(), Disabled);
    const int reported = telemetryChanged.count();
    // Every interval of the service's has run out once a timer ten times as long, started now, has; then a fence
    // brings whatever they published.
    bool passed = false;
    QTimer::singleShot(100, [&passed] { passed = true; });
    QVERIFY(waitUntil([&passed] { return passed; }));
    QVERIFY(m_rig->fence());
    QCOMPARE(telemetryChanged.count(), reported);
}

QTEST_GUILESS_MAIN(TestGpsSim)
#include "tst_gpssim.moc"
