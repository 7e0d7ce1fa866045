#include "support/ClientCase.h"
#include "support/LogCapture.h"
#include "support/MqttBroker.h"
#include "support/SystemRig.h"
#include "support/TransportFault.h"
#include "support/WaitUntil.h"

#include <QTest>

// All system service clients of the terminal on its one broker client, against the simulated services: services
// that go offline, stop or vanish and come back, the terminal's own link lost and found again, and malformed
// answers. Every client must show what became of its service, and only that.

namespace {

// The parse errors a client logs, and what the pages show afterwards.
using Seen = QPair<QStringList, QStringList>;

// Late enough that the documents asked for come after the request was handled.
constexpr int LateMs = 100;

} // namespace

class TestSystemSim : public RigCaseOf<SystemRig, false>
{
    Q_OBJECT

private slots:
    void servicesGone_data();
    void servicesGone();
    void linkLostAndBack();
    void transportFaults_data();
    void transportFaults();

private:
    // One line per client with what its pages show of the service.
    QStringList views();
    QStringList expectedViews(bool online) const;
};

QStringList TestSystemSim::views()
{
    const manager::Network& network = m_rig->network();
    const manager::Connection& primary = *network.primaryConnection();
    const manager::Ethernet& ethernet = m_rig->ethernet();
    const manager::Inspector& inspector = m_rig->inspector();
    const manager::Update& update = m_rig->update();
    const manager::GPSManager::Status& gps = m_rig->gps().status();
    const QStringList lines {
        QStringLiteral("network: %1, %2, %3, %4, %5")
            .arg(network.connectionState(), network.connectivity(), network.hostname(), primary.interface(),
                primary.ipv4()->address()),
        QStringLiteral("ethernet: %1, %2, %3, %4")
            .arg(ethernet.state(), ethernet.mac(), ethernet.method(), ethernet.ipv4()->address()),
        QStringLiteral("inspector: %1, %2, %3")
            .arg(inspector.status(), inspector.info().value(QStringLiteral("version")).toString())
            .arg(inspector.audioVolume()),
        QStringLiteral("update: %1, %2, %3").arg(update.status(), update.current(), update.pending()),
        QStringLiteral("gps: %1, %2, %3, %4")
            .arg(gps.state)
            .arg(gps.fix)
            .arg(gps.simulation ? QStringLiteral("true") : QStringLiteral("false"), gps.error),
    };
    return lines;
}

QStringList TestSystemSim::expectedViews(bool online) const
{
    // The Ethernet interface's documents say nothing of the service: they keep their values.
    const QString ethernet = QStringLiteral("ethernet: Connected, 02:00:00:5e:10:01, auto, 192.0.2.50");
    if (online) {
        return { "network: Connected, Full, lane-sim, eth0, 192.0.2.50", ethernet, "inspector: online, sim-1.0, 50",
            "update: Up to date, 1.0.0, ", "gps: 1, 3, true, " };
    }
    return { "network: , , , , ", ethernet, "inspector: offline, sim-1.0, 50", "update: Service not running, 1.0.0, ",
        "gps: -1, 0, false, Manager is offline" };
}

void TestSystemSim::servicesGone_data()
{
    // Each step a control command, or the simulation stopped ("stop"), started again ("start") or gone without a
    // goodbye ("vanish"); after each the clients show the services online or not.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QVector<bool>>("online");

    const QString offline = R"([{"cmd":"online","service":"network","value":false},)"
                            R"({"cmd":"online","service":"inspector","value":false},)"
                            R"({"cmd":"online","service":"update","value":false},)"
                            R"({"cmd":"online","service":"gps","value":false}])";
    QString online = offline;
    online.replace(QLatin1String("false"), QLatin1String("true"));

    QTest::newRow("offline") << QStringList { offline } << QVector<bool> { false };
    QTest::newRow("back online") << QStringList { offline, online } << QVector<bool> { false, true };
    QTest::newRow("stopped") << QStringList { "stop" } << QVector<bool> { false };
    QTest::newRow("stopped and started again") << QStringList { "stop", "start" } << QVector<bool> { false, true };
    QTest::newRow("gone without a goodbye") << QStringList { "vanish" } << QVector<bool> { false };
}

void TestSystemSim::servicesGone()
{
    QFETCH(QStringList, steps);
    QFETCH(QVector<bool>, online);

    QVERIFY(m_rig->start());
    QCOMPARE(views(), expectedViews(true));
    for (int i = 0; i < steps.size(); ++i) {
        const QString& step = steps.at(i);
        if (step == QLatin1String("stop"))
            m_rig->sim().stop();
        else if (step == QLatin1String("start"))
            m_rig->sim().start(m_broker.host(), m_broker.port());
        else if (step == QLatin1String("vanish"))
            m_rig->vanish();
        else
            QVERIFY(m_rig->run(step));
        const QStringList expected = expectedViews(online.at(i));
        QVERIFY2(waitUntil([&] { return views() == expected; }), qPrintable(step));
    }
}

