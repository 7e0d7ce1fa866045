#pragma once

#include "backend/CardBO.h"
#include "backend/ESB.h"
#include "backend/TerminalView.h"
#include "cards/CardIssuer.h"
#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "cards/StorageBox.h"
#include "lane/Barrier.h"
#include "lane/Button.h"
#include "lane/CameraManager.h"
#include "lane/Loop.h"
#include "lane/MIOBoard.h"
#include "system/Clock.h"
#include "system/Network.h"
#include "system/Update.h"
#include "terminal/DiagnosticsTarget.h"
#include "terminal/Session.h"
#include "terminal/Zone.h"

#include <QByteArray>
#include <QDateTime>
#include <QFileSystemWatcher>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class Config;
class Engine;

namespace Backend {
class Database;
} // namespace Backend

namespace manager {
class MqttClient;
} // namespace manager

// The root object of the lane: it builds and owns the lane's device clients (card reader and dispenser with the card
// issuer and the storage box, network and update clients, the I/O board with the driver's button and the vehicle
// loop, the barrier, the clock and the cameras), the local store, the vehicle session and, as they come, the
// back-office clients, the next-zone guard and the lane engine. It knows who it is (serial number, customs and
// location ids, each the configured value or read from the file it names and watched there) and which lane it
// serves (the type follows the dispenser model), and offers all of it to the operator interface, the status documents
// and the back-office clients. It also takes simulated lane inputs and a manual barrier opening from fixed MQTT
// topics. The controller owns it with the configuration store and the shared MQTT client, which outlive it, and calls
// start() last in its wiring. It is the view of the terminal that the card back office and the weighing-server client
// read. It decides whether the lane may serve trucks (readiness: back office, hardware, identity, engine, in that
// order), holds the lane engine of its type and runs it only while the terminal is not in Error and no card-path test
// has paused it. It is also what the diagnostics test and report on. GUI thread only.
class Terminal : public Backend::TerminalView, public DiagnosticsTarget
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(int uptime READ uptime NOTIFY uptimeChanged)
    Q_PROPERTY(Session* session READ session NOTIFY sessionChanged)
    Q_PROPERTY(manager::Barrier* barrier READ barrier NOTIFY barrierChanged)
    Q_PROPERTY(manager::Button* button READ button NOTIFY buttonChanged)
    Q_PROPERTY(manager::CameraManager* cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(manager::Clock* clock READ clock NOTIFY clockChanged)
    Q_PROPERTY(manager::Dispenser* dispenser READ dispenser NOTIFY dispenserChanged)
    Q_PROPERTY(manager::Loop* loop READ loop NOTIFY loopChanged)
    Q_PROPERTY(manager::RFID* rfid READ rfid NOTIFY rfidChanged)
    Q_PROPERTY(manager::Network* network READ network CONSTANT)
    Q_PROPERTY(manager::MIOBoard* board READ board CONSTANT)
    Q_PROPERTY(manager::Update* update READ update CONSTANT)
    Q_PROPERTY(StorageBox* storageBox READ storageBox CONSTANT)
    Q_PROPERTY(Backend::ESB* esb READ esb CONSTANT)
    Q_PROPERTY(Zone* zone READ zone CONSTANT)

public:
    enum State : int {
        Init = 0,
        Busy = 1,
        Ready = 2,
        Error = 3,
        Stopped = 4,
    };
    Q_ENUM(State)

    // Dispenser models and the terminal types they make.
    static const QString EntryModel; // "ELR19093"
    static const QString ExitModel; // "ELG0909"
    static const QString EntryType; // "CARD_VENDING_MACHINE"
    static const QString ExitType; // "CARD_COLLECTION_MACHINE"

    // The fixed topics of simulated lane inputs and the manual barrier; they do not follow "mqtt/base".
    static const QStringList SimulationTopics;

    // How long after its creation a file that appears in a watched directory is still taken as new.
    static constexpr int CreatedRecentlyMs = 2000;
    // The largest identity file read; an identity is a short text.
    static constexpr qint64 MaxIdentityBytes = 4096;

    // "Now" for the age of a new identity file; the system's clock unless a test moves it.
    using Now = std::function<QDateTime()>;

    // Makes the lane engine of a terminal type, shared and without a Qt parent; null for a type it has no engine for.
    using EngineFactory = std::function<QSharedPointer<Engine>(Terminal* terminal, const QString& type)>;
    // The lane's own engines.
    static QSharedPointer<Engine> createLaneEngine(Terminal* terminal, const QString& type);

    // What the readiness checks read.
    struct ReadinessInputs
    {
        bool passage = false; // the session is above Idle: a truck is being served
        std::optional<Backend::CardBO::State> backOffice; // none without a card back-office client
        manager::CardIssuer::State issuer = manager::CardIssuer::Init;
        QString issuerReason;
        bool barrierActive = false;
        bool barrierPriority = false;
        QString deviceId;
        QString customsId;
        QString locationId;
        QString type;
        bool engine = false; // the terminal has its engine, or has just made it
    };
    struct Readiness
    {
        State state = Init;
        QString reason;
        bool operator==(const Readiness& other) const { return state == other.state && reason == other.reason; }
    };
    // The checks in order, the first failing one giving Error with its reason; nothing during a passage, whose
    // state is judged once it is over.
    static std::optional<Readiness> readiness(const ReadinessInputs& inputs);

    // programDirectory: where the cameras look for their settings file; the program's own directory when empty.
    // cameraListenAddress: where the cameras' pushes are taken; every address unless a test keeps to the loopback.
    Terminal(Config& config, manager::MqttClient& mqtt, QObject* parent = nullptr, const QString& programDirectory = {},
        const QHostAddress& cameraListenAddress = QHostAddress(QHostAddress::Any));
    // The same with the back-office client's waits shortened: for tests and the bench, the lane uses the defaults.
    Terminal(Config& config, manager::MqttClient& mqtt, const Backend::CardBO::Timing& backOfficeTiming,
        QObject* parent = nullptr, const QString& programDirectory = {},
        const QHostAddress& cameraListenAddress = QHostAddress(QHostAddress::Any));
    ~Terminal() override;

    QString type() const override { return m_type; }
    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    // "Init", "Busy", "Ready", "Error", "Stopped"; "Unknown" for any other value.
    static QString stateToStr(State state);
    // The session is anywhere but Idle: a truck is in the lane, or no engine drives it.
    bool isOccupied() const;
    QString serialNum() const override { return m_deviceId; }
    QString customsId() const override { return m_customsId; }
    QString locationId() const override { return m_locationId; }
    QString customsName() const;
    QString locationName() const;
    // Whole seconds of the system's monotonic clock, read afresh on every call.
    int uptime() const override;

    // The card supply: the cartridge at an entry lane, the storage box at an exit lane, 0 without a type.
    int cardLevelPercent() const;
    QString cardLevel() const override;

    Session* session() const { return m_session; }
    Session::State sessionState() const override { return m_session->state(); }
    manager::RFID* rfid() { return &m_rfid; }
    manager::Dispenser* dispenser() { return &m_dispenser; }
    StorageBox* storageBox() { return &m_storageBox; }
    manager::CardIssuer* cardIssuer() override { return &m_cardIssuer; }
    manager::Network* network() override { return &m_network; }
    manager::Update* update() { return &m_update; }
    manager::MIOBoard* board() override { return &m_board; }
    manager::Barrier* barrier() { return &m_barrier; }
    manager::Clock* clock() { return &m_clock; }
    manager::Button* button() { return &m_button; }
    manager::Loop* loop() { return &m_loop; }
    manager::CameraManager* cameras() { return &m_cameras; }
    // The configuration store the terminal was built on, which outlives it; the engines read their keys from it.
    Config& config() const { return m_config; }
    Backend::Database* database() const { return m_database; }
    Backend::CardBO* cardBO() const { return m_cardBO; }
    Backend::ESB* esb() const override { return m_esb; }
    Zone* zone() const { return m_zone; }

    // What the update client's status and progress tell the back office: the operation and its percentage, or
    // nothing for a status it is not told about.
    struct Progress
    {
        QString oper;
        int progress = 0;
    };
    static std::optional<Progress> updateProgressFor(const QString& status, int progressPercent);
    // The terminal type a dispenser model makes; empty for a model it does not know.
    static QString typeForModel(const QString& model);

    // What the heartbeat reports of the devices, the cameras and the network, and the software.
    Devices deviceStates() const override;
    QList<Camera> cameraStates() const override;
    Network networkSettings() const override;
    QString softwareVersion() const override;
    void startSoftwareUpdate(const QString& version, const QString& url, const QString& md5) override;

    // Test seam: "now" for the age of a new identity file.
    void setNow(Now now);
    // Test seam: the engines the terminal makes; createLaneEngine() unless set.
    void setEngineFactory(EngineFactory factory);
    Engine* engine() const { return m_engine.data(); }
    // The engine that drives the lane now: the terminal's, or else one let go that is still finishing its passage.
    Engine* laneEngine() const;
    // A card-path test holds the lane: no engine runs until resume().
    bool isPaused() const { return m_paused; }
    // Evaluates the readiness and sets the state; run by the links start() makes and by start().
    void updateState();
    // The paths the identity watcher follows, files and directories.
    QStringList watchedPaths() const;

public slots:
    void start();
    void stop();
    // For a card-path test: stops the engine and holds it stopped. Refused (false) while a truck is being served.
    bool pause() override;
    // The end of a test that paused the lane: the engine runs again where the terminal's state lets it.
    void resume() override;
    void resetBoxCount();

signals:
    void typeChanged();
    void stateChanged();
    void isOccupiedChanged();
    void serialNumChanged();
    void customsIdChanged();
    void locationIdChanged();
    // Declared for the interface and never emitted: a reader of uptime gets a fresh value on each read, and the
    // components are fixed for the terminal's life.
    void uptimeChanged();
    void barrierChanged();
    void buttonChanged();
    void camerasChanged();
    void clockChanged();
    void dispenserChanged();
    void loopChanged();
    void rfidChanged();
    // Each time an engine is created.
    void sessionChanged();
    void cardLevelChanged();
    void cardLevelPercentChanged();
    // updateProgress(oper, progress) comes with the view.
    void sessionStarted();
    void sessionFinished(bool result);

private:
    // One identity key and what it sets.
    struct Identity
    {
        QString key;
        void (Terminal::*set)(const QString&);
    };
    static const QList<Identity>& identities();

    void init();
    // The identity a key's text gives: the text itself, or the contents of the file it names.
    QString resolveIdentity(const QString& text);
    // The identity read from a file, watched from then on; empty when the file is missing (its directory is then
    // watched for it) or unreadable.
    QString loadIdentity(const QString& path);
    void setDeviceId(const QString& id);
    void setCustomsId(const QString& id);
    void setLocationId(const QString& id);
    void setType(const QString& type);
    void setState(State state, const QString& reason);
    void logStateReport() const;

    ReadinessInputs readinessInputs() const;
    void createEngine();
    void onTypeChanged();
    // Stops the engine and lets it go once the event loop has delivered what it had queued, so that nothing of it
    // still acts afterwards.
    void releaseEngine();
    void updateEngine();
    // Whether the engine may run now: the terminal is started and not in Error, and no test holds the lane.
    bool engineMayRun() const;

    void onFileChanged(const QString& path);
    void onDirectoryChanged(const QString& path);
    bool createdRecently(const QString& path) const;
    void onConfigChanged(const QVariantMap& changes);
    void onDispenserModelChanged();
    void onUpdateProgress();
    void onCardDisposed(Tag::Ptr card);
    void onButtonPressed();
    void onMqttReceived(const QByteArray& data, const QByteArray& from);
    void openBarrier();

    void link(const QMetaObject::Connection& connection) { m_links.append(connection); }
    void cutLinks();

    Config& m_config;
    QFileSystemWatcher m_watcher;
    manager::MqttClient& m_mqtt;
    manager::RFID m_rfid;
    manager::Dispenser m_dispenser;
    StorageBox m_storageBox;
    manager::CardIssuer m_cardIssuer;
    manager::Network m_network;
    manager::Update m_update;
    // The version of the last software update started.
    QString m_updateVersion;
    manager::MIOBoard m_board;
    manager::Barrier m_barrier;
    manager::Clock m_clock;
    manager::Button m_button;
    manager::Loop m_loop;
    manager::CameraManager m_cameras;
    Backend::Database* m_database = nullptr;
    Backend::CardBO* m_cardBO = nullptr;
    Backend::ESB* m_esb = nullptr;
    QString m_type;
    State m_state = Init;
    QString m_reason;
    QString m_deviceId;
    QString m_customsId;
    QString m_locationId;
    Session* m_session = nullptr;
    QSharedPointer<Engine> m_engine;
    Zone* m_zone = nullptr;

    // The links start() makes and stop() cuts.
    QList<QMetaObject::Connection> m_links;
    QMetaObject::Connection m_simulation;
    Now m_now;
    EngineFactory m_engineFactory;
    bool m_paused = false;
    // Engines let go, kept until they have retired and the event loop has delivered what was queued for them.
    QList<QSharedPointer<Engine>> m_released;
};
