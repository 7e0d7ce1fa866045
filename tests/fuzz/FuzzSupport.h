// What the fuzz targets share: one application object per process, with its home, settings and scratch files in a
// folder of its own (on a memory file system where there is one, so the store's synchronous commits cost nothing), the
// log lines of the input under way kept and dropped, and the checks that end the run on a broken promise.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzz {

inline void check(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The lines logged since the last clear().
struct LogLines
{
    QList<QPair<QtMsgType, QString>> lines;

    bool contains(const QString& text) const
    {
        for (const auto& line : lines) {
            if (line.second.contains(text))
                return true;
        }
        return false;
    }
    bool any(QtMsgType type) const
    {
        for (const auto& line : lines) {
            if (line.first == type)
                return true;
        }
        return false;
    }
};

inline LogLines& log()
{
    // Never destroyed: objects that go at exit still log.
    static LogLines* lines = new LogLines;
    return *lines;
}

// A log line is one line of text: nothing from a peer may end it, start another, or reach the terminal it is shown
// on as a control. The lines that list several values on purpose put a line feed between them; nothing else passes.
inline bool isOneLine(const QString& text)
{
    for (const uint c : text.toUcs4()) {
        if (c == '\n')
            continue;
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029)
            return false;
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Format || category == QChar::Other_Surrogate)
            return false;
    }
    return true;
}

inline void keepLine(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    check(isOneLine(text), "a log line carries control or format characters");
    log().lines.append({ type, text });
}

// The scratch folder of this process.
inline QString scratch()
{
    static std::unique_ptr<QTemporaryDir> folder;
    if (!folder) {
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        folder = std::make_unique<QTemporaryDir>(base + QStringLiteral("/lane-fuzz-XXXXXX"));
        check(folder->isValid(), "no scratch folder");
    }
    return folder->path();
}

// Sets up the process once: the environment first (home, settings, time zone), then the application object.
inline void start()
{
    // Never destroyed: at exit Qt's own globals may already be gone.
    static QCoreApplication* app = nullptr;
    if (app)
        return;
    const QByteArray home = scratch().toUtf8();
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/.config");
    qputenv("XDG_DATA_HOME", home + "/.local/share");
    qputenv("XDG_CACHE_HOME", home + "/.cache");
    qputenv("TZ", "UTC");
    qputenv("LC_ALL", "C.UTF-8");
    static int argc = 1;
    static char name[] = "lane-fuzz";
    static char* argv[] = { name, nullptr };
    app = new QCoreApplication(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("orvo"));
    QCoreApplication::setApplicationName(QStringLiteral("lane-fuzz"));
    // Debug lines are built only when enabled: they are, so that their formatting of hostile values runs too.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    qInstallMessageHandler(keepLine);
}

// Begins an input: the lines of the last one go.
inline void begin()
{
    log().lines.clear();
}

// What an object shows: its readable properties, the objects it points to followed into theirs.
inline QStringList shown(const QObject* object, int depth = 0)
{
    QStringList values;
    if (!object || depth > 2)
        return values;
    const QMetaObject* meta = object->metaObject();
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QVariant value = property.read(object);
        QString text = QString::fromLatin1(property.name()) + QLatin1Char('=');
        if (value.canConvert<QObject*>())
            values += shown(value.value<QObject*>(), depth + 1);
        else if (value.canConvert<QString>())
            text += value.toString();
        else
            text += QString::fromLatin1(value.typeName());
        values += text;
    }
    return values;
}

// The input's bytes up to the separator, one message after another.
inline QList<QByteArray> messages(const uint8_t* data, size_t size, const QByteArray& separator, int most)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QList<QByteArray> parts;
    int from = 0;
    while (parts.size() < most - 1) {
        const int at = bytes.indexOf(separator, from);
        if (at < 0)
            break;
        parts.append(QByteArray(bytes.constData() + from, at - from));
        from = at + separator.size();
    }
    parts.append(QByteArray(bytes.constData() + from, bytes.size() - from));
    return parts;
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    check(file.open(QIODevice::ReadOnly), "a file of the target cannot be read");
    return file.readAll();
}

} // namespace fuzz