void TestSystemSim::linkLostAndBack()
{
    QVERIFY(m_rig->start());
    const QStringList online = expectedViews(true);

    // Losing its link only the update client says so; the others keep what they last heard.
    QStringList whileDown;
    const QMetaObject::Connection watch
        = connect(&m_rig->mqtt(), &manager::MqttClient::disconnected, this, [&] { whileDown = views(); });
    const bool back = m_rig->reconnect();
    disconnect(watch);
    QVERIFY(back);
    QStringList down = online;
    down.replace(3, QStringLiteral("update: Disconnected, 1.0.0, "));
    QCOMPARE(whileDown, down);

    // Back, the clients ask again for what the services do not publish by themselves.
    QCOMPARE(views(), online);
    for (const char* method : { "/ethernet/state/get", "/ethernet/config/get" })
        QCOMPARE(SimRig::received(m_rig->simNetwork(), method).size(), 2);
    for (const char* method : { "/audio/get", "/stats/memory/get", "/stats/disk/get", "/stats/cpu/get" })
        QCOMPARE(SimRig::received(m_rig->simInspector(), method).size(), 2);
    QCOMPARE(SimRig::received(m_rig->simUpdate(), "/status/get").size(), 2);
    QVERIFY(m_rig->simGps().requests().isEmpty());
}

void TestSystemSim::transportFaults_data()
{
    QTest::addColumn<TransportFault>("fault");
    QTest::addColumn<Seen>("seen"); // the parse errors logged, and what the pages show afterwards

    const QStringList online = expectedViews(true);
    const QStringList offline = expectedViews(false);
    const auto shown = [&online](int line, const QString& view) {
        QStringList views = online;
        views.replace(line, view);
        return views;
    };
    const QString error = QStringLiteral("Failed to parse JSON message: ");

    // The network client sees the Ethernet documents too, and fails on them as well; an empty document empties the
    // interface.
    addTransportFaultRows("Ethernet state", "network", "/ethernet/state/get", LateMs,
        TransportFailures<Seen> { { {}, online }, { {}, online },
            { { "[Network][Ethernet] " + error + "illegal value", "[Network] " + error + "illegal value" }, online },
            { {}, shown(1, "ethernet: , , auto, ") }, { {}, shown(0, offline.at(0)) } });
    addTransportFaultRows("audio volume", "inspector", "/audio/get", LateMs,
        TransportFailures<Seen> { { {}, online }, { {}, online },
            { { "[Inspector] " + error + "illegal value" }, online }, { {}, shown(2, "inspector: online, sim-1.0, 0") },
            { {}, shown(2, offline.at(2)) } });
    addTransportFaultRows("update status", "update", "/status/get", LateMs,
        TransportFailures<Seen> { { {}, online }, { {}, online }, { { "[Update] " + error + "illegal value" }, online },
            { {}, shown(3, "update: , , ") }, { {}, shown(3, offline.at(3)) } });
    // The GPS client logs the payload; its own request comes back to it as an empty one.
    addTransportFaultRows("GPS status and position", "gps", "/enable", LateMs,
        TransportFailures<Seen> { { { error }, online }, { { error }, online },
            { { error, error + "{\"completed\":tru", error + "{\"completed\":tru" }, online },
            { { error, error, error }, online }, { { error }, shown(4, offline.at(4)) } });
}

void TestSystemSim::transportFaults()
{
    QFETCH(TransportFault, fault);
    QFETCH(Seen, seen);

    QVERIFY(m_rig->start());
    SimService& target = m_rig->service(fault.service);
    QVERIFY(m_rig->run(fault.command()));
    QVERIFY(m_rig->fence());
    const int asked = SimRig::received(target, fault.method).size();
    const int published = target.publications().size();
    LogCapture log;

    if (fault.service == QLatin1String("network"))
        m_rig->ethernet().reset();
    else if (fault.service == QLatin1String("inspector"))
        m_rig->inspector().refresh();
    else if (fault.service == QLatin1String("update"))
        m_rig->update().refresh();
    else
        QVERIFY(m_rig->gps().enable());
    QVERIFY(m_rig->handled(target, fault.method, asked + 1));
    if (fault.kind == TransportFault::LateReply) {
        // The answer is out once the service published under its base again.
        QVERIFY(waitUntil([&] {
            const auto publications = target.publications();
            for (int i = published; i < publications.size(); ++i) {
                if (publications.at(i).topic.startsWith(target.base() + QLatin1Char('/')))
                    return true;
            }
            return false;
        }));
        QVERIFY(m_rig->fence());
    }

    QStringList errors;
    for (const LogCapture::Line& line : log.lines()) {
        if (line.text.contains(QLatin1String("Failed to parse JSON message")))
            errors.append(line.text);
    }
    QCOMPARE(errors, seen.first);
    QCOMPARE(views(), seen.second);
}

QTEST_GUILESS_MAIN(TestSystemSim)
#include "tst_systemsim.moc"
