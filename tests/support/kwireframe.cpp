/*
 * Builds length-prefixed frames and cuts them back out of a buffer that may end in the middle of
 * one.
 */
#include "kwireframe.h"

namespace kwire {

QByteArray header(quint32 length)
{
    QByteArray bytes(4, '\0');
    writeLength(length, bytes.data());
    return bytes;
}

QByteArray frame(const QByteArray& message)
{
    return header(quint32(message.size())) + message;
}

std::string frame(const std::string& message)
{
    std::string framed(4, '\0');
    writeLength(std::uint32_t(message.size()), &framed[0]);
    return framed + message;
}

bool takeFrame(QByteArray& buffer, QByteArray* message)
{
    if (buffer.size() < 4)
        return false;
    const std::uint32_t length = readLength(buffer.constData());
    // At least 4 bytes are present, so the subtraction cannot wrap: with 10 buffered and a length
    // of 7, 6 < 7 and the frame waits. Passing also means length fits the int casts below.
    if (std::uint32_t(buffer.size() - 4) < length)
        return false;
    *message = buffer.mid(4, int(length));
    buffer.remove(0, 4 + int(length));
    return true;
}

QList<QByteArray> takeFrames(QByteArray& buffer)
{
    QList<QByteArray> frames;
    QByteArray message;
    while (takeFrame(buffer, &message))
        frames.append(message);
    return frames;
}

} // namespace kwire
