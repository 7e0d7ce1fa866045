#include "common/Json.h"

#include <QHash>
#include <QJsonArray>
#include <QString>

#include <vector>

namespace Json {

namespace {

    // Qt's parser refuses deeper documents; deeper levels are passed over without their names.
    constexpr size_t MaxDepth = 1024;

    struct Level
    {
        bool object = false;
        bool atName = false; // a string here is a member's name
        QString name; // the member whose value comes next
        // The names given so far, each with whether one of its values was an object or an array.
        QHash<QString, bool> names;
    };

    // The name a string literal (quotes included) stands for; null when it does not read, which Qt's parser then
    // reports itself.
    QString nameOf(const char* literal, int size, bool escaped)
    {
        if (!escaped)
            return QString::fromUtf8(literal + 1, size - 2);
        // A string inside an array: Qt reads its escapes, and an array keeps no names.
        const QByteArray array = '[' + QByteArray(literal, size) + ']';
        const QJsonArray read = QJsonDocument::fromJson(array).array();
        return read.size() == 1 && read.at(0).isString() ? read.at(0).toString() : QString();
    }

    // Where the first name starts that is given again after one of its values was an object or an array (the value
    // Qt's parser would leak), -1 when there is none. Only the structure is looked at: whatever else is wrong with
    // the text is left to Qt's parser.
    int leakingName(const QByteArray& text)
    {
        const char* data = text.constData();
        const int size = text.size();
        std::vector<Level> levels;
        int deeper = 0; // levels below MaxDepth, not followed
        for (int i = 0; i < size; ++i) {
            switch (data[i]) {
            case '"': {
                const int start = i;
                bool escaped = false;
                for (++i; i < size && data[i] != '"'; ++i) {
                    if (data[i] == '\\') {
                        escaped = true;
                        ++i;
                    }
                }
                if (i >= size)
                    return -1; // not terminated
                if (deeper > 0 || levels.empty() || !levels.back().object || !levels.back().atName)
                    break;
                Level& level = levels.back();
                level.atName = false;
                const QString name = nameOf(data + start, i + 1 - start, escaped);
                if (name.isNull() && escaped)
                    return -1;
                if (level.names.value(name))
                    return start;
                level.names.insert(name, false);
                level.name = name;
                break;
            }
            case '{':
            case '[':
                if (deeper == 0 && !levels.empty() && levels.back().object && !levels.back().atName)
                    levels.back().names.insert(levels.back().name, true);
                if (deeper > 0 || levels.size() >= MaxDepth)
                    ++deeper;
                else
                    levels.push_back({ data[i] == '{', data[i] == '{', {}, {} });
                break;
            case '}':
            case ']':
                if (deeper > 0)
                    --deeper;
                else if (!levels.empty())
                    levels.pop_back();
                break;
            case ',':
                if (deeper == 0 && !levels.empty() && levels.back().object)
                    levels.back().atName = true;
                break;
            default:
                break;
            }
        }
        return -1;
    }

} // namespace

QJsonDocument parse(const QByteArray& text, QJsonParseError* error)
{
    const int repeated = leakingName(text);
    if (repeated < 0)
        return QJsonDocument::fromJson(text, error);
    if (error) {
        error->error = QJsonParseError::IllegalValue;
        error->offset = repeated;
    }
    return {};
}

} // namespace Json
