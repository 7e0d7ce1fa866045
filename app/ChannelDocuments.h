#pragma once

#include "app/Test.h"
#include "common/ConfigCheck.h"
#include "lane/CameraManager.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// What the control channel publishes and how it reads what it receives, as functions of the values involved: the
// info, status and configuration documents, the answers to the remote requests, the request ids and response topics,
// the check of a configuration change and the payload as the log may show it. The controller gathers the values and
// publishes; everything here is pure, so the documents' form is checked without a broker.
namespace ChannelDocuments {

// The fixed text that stands for the two secrets in the configuration document and the log; a change carrying it
// for a secret leaves the secret as stored.
using ConfigCheck::SecretMask;

// The text of every document and answer: indented by four spaces, keys in ascending order, a line feed at the end.
QByteArray text(const QJsonObject& document);

struct Info
{
    QString customsId;
    QString customsName;
    QString locationId;
    QString locationName;
    QString serialNum;
    QString type;
    QString version;
};

QJsonObject info(const Info& values);

struct Status
{
    struct Barrier
    {
        bool isOpen = false;
        QDateTime lastChange;
        QString state;
    };
    struct Box
    {
        int capacity = 0;
        int count = 0;
        QString level;
        int percent = 0;
    };
    struct Button
    {
        bool isPressed = false;
        QDateTime lastChange;
    };
    struct Camera
    {
        QString lastPlate;
        QDateTime lastTrigger;
        QString name;
        QString state;
        QString type;
    };
    struct CardBo
    {
        QString blacklist;
        int failed = 0;
        QDateTime lastComms;
        int pending = 0;
        QString reason;
        QString state;
    };
    struct Esb
    {
        QDateTime lastComms;
        QString reason;
        QString state;
        QString version;
    };
    struct Loop
    {
        bool isOccupied = false;
        QDateTime lastChange;
    };
    struct Zone
    {
        bool isEnabled = false;
        bool isOccupied = false;
        QDateTime lastChange;
    };

    Barrier barrier;
    Box box;
    Button button;
    QList<Camera> cameras;
    CardBo cardBo;
    QString cardLevel;
    int cardLevelPercent = 0;
    QString error;
    Esb esb;
    Loop loop;
    bool occupied = false;
    QString state;
    bool technician = false;
    int uptime = 0;
    Zone zone;
};

QJsonObject status(const Status& values);

// The configuration store's JSON form as the channel publishes it: the two secrets as the mask, and the password of
// every URL too ("http://user:****@host").
QJsonObject config(QJsonObject stored);

using ConfigCheck::MaxTextLength;

// A configuration change checked as a whole before anything is stored: either the members to store (secrets that
// carry the mask left out) or the first member refused, with the reason.
struct ConfigChange
{
    QJsonObject accepted;
    QString refusedKey; // "group/name", a group, or empty for the payload itself
    QString why; // empty: accepted
    bool isRefused() const { return !why.isEmpty(); }
};

// The payload parsed into "group/name" settings and checked as the terminal checks every setting from outside
// (ConfigCheck::check): the change is refused as a whole when one member is.
ConfigChange checkConfigChange(
    const QByteArray& payload, const QVariantMap& defaults, const ConfigCheck::Current& current = {});

// The payload of a received message as one log line may show it: the secrets of a configuration change masked,
// control characters escaped, cut when long. A configuration change that does not parse is not shown at all, since
// it may still hold a secret.
QString loggedPayload(const QByteArray& payload, bool isConfigChange);

// A test request: "mode" as text ("" when missing or not text) and "numberOfCards" as an integer (0 when missing or
// not a number); a payload that is not an object asks for nothing.
struct TestRequest
{
    QString mode;
    int numberOfCards = 0;
};
TestRequest testRequest(const QByteArray& payload);

// The cameras a trigger request names: each element of the array as text ("" for one that is not), in order; a
// payload that is not an array names none (which the camera manager takes as all).
QStringList cameraNames(const QByteArray& payload);

// The request id: the last level of a topic that contains "/request/", else empty.
QString requestId(const QByteArray& topic);
// base + path, then "/" + id when there is one.
QString responseTopic(const QString& base, const QString& path, const QString& id);

// The answers.
QJsonObject testProgress(const Test& test);
QJsonObject testResponse(const Test& test);
// A test request refused before any test exists: its mode and no cards.
QJsonObject refusedTest(const QString& mode, const QString& error);
// "result" and "error" (null when empty): the cancel and box reset answers.
QJsonObject result(bool ok, const QString& error = {});
// The readings in ascending order of camera name.
QJsonObject cameraTrigger(const manager::CameraManager::Readings& readings);

} // namespace ChannelDocuments
