#pragma once

// Stand-ins for the program's objects that the pages read: the controller ("manager"), the terminal with its
// camera manager, devices and clock ("terminal"), the network client ("network"), the I/O board ("board"), the
// system inspector ("inspector"), the event log ("eventLogManager") and the diagnostics. They carry exactly the
// properties and signals the pages bind to, so that a page that reads anything else shows up as a QML warning in the
// tests.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTranslator>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlPropertyMap>

// A plain record of values for QML (a device's identity and state, an IPv4 record, the update client): every key the
// test inserts reads as a property. Writes from QML and calls of the invokables are recorded, so that a test can tell
// a technician's action from a binding; a key with an accepted pattern refuses other values, keeping its own.
class MockObject : public QQmlPropertyMap
{
    Q_OBJECT

public:
    explicit MockObject(QObject* parent = nullptr);
    // Values as QML wrote them, "key=value", in order.
    QStringList writes;
    // Invokables as QML called them, "name(argument)", in order.
    QStringList calls;
    QVariantMap accepted; // key -> QRegularExpression pattern of the values it takes

    Q_INVOKABLE void save() { calls.append(QStringLiteral("save()")); }
    Q_INVOKABLE void check() { calls.append(QStringLiteral("check()")); }
    Q_INVOKABLE void install() { calls.append(QStringLiteral("install()")); }
    Q_INVOKABLE void setAudioVolume(int value);
    Q_INVOKABLE void audioPlay(const QString& file) { calls.append(QStringLiteral("audioPlay(%1)").arg(file)); }

protected:
    template<class Derived>
    MockObject(Derived* derived, QObject* parent)
        : QQmlPropertyMap(derived, parent)
    {
    }
    QVariant updateValue(const QString& key, const QVariant& input) override;
};

// The I/O board: the brightness it keeps, and the writes of the page. A write is taken at once.
class MockBoard : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int displayBrightness READ displayBrightness WRITE setDisplayBrightness NOTIFY displayBrightnessChanged)

public:
    using QObject::QObject;
    int displayBrightness() const { return brightness; }
    void setDisplayBrightness(int value);
    QList<int> writes;
    int brightness = 60;

signals:
    void displayBrightnessChanged();
};

// The clock: as the real one, a write changes nothing until the system has answered, which the test does with
// answer(); a server it refuses, and each answer to a server change, announce the server whether or not it changed.
// Writes and calls are recorded as MockObject does.
class MockClock : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList timezones MEMBER m_timezones NOTIFY timezonesChanged)
    Q_PROPERTY(QString timezone READ timezone WRITE setTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled READ ntpEnabled WRITE setNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced MEMBER m_ntpSynced NOTIFY ntpSyncedChanged)

public:
    using QObject::QObject;
    QString timezone() const { return m_timezone; }
    QString ntpServer() const { return m_ntpServer; }
    bool ntpEnabled() const { return m_ntpEnabled; }
    void setTimezone(const QString& zone) { writes.append(QStringLiteral("timezone=") + zone); }
    void setNtpServer(const QString& server);
    void setNtpEnabled(bool enabled) { writes.append(QStringLiteral("ntpEnabled=") + QVariant(enabled).toString()); }

    // What the clock shows once the system has answered (or has changed by itself): "timezones", "timezone",
    // "ntpServer", "ntpEnabled" or "ntpSynced".
    void answer(const QString& key, const QVariant& value);
    QVariant value(const QString& key) const { return property(key.toLatin1().constData()); }

    QStringList writes;
    QStringList calls;
    QString acceptedServers; // QRegularExpression pattern of the servers it takes

    Q_INVOKABLE void refresh() { calls.append(QStringLiteral("refresh()")); }
    Q_INVOKABLE void ntpSync() { calls.append(QStringLiteral("ntpSync()")); }

signals:
    void timezonesChanged();
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();

private:
    QStringList m_timezones;
    QString m_timezone;
    QString m_ntpServer;
    bool m_ntpEnabled = false;
    bool m_ntpSynced = false;
};

// The event log: a list of records, and the filters the page asked for.
class MockEventLog : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant data READ data NOTIFY dataChanged)

public:
    using QObject::QObject;
    QVariant data() const { return QVariant::fromValue(m_events); }
    void setEvents(const QList<QObject*>& events);
    QStringList filters;
    QStringList periods;

public slots:
    void applyFilter(const QString& name) { filters.append(name); }
    void applyFilterPeriod(const QString& period) { periods.append(period); }

signals:
    void dataChanged();

