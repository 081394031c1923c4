#include "PortAudioLibrary.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Every copy made, the current one last. Old copies are kept, never called:
// their state belongs to a JACK server that died.
std::vector<PortAudioLibrary*>& copiesMade()
{
    static auto* copies = new std::vector<PortAudioLibrary*>;
    return *copies;
}

#ifdef Q_OS_LINUX
constexpr const char* LibraryName = "libportaudio.so.2";

// The library's file, as the first copy was found.
QString& libraryFile()
{
    static QString file;
    return file;
}

// RTLD_LOCAL: the copy's calls to its own functions bind to itself, not to
// another copy that happens to be loaded first.
void* openFirst(QString* error)
{
    void* handle = dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        libraryFile() = QString::fromLocal8Bit(map->l_name);
    return handle;
}

// The loader shares a file it has loaded already, whatever its name, so a
// fresh copy comes from the same bytes in a file of its own: an anonymous
// one in memory.
void* openCopy(QString* error)
{
    QFile file(libraryFile());
    if (libraryFile().isEmpty() || !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1 again").arg(libraryFile().isEmpty() ? QLatin1String(LibraryName) : libraryFile());
        return nullptr;
    }
    const QByteArray bytes = file.readAll();
    const int fd = memfd_create("portaudio", MFD_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("no memory file for it: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    void* handle = nullptr;
    if (written == bytes.size()) {
        handle = dlopen(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            *error = QString::fromLocal8Bit(dlerror());
    } else {
        *error = QStringLiteral("could not write its copy");
    }
    // The loader keeps its own mapping.
    ::close(fd);
    return handle;
}
#endif

} // namespace

PortAudioLibrary* PortAudioLibrary::load(bool first, QString* error)
{
    auto* library = new PortAudioLibrary;
    QString why;
#ifdef Q_OS_LINUX
    void* handle = first ? openFirst(&why) : openCopy(&why);
    if (!handle || !library->resolve(handle)) {
#else
    if (!first || !library->resolve(nullptr)) {
        why = QStringLiteral("PortAudio is linked in here: there is one copy only");
#endif
        if (why.isEmpty())
            why = QStringLiteral("a PortAudio call is missing from the library");
        if (error)
            *error = why;
        delete library;
        return nullptr;
    }
    return library;
}

PortAudioLibrary& PortAudioLibrary::current()
{
    std::vector<PortAudioLibrary*>& copies = copiesMade();
    if (copies.empty()) {
        // A table whose calls are missing says why.
        static PortAudioLibrary missing;
        copies.push_back(&missing);
        QString error;
        if (PortAudioLibrary* first = load(true, &error))
            copies.back() = first;
        else
            missing.mError = QStringLiteral("PortAudio could not be loaded: %1").arg(error);
    }
    return *copies.back();
}

bool PortAudioLibrary::renew(QString* error)
{
    current();
    PortAudioLibrary* fresh = load(false, error);
    if (!fresh)
        return false;
    copiesMade().push_back(fresh);
    return true;
}

bool PortAudioLibrary::resolve(void* handle)
{
#ifdef Q_OS_LINUX
    const auto find = [handle](auto& call, const char* name, auto) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(handle, name));
        return call != nullptr;
    };
#define Pa(name) name, "Pa_" #name, nullptr
#else
    Q_UNUSED(handle);
    const auto find = [](auto& call, const char*, auto linked) {
        call = linked;
        return true;
    };
#define Pa(name) name, "Pa_" #name, &Pa_##name
#endif
    return find(Pa(Initialize)) && find(Pa(Terminate)) && find(Pa(GetVersion)) && find(Pa(GetVersionText))
        && find(Pa(GetErrorText)) && find(Pa(GetDeviceCount)) && find(Pa(GetDeviceInfo)) && find(Pa(GetHostApiInfo))
        && find(Pa(GetDefaultOutputDevice)) && find(Pa(HostApiTypeIdToHostApiIndex)) && find(Pa(IsFormatSupported))
        && find(Pa(OpenStream)) && find(Pa(GetStreamInfo)) && find(Pa(StartStream)) && find(Pa(StopStream))
        && find(Pa(CloseStream)) && find(Pa(IsStreamActive)) && find(Pa(IsStreamStopped));
#undef Pa
}
