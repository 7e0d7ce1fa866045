#pragma once

#include "app/GUIManager.h"
#include "common/Config.h"
#include "support/SimRig.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

class MqttBroker;

// The operator interface controller as a test makes it: its configuration store and everything it writes in a folder
// of the test's own, on the test's broker, and the simulated lane it may be pointed at. The parts are open to the
// test; reset() ends them in the order the program does (controller, lane, store) and leaves nothing process-wide
// behind for the next test.
struct ControllerRig
{
    explicit ControllerRig(MqttBroker& broker);
    ~ControllerRig();
    ControllerRig(const ControllerRig&) = delete;
    ControllerRig& operator=(const ControllerRig&) = delete;

    // "Now" of the event log's records and the diagnostics' report in the short options.
    static const QDateTime Now;

    // Timed screens short and the terminal left in Init; translationFile: the Greek translation the test has.
    static GUIManager::Options shortOptions(const QString& translationFile);
    // The same with the terminal started at construction, as the program starts it.
    static GUIManager::Options startedOptions(const QString& translationFile);

    // What every test of the controller sets once for its process: its broker started, the log to standard error
    // only (captures stand under the logger's handler), the board reading simulated pins (there is no board library
    // here). False when the broker does not start.
    static bool initProcess(MqttBroker& broker);

    // A fresh folder; false when none can be made.
    bool init();
    void reset();

    // The controller with these values stored before it is made, on the broker under that base topic. An exit it
    // asks for is recorded in exits unless the options bring their own.
    GUIManager& make(const QString& base, const QVariantMap& values, GUIManager::Options options);
    // The controller made again as the program's restart makes it: the one before gone first, then a new store read
    // from the same file, nothing set in it, and a new controller with these options (completed as make() does).
    GUIManager& restart(GUIManager::Options options);
    // The simulated lane of that dispenser model (with or without its barrier controller), started, and the
    // configuration that points a terminal at it; empty when it does not start.
    QVariantMap startLane(const QString& model, bool barrier = true);
    // A message with an empty object on a topic, from another client of the broker (the lane's update service).
    bool publish(const QString& topic);
    bool connected(int timeoutMs = 10000);

    MqttBroker& broker;
    std::unique_ptr<QTemporaryDir> dir;
    // The working directory before init(), the test's folder until reset().
    QString previousDirectory;
    std::unique_ptr<Config> config;
    std::unique_ptr<GUIManager> manager;
    std::unique_ptr<SimRig> lane;
    QList<int> exits;

private:
    // The options pointed at the test's folder and loopback, with an exit recorded in exits unless they bring one.
    GUIManager::Options inFolder(GUIManager::Options options);
};
