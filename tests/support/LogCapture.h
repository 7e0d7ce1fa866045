#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records the log lines written while it exists, and passes them on to the handler that was installed before (the
// test framework's, so QTest::ignoreMessage keeps working). One at a time.
class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Line> lines() const;
    // Texts of the lines that start with prefix, in order.
    QStringList texts(const QString& prefix) const;
    // The same, leaving out debug lines: what a client says at the default log level.
    QStringList textsAboveDebug(const QString& prefix) const;
    // Texts of the lines of one type ("no warnings"), in order.
    QStringList texts(QtMsgType type) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);
};
