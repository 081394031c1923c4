/*
 * Keeps a process-wide JACK server generation count and asks whether a server still lets a client
 * in, reaching libjack by dlsym only when the process has already loaded it.
 */
#include "JackProbe.h"

#include <QtGlobal>
#include <atomic>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#endif

namespace {

std::atomic<quint32> sGeneration { 0 };

} // namespace

quint32 JackProbe::generation()
{
    return sGeneration.load(std::memory_order_acquire);
}

void JackProbe::serverGone(quint32 seen)
{
    // The swap succeeds only while the count still equals seen: two finders both passing 3 move it
    // to 4 once, and the second swap fails.
    sGeneration.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel);
}

bool JackProbe::serverAnswers()
{
#ifdef Q_OS_LINUX
    // RTLD_NOLOAD yields null unless libjack is already loaded, and then the answer is true.
    void* jack = dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!jack)
        return true;
    // The two calls as libjack exports them; the options value 1 is
    // JackNoStartServer, so that the question never starts a server.
    using Open = void* (*)(const char* name, int options, int* status, ...);
    using Close = int (*)(void* client);
    const auto open = reinterpret_cast<Open>(dlsym(jack, "jack_client_open"));
    const auto close = reinterpret_cast<Close>(dlsym(jack, "jack_client_close"));
    bool answers = true;
    if (open && close) {
        int status = 0;
        void* client = open("wendle-probe", 1, &status);
        answers = client != nullptr;
        if (client)
            close(client);
    }
    dlclose(jack);
    return answers;
#else
    return true;
#endif
}
