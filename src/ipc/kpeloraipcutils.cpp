#include "kpeloraipcutils.h"

#include "jsonhelper.h"
#include "kxloggerlite.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>
#include <QVariant>

#include <thrift/TOutput.h>

#include <string>

namespace kpeloraipc {

namespace {

// A plain array rather than a static std::wstring: lines may be written while the module's
// statics are being destroyed at unload.
constexpr wchar_t ipcLogTag[] = L"kpeloraipc";

// Decodes every byte: Qt 5's QByteArray overload of fromUtf8 stops at the first NUL, which would
// drop the rest of a wire string. Wire strings come from the compact protocol, whose lengths are
// positive 32-bit values, so every one fits Qt 5's int sizes.
QString decodeUtf8(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

// Writes text as UTF-8 into out, reusing out's storage.
void encodeUtf8Into(const QString& text, std::string& out)
{
    // Short text that is all ASCII (the usual case: pieces of JSON text, task ids, flags) is its
    // own UTF-8 and is copied straight into the result; anything else goes through Qt's encoder,
    // which is faster than this loop on long text.
    constexpr int maxDirectChars = 512;
    const QChar* const chars = text.constData();
    const int size = text.size();
    if (size <= maxDirectChars) {
        out.resize(static_cast<std::size_t>(size));
        int i = 0;
        for (; i < size; ++i) {
            const ushort c = chars[i].unicode();
            if (c >= 0x80)
                break;
            out[static_cast<std::size_t>(i)] = static_cast<char>(c);
        }
        if (i == size)
            return;
    }
    const QByteArray bytes = text.toUtf8();
    out.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string encodeUtf8(const QString& text)
{
    std::string result;
    encodeUtf8Into(text, result);
    return result;
}

QString variantText(const QVariant& value)
{
    const int type = value.userType();
    if (type == QMetaType::QJsonValue || type == QMetaType::QJsonObject)
        return JsonHelper::convertQJsonToString(value.toJsonObject());
    return value.toString();
}

void writeThriftOutput(const char* message)
{
    writeIpcLog(QStringLiteral("apache::thrift::GlobalOutput"), QString::fromUtf8(message));
}

} // namespace

QString convertStdStringToQString(const std::string& text)
{
    return decodeUtf8(text);
}

QVariantMap convertStdMapToVariantMap(const WireMap& map)
{
    QVariantMap result;
    for (const auto& entry : map)
        result.insert(decodeUtf8(entry.first), QVariant(decodeUtf8(entry.second)));
    return result;
}

WireMap convertVariantMapToStdMap(const QVariantMap& map)
{
    WireMap result;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        result[encodeUtf8(it.key())] = encodeUtf8(variantText(it.value()));
    return result;
}

void assignVariantMapToStdMap(const QVariantMap& map, WireMap& target)
{
    // The usual case, one push after another with the same keys: walk both in order and
    // overwrite the values in place. Keys compare as UTF-8 (a scratch string; keys are short).
    bool sameKeys = target.size() == static_cast<std::size_t>(map.size());
    if (sameKeys) {
        std::string key;
        auto entry = target.begin();
        for (auto it = map.cbegin(); it != map.cend(); ++it, ++entry) {
            encodeUtf8Into(it.key(), key);
            if (key != entry->first) {
                sameKeys = false;
                break;
            }
        }
    }
    if (!sameKeys) {
        target = convertVariantMapToStdMap(map);
        return;
    }
    auto entry = target.begin();
    for (auto it = map.cbegin(); it != map.cend(); ++it, ++entry)
        encodeUtf8Into(variantText(it.value()), entry->second);
}

void assignVariantText(const QVariant& value, std::string& target)
{
    encodeUtf8Into(variantText(value), target);
}

bool ipcLogEnabled()
{
    return KxLoggerLite::isEnabled(ipcLogTag);
}

void writeIpcLog(const QString& functionText, const QString& message)
{
    if (!ipcLogEnabled())
        return;
    const QString text = QStringLiteral("%1 %2").arg(functionText).arg(message);
    KxLoggerLite::writeInfo(ipcLogTag, text.toStdWString());
}

void installThriftOutput()
{
    apache::thrift::GlobalOutput.setOutputFunction(&writeThriftOutput);
}

void uninstallThriftOutput()
{
    apache::thrift::GlobalOutput.setOutputFunction(&apache::thrift::TOutput::errorTimeWrapper);
}

} // namespace kpeloraipc
