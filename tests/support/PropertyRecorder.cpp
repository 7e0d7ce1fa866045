/*
 * Turns the signals of watched objects into Records by connecting each signal directly to an
 * invented slot index on this object and catching the call in qt_metacall. watch numbers those
 * slots after QObject's own methods, one per entry of m_sources, so the index left after QObject's
 * handling is the position in m_sources. onSignal then either reads every property the signal
 * notifies or copies the signal's arguments into QVariants. snapshot reads all properties of the
 * watched objects still alive, at the moment it is called.
 */
#include "support/PropertyRecorder.h"

#include <QMetaMethod>
#include <QMetaProperty>

PropertyRecorder::PropertyRecorder(QObject* object, const QString& prefix)
{
    watch(object, prefix);
}

void PropertyRecorder::watch(QObject* object, const QString& prefix)
{
    m_watched.append({ object, prefix });
    const QMetaObject* meta = object->metaObject();
    // QObject's own signals (destroyed, objectNameChanged) say nothing of the class.
    for (int index = QObject::staticMetaObject.methodCount(); index < meta->methodCount(); ++index) {
        const QMetaMethod method = meta->method(index);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        Source source { object, prefix, index, {} };
        for (int property = 0; property < meta->propertyCount(); ++property) {
            if (meta->property(property).notifySignalIndex() == index)
                source.properties.append(property);
        }
        // With N methods in QObject, the first source gets slot N and the second N+1; the
        // QObject::qt_metacall in qt_metacall takes N off again.
        const int slot = QObject::staticMetaObject.methodCount() + m_sources.size();
        // Only a connection that succeeded gets a source, so slot numbers and positions in
        // m_sources stay in step.
        if (QMetaObject::connect(object, index, this, slot, Qt::DirectConnection))
            m_sources.append(source);
    }
}

QStringList PropertyRecorder::names() const
{
    QStringList names;
    for (const Record& record : m_records)
        names.append(record.name);
    return names;
}

QVariantList PropertyRecorder::values(const QString& name) const
{
    QVariantList values;
    for (const Record& record : m_records) {
        if (record.name == name)
            values.append(record.value);
    }
    return values;
}

int PropertyRecorder::count(const QString& name) const
{
    int count = 0;
    for (const Record& record : m_records)
        count += record.name == name ? 1 : 0;
    return count;
}

QVariantMap PropertyRecorder::snapshot() const
{
    QVariantMap all;
    for (const auto& watched : m_watched) {
        // A watched object already destroyed is left out.
        if (!watched.first)
            continue;
        const QVariantMap properties = snapshot(watched.first, watched.second);
        // A later object's key overwrites an earlier one of the same name, as for two objects
        // watched without a prefix.
        for (auto it = properties.cbegin(); it != properties.cend(); ++it)
            all.insert(it.key(), it.value());
    }
    return all;
}

QVariantMap PropertyRecorder::snapshot(const QObject* object, const QString& prefix)
{
    QVariantMap properties;
    const QMetaObject* meta = object->metaObject();
    // objectName is QObject's, and says nothing of the class.
    for (int index = QObject::staticMetaObject.propertyCount(); index < meta->propertyCount(); ++index) {
        const QMetaProperty property = meta->property(index);
        QVariant value = property.read(object);
        if (property.isEnumType())
            value = value.toInt();
        properties.insert(prefix + QLatin1String(property.name()), value);
    }
    return properties;
}

int PropertyRecorder::qt_metacall(QMetaObject::Call call, int id, void** arguments)
{
    id = QObject::qt_metacall(call, id, arguments);
    // A negative id was handled by QObject; other kinds of call are not signals arriving.
    if (id < 0 || call != QMetaObject::InvokeMetaMethod)
        return id;
    // An id past the sources is ignored.
    if (id < m_sources.size())
        onSignal(m_sources.at(id), arguments);
    return -1;
}

void PropertyRecorder::onSignal(const Source& source, void** arguments)
{
    QObject* object = source.object;
    // The emitter has since been destroyed.
    if (!object)
        return;
    const QMetaObject* meta = object->metaObject();
    // A notify signal records its properties, not its arguments: one notifying two properties
    // gives two records, in declaration order.
    if (!source.properties.isEmpty()) {
        for (int property : source.properties) {
            const QMetaProperty metaProperty = meta->property(property);
            m_records.append(
                { source.prefix + QLatin1String(metaProperty.name()), true, metaProperty.read(object), {} });
        }
        return;
    }
    const QMetaMethod method = meta->method(source.signalIndex);
    Record record { source.prefix + QString::fromLatin1(method.name()), false, {}, {} };
    for (int i = 0; i < method.parameterCount(); ++i) {
        int type = method.parameterType(i);
        if (type == QMetaType::UnknownType) {
            // A type the class names by a typedef is registered the first time its signal is looked at.
            void* argv[] = { &type, &i };
            QMetaObject::metacall(object, QMetaObject::RegisterMethodArgumentMetaType, source.signalIndex, argv);
        }
        // arguments[0] is the return value, so parameter i sits at i + 1; a type still unknown
        // after registration gives an empty QVariant.
        record.arguments.append(type > 0 ? QVariant(type, arguments[i + 1]) : QVariant());
    }
    m_records.append(record);
}
