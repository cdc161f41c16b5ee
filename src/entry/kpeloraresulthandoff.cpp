#include "kpeloraresulthandoff.h"

#include <QMetaObject>

#include <utility>

KPeloraResultHandOff::KPeloraResultHandOff(kpelora::ResultCallback callback)
    : m_callback(std::make_shared<kpelora::ResultCallback>(std::move(callback)))
    , m_thread(QThread::currentThread())
{
}

void KPeloraResultHandOff::operator()(const kpelora::KPeloraIpcResult& result) const
{
    QThread* const thread = m_thread.data();
    if (!thread)
        return;
    // Copying the base part leaves a KPeloraPushResult's contextMap behind; the map itself is
    // shared, not copied deeply.
    QMetaObject::invokeMethod(
        thread,
        [callback = m_callback, copy = kpelora::KPeloraIpcResult(result)]() {
            if (*callback)
                (*callback)(copy);
        },
        Qt::AutoConnection);
}
