#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class ComponentLog;
class QTimer;

namespace manager {

class MqttClient;

// Common ground of the clients of the local device services (network, inspector, update, GPS, RFID reader, card
// dispenser). Each client mirrors one service's documents under a base topic of its own; all of them hang on the one
// application MqttClient, which they neither own nor configure, and which hands every message to every client. What
// is shared lives here: the base topic and its substring filter, plain QoS 0 publications, the request counter, and
// the checks that keep a malformed document from reaching a client's state, and the reading of every message by a
// client's table of topics. Each client keeps its own properties, and connects the shared client's other signals to
// its own handlers.
class ServiceClient : public QObject
{
    Q_OBJECT

public:
    QString base() const { return m_base; }

protected:
    // A member a document may carry, by its path ("device/state": the member state of the object device), and the
    // type it must have when it is there.
    struct Member
    {
        enum Type { Object, String, Bool, Int };
        const char* path; // ASCII
        Type type;
    };

    // One topic of a client's table: the suffix after the base, the members its document may carry, a further
    // condition the document must meet (none: the members decide), and what the client does with it.
    struct Route
    {
        QString suffix;
        QList<Member> members;
        std::function<bool(const QJsonObject& document)> check;
        std::function<void(const QJsonObject& document, const QString& topic)> handle;
    };

    // A client's table: what of a payload is parsed (none: the payload as received), the critical line (after the
    // prefix) for a text that does not parse, given the parser's own text, the topics in the order they are
    // compared, and whether a topic under the base that no row names is parsed too, so that a malformed one is
    // reported before it is dropped.
    struct Routes
    {
        std::function<QByteArray(const QByteArray& payload)> text;
        std::function<QString(const QString& topic, const QByteArray& text, const QString& error)> parseError;
        QList<Route> routes;
        bool parsesEveryTopic = false;
    };

    ServiceClient(MqttClient& mqtt, const QString& base, QObject* parent);

    // A row's handler: the client's member function that takes the document and its topic.
    template<class Client>
    static std::function<void(const QJsonObject& document, const QString& topic)> call(
        Client* client, void (Client::*handler)(const QJsonObject& document, const QString& topic))
    {
        return [client, handler](
                   const QJsonObject& document, const QString& topic) { (client->*handler)(document, topic); };
    }

    // From now on every message of the shared client is read by the table, its lines written to log (which must
    // outlive the client). Called once by each client's constructor, when the members the handlers use stand: the
    // order in which the clients listen is the order in which they see each message.
    void listen(Routes routes, const ComponentLog& log);

    // The table of a system service's client: every topic under the base is parsed, an empty payload counts as the
    // empty object, and one that does not parse gives "Failed to parse JSON message: " with the parser's text.
    static Routes documentRoutes(QList<Route> routes);
    // The critical line of a client that quotes the payload that did not parse rather than the parser.
    static QString quotedParseError(const QString& topic, const QByteArray& payload, const QString& error);

    MqttClient& mqtt() const { return m_mqtt; }
    QString topic(const QString& suffix) const { return m_base + suffix; }

    // Every client sees every message of the shared client; this test, deliberately a substring and not a prefix
    // match, is what separates them.
    bool concerns(const QString& topic) const { return topic.contains(m_base); }

    // QoS 0, not retained; false when the shared client is not connected (the message is then lost).
    bool publish(const QString& suffix, const QByteArray& payload);

    // Id of the next request: the counter is raised first, so the first request has id "1".
    QString nextRpcId();

    // A client's periodic refresh: stopped by 0, refused with a warning for a negative interval, otherwise started
    // (true: the caller refreshes at once too).
    static bool startMonitor(QTimer& timer, int msec, const ComponentLog& log);

    // True when the key is missing or holds a whole number within the int range.
    static bool absentOrInt(const QJsonObject& object, const QString& key);

    // Stores value and returns true when it differs from member; the caller emits the change signal.
    template<class T> static bool assign(T& member, const T& value)
    {
        if (member == value)
            return false;
        member = value;
        return true;
    }

private:
    // A message of the shared client, read by the table. A topic outside the base is dropped unread, and so is one
    // equal to no row's unless the table parses every topic: the client's own requests and their responses come by
    // here too, and a malformed response is the request's failure, reported once by the transport. Otherwise the
    // payload's text is parsed (a failure gives the table's critical line); a document whose members have the wrong
    // types, or that fails the row's condition, is refused whole with a warning, so that it cannot leave half of its
    // values applied or turn garbage into a state; any other goes to the row's handler.
    void route(const QByteArray& payload, const QString& topic) const;
    // Parses a document. A top-level array yields an empty object. On a parse error returns false and fills error
    // with the parser's text.
    static bool parseObject(const QByteArray& payload, QJsonObject& object, QString& error);
    // True when the value is missing or of the type.
    static bool fits(const QJsonValue& value, Member::Type type);

    MqttClient& m_mqtt;
    const QString m_base;
    Routes m_routes;
    const ComponentLog* m_log = nullptr;
    quint64 m_rpcCounter = 0;
};

} // namespace manager
