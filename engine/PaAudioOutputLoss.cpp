// A stream whose JACK server stopped under it: finding it, running the
// engine without it, and making PortAudio again so that a device may play
// once a server runs again.
#include "PaAudioOutput.h"

#include "JackProbe.h"
#include "PdPlayer.h"
#include "PortAudioLibrary.h"

#include <QDeadlineTimer>
#include <QDebug>

bool PaAudioOutput::checkStream()
{
    if (!streamServerGone())
        return true;
    qCritical() << "The JACK server stopped under the playing stream: no sound until an audio device is picked again";
    // Whoever opens a JACK client next has libjack free this server's
    // clients: the MIDI output must know before it touches its own.
    JackProbe::serverGone(mJackGeneration);
    mLostIndex = mSelectedIndex;
    mLost = true;
    // Never stopped or closed: see closeStream.
    mStreamAbandoned = true;
    mStream = nullptr;
    streamGone();
    emit streamLost();
    return false;
}

bool PaAudioOutput::boundToDeadServer() const
{
    return mInitialised
        && (mStreamAbandoned
            || (mPa->HostApiTypeIdToHostApiIndex(paJACK) >= 0 && mJackGeneration != JackProbe::generation()));
}

bool PaAudioOutput::listingNeedsRemake() const
{
    if (mStream || !mInitialised || mOpenStuck)
        return false;
    // A copy made while no server ran has no JACK host: after a lost
    // stream it is made again to find the server that runs now.
    return boundToDeadServer() || (mLost && mPa->HostApiTypeIdToHostApiIndex(paJACK) < 0);
}

bool PaAudioOutput::remakePortAudio()
{
    if (!mInitialised || mOpenStuck)
        return false;
    // The new JACK client has libjack free the dead server's clients, and a
    // callback of the lost stream still inside the engine runs on one.
    if (mPlayer && !mPlayer->streamCallbacksDone(QDeadlineTimer(CallbackExitDeadlineMs))) {
        qCritical() << "A callback of the lost audio stream is still inside the engine; PortAudio is not made again";
        return false;
    }
    if (boundToDeadServer()) {
        QString error;
        if (!PortAudioLibrary::renew(&error)) {
            qCritical().noquote() << QStringLiteral("PortAudio could not be made again: %1").arg(error);
            return false;
        }
        qWarning() << "PortAudio was bound to a JACK server that stopped: a fresh copy of it takes its place";
        mStreamAbandoned = false;
        mInitialised = false;
        mDeviceMap.clear();
    } else {
        terminatePortAudio();
    }
    return initialisePortAudio();
}
