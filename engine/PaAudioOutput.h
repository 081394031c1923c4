#pragma once

#include "AudioOutput.h"

#include <QHash>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <portaudio.h>

class PortAudioLibrary;

// The audio output on PortAudio: one stereo 32-bit float output stream whose
// callback runs the engine. Set-up and device changes happen on the GUI
// thread; the callback runs on PortAudio's audio thread.
class PaAudioOutput : public AudioOutput
{
    Q_OBJECT

public:
    static constexpr int ChannelCount = 2;
    static constexpr double PreferredSampleRate = 44100.0;
    // PortAudio's JACK host can wait ten minutes for its server while it
    // opens a stream; a device that takes longer than this counts as failed.
    static constexpr int OpenDeadlineMs = 5000;
    // How long a device change waits for a callback of the last stream to
    // leave the engine before it gives up on calling libpd.
    static constexpr int CallbackExitDeadlineMs = 2000;
    // How often a playing JACK stream is checked for a server that stopped.
    static constexpr int StreamCheckMs = 250;

    explicit PaAudioOutput(QObject* parent = nullptr);
    ~PaAudioOutput() override;

    bool init(int framesPerBuffer, int deviceIndex, PdPlayer* player) override;
    void term() override;
    QStringList deviceNames() const override;
    void printDeviceInfo() const override;
    bool selectDevice(int index) override;
    void mute() override;
    void unmute() override;
    int sampleRate() const override { return mSampleRate; }
    bool checkStream() override;

    int selectedIndex() const { return mSelectedIndex; }
    int framesPerBuffer() const { return mFramesPerBuffer; }
    bool hasStream() const { return mStream != nullptr; }
    // A JACK stream that PortAudio reports inactive though nobody stopped it:
    // its server has gone. PortAudio says so from libjack's thread, without
    // waiting for a callback that is still running.
    bool streamServerGone() const;
    // Stream opens that have not returned yet, every open counted, one left
    // running past its deadline included: while one is under way its JACK
    // server must not go away, or PortAudio's JACK host ends the process.
    static int opensUnderWay();
    bool isMuted() const { return mSilenced.load(std::memory_order_relaxed); }
    // The menu index of the stream that checkStream gave up on, while no
    // stream has started since; -1 otherwise. The device was the player's
    // choice: it is what the options keep.
    int lostIndex() const { return mLost ? mLostIndex : -1; }

    // PortAudio's callback; `userData` is the PaAudioOutput. Allocates nothing
    // and takes no lock beyond what the executed commands need.
    static int streamCallback(const void* input, void* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo,
                              PaStreamCallbackFlags statusFlags, void* userData);

private:
    bool closeStream();
    // The output-capable devices in menu order, refilling mDeviceMap.
    QStringList listDevices();
    PaError openStream(const PaStreamParameters& output, double sampleRate, bool bounded);
    void streamGone();
    // Whether PortAudio's calls are there; says why not.
    bool loaded();
    bool initialisePortAudio();
    void terminatePortAudio();
    // PortAudio's JACK host holds a client of a server that has died.
    bool boundToDeadServer() const;
    // Whether PortAudio must be made again before its devices are listed,
    // so that the list shows what runs now: after a JACK server died, while
    // no stream plays.
    bool listingNeedsRemake() const;
    // A copy bound to a dead JACK server gives way to a fresh one; another
    // is terminated and initialised again. No stream may be open.
    bool remakePortAudio();
    void logPaError(const char* call, PaError err) const;

    int mSelectedIndex = -1;
    int mFramesPerBuffer = 256;
    int mSampleRate = 0;
    PdPlayer* mPlayer = nullptr;
    // The copy of PortAudio this output initialised, and the JACK server
    // generation it was initialised in.
    PortAudioLibrary* mPa = nullptr;
    quint32 mJackGeneration = 0;
    PaStream* mStream = nullptr;
    bool mStreamOnJack = false;
    // A stream whose JACK server died is never stopped or closed (see
    // closeStream), and so its copy of PortAudio is never terminated.
    bool mStreamAbandoned = false;
    bool mLost = false;
    int mLostIndex = -1;
    QTimer mStreamCheck;
    // The names the last device list gave, so that a menu index still
    // names its device after PortAudio was made again.
    QStringList mShownNames;
    // A stream open that passed its deadline is still running on a thread of
    // its own: no stream is opened again, and PortAudio is never terminated.
    bool mOpenStuck = false;
    bool mInitialised = false;
    // Menu index -> PortAudio device index; rebuilt by every deviceNames().
    mutable QHash<int, int> mDeviceMap;
    std::atomic<bool> mSilenced { false };
};
