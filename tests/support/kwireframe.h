#ifndef KWIREFRAME_H
#define KWIREFRAME_H

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <string>

// Frames of the wire format for tests, benchmarks and fuzz seeds: a 4-byte unsigned big-endian
// length, then that many bytes. Nothing here knows what the bytes of a frame mean.
namespace kwire {

// Writes length as the 4 header bytes at out.
inline void writeLength(std::uint32_t length, char* out)
{
    out[0] = char(length >> 24);
    out[1] = char(length >> 16);
    out[2] = char(length >> 8);
    out[3] = char(length);
}

// Reads the 4 header bytes at in.
inline std::uint32_t readLength(const char* in)
{
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
        | std::uint32_t(p[3]);
}

// A frame header announcing length bytes.
QByteArray header(quint32 length);
// A frame holding message.
QByteArray frame(const QByteArray& message);
std::string frame(const std::string& message);

// Takes the first complete frame off the front of buffer into *message; false (buffer left
// as it is) while the frame is incomplete.
bool takeFrame(QByteArray& buffer, QByteArray* message);
// Takes every complete frame off the front of buffer; returns their messages.
QList<QByteArray> takeFrames(QByteArray& buffer);

} // namespace kwire

#endif // KWIREFRAME_H
