#pragma once

#include <QString>
#include <portaudio.h>

// PortAudio, reached through this table of its calls.
//
// PortAudio's JACK host can neither stop nor close a stream whose server has
// died (it waits ten minutes for a process cycle that never comes), nor be
// terminated after it (it asserts that its client deactivates): the library's
// state stays bound to the dead server for the life of the process. So on
// Linux PortAudio is loaded at run time, out of the process's global symbols,
// and after such a death a fresh copy of the library, with state of its own,
// takes the place of the old one, which is left as it is and never called
// again. Elsewhere the table holds the linked library's calls and there is
// no second copy.
class PortAudioLibrary
{
public:
    // The copy in use, loaded on first use.
    static PortAudioLibrary& current();
    // Makes a fresh copy the current one. The old one must never be called
    // again. False, with the reason, when no copy could be made: the old one
    // stays current.
    static bool renew(QString* error = nullptr);

    // Whether the calls below are there; error() says why not.
    bool isLoaded() const { return Initialize != nullptr; }
    const QString& error() const { return mError; }

    decltype(&Pa_Initialize) Initialize = nullptr;
    decltype(&Pa_Terminate) Terminate = nullptr;
    decltype(&Pa_GetVersion) GetVersion = nullptr;
    decltype(&Pa_GetVersionText) GetVersionText = nullptr;
    decltype(&Pa_GetErrorText) GetErrorText = nullptr;
    decltype(&Pa_GetDeviceCount) GetDeviceCount = nullptr;
    decltype(&Pa_GetDeviceInfo) GetDeviceInfo = nullptr;
    decltype(&Pa_GetHostApiInfo) GetHostApiInfo = nullptr;
    decltype(&Pa_GetDefaultOutputDevice) GetDefaultOutputDevice = nullptr;
    decltype(&Pa_HostApiTypeIdToHostApiIndex) HostApiTypeIdToHostApiIndex = nullptr;
    decltype(&Pa_IsFormatSupported) IsFormatSupported = nullptr;
    decltype(&Pa_OpenStream) OpenStream = nullptr;
    decltype(&Pa_GetStreamInfo) GetStreamInfo = nullptr;
    decltype(&Pa_StartStream) StartStream = nullptr;
    decltype(&Pa_StopStream) StopStream = nullptr;
    decltype(&Pa_CloseStream) CloseStream = nullptr;
    decltype(&Pa_IsStreamActive) IsStreamActive = nullptr;
    decltype(&Pa_IsStreamStopped) IsStreamStopped = nullptr;

private:
    PortAudioLibrary() = default;
    // The first copy (the library the system finds) or a fresh one.
    static PortAudioLibrary* load(bool first, QString* error);
    // Resolves the calls in the library `handle`; false when one is missing.
    bool resolve(void* handle);

    QString mError;
};
