// The JACK server under the RtMidi output: its death, found by the watch or
// told by a move of the generation, closes the port and leaves RtMidi's
// output and the watch of that server untouched for good; the next listing
// or open goes on with new ones on whichever server runs by then.
#include "MidiOutRtMidi.h"

#include "JackProbe.h"
#include "JackWatch.h"

#include <QDebug>
#include <RtMidi.h>
#include <utility>

namespace {

using Lock = std::lock_guard<std::mutex>;

} // namespace

// Outputs and watches whose JACK server died: never destroyed, and held here
// so that leak checkers see them as kept rather than lost.
std::vector<MidiOutRtMidi::Abandoned>& MidiOutRtMidi::abandoned()
{
    static auto* outputs = new std::vector<Abandoned>;
    return *outputs;
}

// RtMidi's JACK port cannot be closed, nor its client ended, once the server
// has died: both would crash in libjack. They are left to the process's end.
// The generation is one atomic load: cheap enough for every send.
bool MidiOutRtMidi::serverGoneLocked() const
{
    if (!mServerGone && mJack && mWatch && (JackProbe::generation() != mGeneration || mWatch->serverGone())) {
        mServerGone = true;
        // Without RtMidi's output no client of ours was on it.
        if (mMidiOut && mOpen.load(std::memory_order_relaxed))
            qWarning() << "MIDI output: the JACK server has gone; its port is left as it is";
        else if (mMidiOut)
            qWarning() << "MIDI output: the JACK server has gone";
    }
    return mServerGone;
}

void MidiOutRtMidi::probeServerLocked() const
{
    if (mJack && mMidiOut && !serverGoneLocked() && !mWatch->isOpen() && mWatch->open())
        mWatch->close();
}

bool MidiOutRtMidi::readyLocked(bool& lost)
{
    if (!mJack)
        return mMidiOut != nullptr;
    if (serverGoneLocked()) {
        lost = closeGoneLocked();
        abandonLocked();
        mWatch = std::make_unique<JackWatch>();
        mGeneration = JackProbe::generation();
        mServerGone = false;
        mStalled = false;
        mCycle = 0;
        mCycleBytes = 0;
        mPreviousCycleBytes = 0;
        mLastSendCycle = 0;
    }
    if (mMidiOut)
        return true;
    // Made only once a server answers: RtMidi would try again, and tell
    // the terminal, at every call.
    if (!mWatch->open()) {
        if (!std::exchange(mToldNoServer, true))
            qWarning() << "MIDI output: the JACK server is not running; its MIDI ports are listed once it runs";
        return false;
    }
    mWatch->close();
    mToldNoServer = false;
    try {
        createLocked(Api::Jack);
    } catch (const RtMidiError& e) {
        qWarning().noquote() << "MIDI output on JACK failed:" << QString::fromStdString(e.getMessage());
        return false;
    }
    qDebug() << "MIDI output on JACK again";
    return true;
}

bool MidiOutRtMidi::closeGoneLocked()
{
    if (!mOpen.load(std::memory_order_relaxed) || !serverGoneLocked())
        return false;
    mOpen.store(false, std::memory_order_relaxed);
    mPortName = QString::fromLatin1(NoPortName);
    mSentBend.fill(8192);
    // What the dead server's synth was told means nothing to the next one.
    mRetunedCount = 0;
    mRetuned.reset();
    mPortLost = true;
    countChangeLocked();
    qDebug() << "Midi-Out port closed with its JACK server";
    return true;
}

void MidiOutRtMidi::abandonLocked()
{
    abandoned().push_back({ std::move(mMidiOut), std::move(mWatch) });
}

void MidiOutRtMidi::checkServer()
{
    // What is read before the lock is written on this thread alone.
    if (!mJack || !mWatch || !portOpen() || (JackProbe::generation() == mGeneration && !mWatch->serverGone()))
        return;
    bool lost = false;
    {
        Lock lock(mLock);
        lost = closeGoneLocked();
    }
    if (lost)
        portChanged(false);
}

bool MidiOutRtMidi::portLost() const
{
    Lock lock(mLock);
    return mPortLost || (mOpen.load(std::memory_order_relaxed) && serverGoneLocked());
}

bool MidiOutRtMidi::portConnected() const
{
    Lock lock(mLock);
    if (!mJack || !mOpen.load(std::memory_order_relaxed))
        return true;
    return !serverGoneLocked() && mWatch->siblingConnected();
}
