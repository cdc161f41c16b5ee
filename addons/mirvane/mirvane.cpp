// The plug-in's two exports: plain C functions with undecorated names, the only symbols the
// library shows.

#include "kmirvaneclient.h"
#include "mirvane_export.h"

#include <new>

extern "C" {

MIRVANE_EXPORT IMirvaneClient* CreateChatClient()
{
    return new (std::nothrow) KMirvaneClient;
}

MIRVANE_EXPORT void DestroyChatClient(IMirvaneClient* client)
{
    delete static_cast<KMirvaneClient*>(client);
}

} // extern "C"