private:
    QList<QObject*> m_events;
};

// The diagnostics: the technician's answers, the current test's percentage, and the requests of the card page. A
// test is told to the page as a record with the test's `id` and `name`, as the real signals carry it.
class MockDiagnostics : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString buzzer MEMBER buzzer NOTIFY resultChanged)
    Q_PROPERTY(QString leds MEMBER leds NOTIFY resultChanged)
    Q_PROPERTY(QString speaker MEMBER speaker NOTIFY resultChanged)
    Q_PROPERTY(QString cardScan MEMBER cardScan NOTIFY resultChanged)
    Q_PROPERTY(QString lightSensor MEMBER lightSensor NOTIFY resultChanged)
    Q_PROPERTY(QString rgbTest MEMBER rgbTest NOTIFY resultChanged)
    Q_PROPERTY(QString testPercent MEMBER testPercent NOTIFY testProgress)

public:
    using QObject::QObject;
    QString buzzer, leds, speaker, cardScan, lightSensor, rgbTest;
    QString testPercent = QStringLiteral("0");
    QString qr
        = QStringLiteral("LT-0001;2026-12-12 22:00;1.4.2;0.0.13;;;;OK;OK;OK;OK;OK;OK;OK;OK;OK;OK;OK;OK;ERROR;;OK;OK");
    QStringList requests;
    static QVariantMap test(const QString& name, const QString& id = QString());

public slots:
    void performTestQml(const QString& name, int numberOfCards);
    bool cancelTest();
    void saveReport();
    // The QR image of the report's values (qr), drawn as the diagnostics draw it.
    QString generateQr() const;

signals:
    void resultChanged();
    void saveReportFinished(bool result, const QString& message);
    void testStarted(const QVariantMap& test);
    void testProgress(const QVariantMap& test);
    void testFinished(const QVariantMap& test);
};

class MockManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString messageTr READ messageTr NOTIFY messageTrChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString container READ container NOTIFY containerChanged)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(MockObject* update READ update CONSTANT)
    Q_PROPERTY(MockDiagnostics* diagnostics READ diagnostics CONSTANT)

public:
    explicit MockManager(QObject* parent = nullptr);
    ~MockManager() override;

    QString screen() const { return m_screen; }
    void setScreen(const QString& screen);
    QString language() const { return m_language; }
    // As the controller does: the Greek translation for every language but English, the default locale, one signal.
    void setLanguage(const QString& language);
    QString dynTr() const { return QString(); }
    QString message() const { return m_message; }
    QString messageTr() const { return m_messageTr; }
    QString plate() const { return m_plate; }
    QString container() const { return m_container; }
    bool showCursor() const { return m_showCursor; }
    void setShowCursor(bool show);
    bool showErrorDesc() const { return m_showErrorDesc; }
    void setShowErrorDesc(bool show);
    int displayOffMin() const { return m_displayOffMin; }
    void setDisplayOffMin(int minutes);
    MockObject* update() { return &m_update; }
    MockDiagnostics* diagnostics() { return &m_diagnostics; }

    // The maintenance PIN that the login accepts.
    QString goodPin = QStringLiteral("1234");
    QStringList pins;
    // "logout", "reboot", "shutdown", "exit" in the order the pages asked.
    QStringList requests;
    // Every write of the pages to a stored setting, "name=value", in order.
    QStringList writes;

    // A controller message: translated in the context "GUIManager", with its English source beside it.
    void showMessage(const char* source);
    // A text shown as it is (a session's error): the English line is left alone, as the controller leaves it.
    void setMessage(const QString& message);
    void setMessageTr(const QString& messageTr);
    void setPlate(const QString& plate);
    void setContainer(const QString& container);

    int maintenanceRequests() const { return m_maintenanceRequests; }

public slots:
    void setMaintenanceScreen();
    void settingsLoginRequest(const QString& pin);
    void settingsLogoutRequest() { requests.append(QStringLiteral("logout")); }
    void rebootRequest() { requests.append(QStringLiteral("reboot")); }
    void shutdownRequest() { requests.append(QStringLiteral("shutdown")); }
    void exitRequest() { requests.append(QStringLiteral("exit")); }

signals:
    void screenChanged();
    void languageChanged();
    void messageChanged();
    void messageTrChanged();
    void plateChanged();
    void containerChanged();
    void showCursorChanged();
    void maintenanceScreenRequested();
    void settingsAccessGranted();
    void settingsAccessDenied();
    void showErrorDescChanged();
    void displayOffMinChanged();

