#pragma once

#include <QByteArray>
#include <QFile>

// Bytes this process has read from files and pipes so far, from the kernel's count: a test that a file is refused
// unread compares it before and after.
inline qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}
