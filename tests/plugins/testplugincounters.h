#ifndef TESTPLUGINCOUNTERS_H
#define TESTPLUGINCOUNTERS_H

#include <atomic>
#include <cstring>

// The counters every test plug-in keeps and exports as "TestPluginCounter". Internal linkage:
// each plug-in library keeps its own set, even when a process loads several of them.
namespace testplugincounters {
namespace {

std::atomic<int> created{0};
std::atomic<int> destroyed{0};
std::atomic<int> invokes{0};

// "created", "destroyed" or "invokes"; -1 for any other name.
int byName(const char* name)
{
    if (std::strcmp(name, "created") == 0)
        return created;
    if (std::strcmp(name, "destroyed") == 0)
        return destroyed;
    if (std::strcmp(name, "invokes") == 0)
        return invokes;
    return -1;
}

} // namespace
} // namespace testplugincounters

#endif // TESTPLUGINCOUNTERS_H