private:
    QString m_screen;
    QString m_language;
    QString m_message;
    QString m_messageTr;
    QString m_plate;
    QString m_container;
    bool m_showCursor = true;
    bool m_showErrorDesc = false;
    int m_displayOffMin = 3;
    MockObject m_update;
    MockDiagnostics m_diagnostics;
    int m_maintenanceRequests = 0;
    QTranslator m_translator;
    bool m_translatorLoaded = false;
};

class MockCameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList camerasIPsList READ camerasIPsList NOTIFY camerasIPsChanged)

public:
    using QObject::QObject;
    QVariantList camerasIPsList() const { return m_list; }
    void setCamerasIPsList(const QVariantList& list);
    int triggers = 0;

public slots:
    void cameraDiagnosticsTrigger() { ++triggers; }

signals:
    void camerasIPsChanged();
    void diagnosticsTrigger(const QString& type, const QString& res);

private:
    QVariantList m_list;
};

class MockTerminal : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(MockCameraManager* cameras READ cameras CONSTANT)
    Q_PROPERTY(QString customsId MEMBER customsId CONSTANT)
    Q_PROPERTY(QString locationId MEMBER locationId CONSTANT)
    Q_PROPERTY(int uptime MEMBER uptime CONSTANT)
    Q_PROPERTY(MockObject* barrier READ barrier CONSTANT)
    Q_PROPERTY(MockObject* dispenser READ dispenser CONSTANT)
    Q_PROPERTY(MockObject* rfid READ rfid CONSTANT)
    Q_PROPERTY(MockClock* clock READ clock CONSTANT)
    Q_PROPERTY(MockObject* button READ button CONSTANT)
    Q_PROPERTY(MockObject* loop READ loop CONSTANT)

public:
    static constexpr const char* entryLane = "CARD_VENDING_MACHINE";
    static constexpr const char* exitLane = "CARD_COLLECTION_MACHINE";

    explicit MockTerminal(QObject* parent = nullptr);
    QString type() const { return m_type; }
    void setType(const QString& type);
    QString reason() const { return m_reason; }
    void setReason(const QString& reason);
    QString serialNum() const { return m_serialNum; }
    void setSerialNum(const QString& serialNum);
    MockCameraManager* cameras() { return &m_cameras; }
    MockObject* barrier() { return &m_barrier; }
    MockObject* dispenser() { return &m_dispenser; }
    MockObject* rfid() { return &m_rfid; }
    MockClock* clock() { return &m_clock; }
    MockObject* button() { return &m_button; }
    MockObject* loop() { return &m_loop; }
    QString customsId = QStringLiteral("1102");
    QString locationId = QStringLiteral("GR-PIR");
    int uptime = 3600;

signals:
    void typeChanged();
    void stateChanged();
    void serialNumChanged();

private:
    QString m_type = QString::fromLatin1(entryLane);
    QString m_reason;
    QString m_serialNum;
    MockCameraManager m_cameras;
    MockObject m_barrier;
    MockObject m_dispenser;
    MockObject m_rfid;
    MockClock m_clock;
    MockObject m_button;
    MockObject m_loop;
};

class MockIPv4 : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString address MEMBER address NOTIFY changed)
    Q_PROPERTY(QString mask MEMBER mask NOTIFY changed)
    Q_PROPERTY(QString gateway MEMBER gateway NOTIFY changed)
    Q_PROPERTY(QString dns0 MEMBER dns0 NOTIFY changed)
    Q_PROPERTY(QString dns1 MEMBER dns1 NOTIFY changed)

public:
    using QObject::QObject;
    QString address;
    QString mask;
    QString gateway;
    QString dns0;
    QString dns1;

signals:
    void changed();
};

// The wired connection: its state texts as a record, its IPv4 records, the method and save() recorded.
class MockEthernet : public MockObject
{
    Q_OBJECT

public:
    explicit MockEthernet(QObject* parent = nullptr);
    MockIPv4* ipv4() { return &m_ipv4; }
    MockIPv4* config() { return &m_config; }

private:
    MockIPv4 m_ipv4 { this };
    MockIPv4 m_config { this };
};

class MockNetwork : public MockObject
{
    Q_OBJECT

public:
    explicit MockNetwork(QObject* parent = nullptr);
    MockEthernet* ethernet() { return &m_ethernet; }
    MockObject* primaryConnection() { return &m_primary; }

private:
    MockEthernet m_ethernet { this };
    MockObject m_primary { this };
};
