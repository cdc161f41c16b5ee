#ifndef KPELORAIPCUTILS_H
#define KPELORAIPCUTILS_H

#include <QString>
#include <QVariantMap>

#include <map>
#include <string>

// Conversions between the wire's UTF-8 string maps and Qt variant maps, and the IPC layers' log
// function. Free functions without state; callable from any thread.
namespace kpeloraipc {

using WireMap = std::map<std::string, std::string>;

// Decodes all of text's bytes (NULs included) as UTF-8; invalid sequences become replacement
// characters.
QString convertStdStringToQString(const std::string& text);

// Every wire value becomes a QString variant; nothing is reconstructed from the text.
QVariantMap convertStdMapToVariantMap(const WireMap& map);

// Every variant becomes text: JSON values and objects as the platform's JSON text, other
// types by QVariant::toString (empty for types without a text form, such as nested maps).
WireMap convertVariantMapToStdMap(const QVariantMap& map);

// The same conversion into target: when target already holds the same keys (the usual case
// for one stream's pieces), its entries and their strings' storage are reused, so the next
// conversion allocates nothing for the map.
void assignVariantMapToStdMap(const QVariantMap& map, WireMap& target);

// One value's wire text, as the conversion above writes it, into target (its storage reused).
void assignVariantText(const QVariant& value, std::string& target);

// True when a line under "kpeloraipc" would reach anyone; callers test it before they format a
// message on the per-message path.
bool ipcLogEnabled();

// Writes "functionText message" under the tag "kpeloraipc".
void writeIpcLog(const QString& functionText, const QString& message);

// Sends the Thrift library's own diagnostic lines (apache::thrift::GlobalOutput, such as
// "received invalid message type 2 from client") to writeIpcLog, with the function text
// "apache::thrift::GlobalOutput", instead of standard error. Installed by the IPC server when it
// is built; uninstalling puts the library's default back, since the library may outlive the
// module.
void installThriftOutput();
void uninstallThriftOutput();

} // namespace kpeloraipc

#endif // KPELORAIPCUTILS_H
