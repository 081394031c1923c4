// Voices and notes: voice choice and stealing, note on and off, hold.
#include "PdPlayer.h"

#include "InstructionSink.h"

#include <cmath>

// Only the first activeVoices() entries of mVoices are searched or stolen by noteOn; the acquire
// load pairs with whatever store sets mMaxVoices.
int PdPlayer::activeVoices() const
{
    return mMaxVoices.load(std::memory_order_acquire);
}

// Linear scan that returns the first voice still holding the ratio's note map entry, or null. A
// voice in release can still be returned while it stays mapped, so callers check inRelease
// themselves.
Voice* PdPlayer::mappedVoice(const WendleRatio& ratio)
{
    for (Voice& v : mVoices) {
        if (v.mapped && v.ratio == ratio)
            return &v;
    }
    return nullptr;
}

// Reuses the non-const search, which only reads the voices.
const Voice* PdPlayer::voiceOf(const WendleRatio& ratio) const
{
    return const_cast<PdPlayer*>(this)->mappedVoice(ratio);
}

// The ratio scales the base frequency, computed in float: 3/2 over 440 Hz gives 660 Hz, 5/4 gives
// 550 Hz.
float PdPlayer::frequencyOf(const WendleRatio& ratio) const
{
    return float(ratio.numerator()) / float(ratio.denominator()) * mBaseFrequency;
}

// Position 0.5 gives a factor of 1, and 0 and 1 reach minus and plus the range in cents. With a
// range of 1200, position 1 gives 2^(1200/1200) = 2.0 and position 0 gives 0.5.
float PdPlayer::mapGlissOne(float position) const
{
    const double range = mGlissOneRange.load(std::memory_order_relaxed);
    return float(std::pow(2.0, (double(position) - 0.5) * 2.0 * range / 1200.0));
}

float PdPlayer::mapGlissTwo(float position) const
{
    const double range = mGlissTwoRange.load(std::memory_order_relaxed);
    return float(std::pow(2.0, (double(position) - 0.5) * 2.0 * range / 1200.0));
}

// Macro m goes to patch parameter 4 + m, with the voice index as the second value, so the voice's
// parameters sit apart from its gate (1), pitch (2) and volume (3).
void PdPlayer::sendMacros(int voice, const float* values)
{
    for (int m = 0; m < MacroCount; ++m)
        sendToPd(4 + m, values[m], float(voice));
}

// Snapshot of the current global macros for a ratio with no altered entry; its gliss is left as
// NodeParameters defaults it.
void PdPlayer::storePlainNodeParameters(const WendleRatio& ratio)
{
    NodeParameters p;
    std::copy(mMacros, mMacros + MacroCount, p.macros);
    mNodeParameters.insert(ratio, p);
}

void PdPlayer::noteOn(const WendleRatio& ratio)
{
    // One voice per ratio: a note that sounds already is ended first, so
    // that its note off reaches MIDI before the new note on; one in release
    // rings out on its own voice, which keeps nothing but its stop.
    if (Voice* old = mappedVoice(ratio)) {
        if (!old->inRelease)
            noteOff(ratio);
        old->mapped = false;
    }

    ++mNoteCounter;
    if (mNoteCounter == 0) // 0 marks a free voice
        mNoteCounter = 1;

    // The first free voice (seqId 0) among the active ones is taken before any note is stolen.
    const int voices = activeVoices();
    int chosen = -1;
    for (int i = 0; i < voices; ++i) {
        if (mVoices[i].seqId == 0) {
            chosen = i;
            break;
        }
    }
    if (chosen < 0) {
        // The oldest note is the one furthest behind the counter, counted
        // modulo 2^32 so that notes started after the counter wraps stay the youngest.
        const auto age = [this](const Voice& v) { return quint32(mNoteCounter - v.seqId); };
        // Worked case: counter 10 with seqIds 3, 7 and 9 gives ages 7, 3 and 1, so voice 0 is
        // stolen. After a wrap, counter 2 against seqIds 4294967290 and 1 gives ages 8 and 1.
        // Voices in release keep their seqId, so they compete too.
        chosen = 0;
        for (int i = 1; i < voices; ++i) {
            if (age(mVoices[i]) > age(mVoices[chosen]))
                chosen = i;
        }
        Voice& victim = mVoices[chosen];
        // The MIDI note off goes out only for a note still sounding. inRelease must be set first,
        // because onVoiceStopped frees only voices in release; the call then clears seqId and
        // mapped before the voice is reused.
        if (!victim.inRelease && victim.mapped)
            noteOff(victim.ratio);
        victim.inRelease = true;
        onVoiceStopped(chosen);
    }

    // In monophonic mode the voice that last took a note is released if it still sounds, so at
    // most one note sounds; the new note may land on a different voice.
    if (mMonophonic) {
        if (mMonoVoice != -1 && mVoices[mMonoVoice].sounds())
            noteOff(mVoices[mMonoVoice].ratio);
        mMonoVoice = chosen;
    }

    Voice& v = mVoices[chosen];
    v.ratio = ratio;
    v.voice = chosen;
    v.inRelease = false;
    v.seqId = mNoteCounter;
    v.mapped = true;

    // sendNoteMacros fills velocity and returns the gliss factor, so the stored frequency already
    // includes the gliss.
    float velocity = 0.0f;
    v.frequency = frequencyOf(ratio) * sendNoteMacros(chosen, ratio, velocity);
    // MIDI hears the note only when the patch was started. The report, the node parameters and the
    // dirty flag follow even for a frequency out of range.
    if (sendNoteStart(v))
        instruct(1, &chosen, &v.frequency, &velocity, 1);
    report(EngineReport::NoteToggled, 0, &ratio, 1.0f);
    // Plain parameters are kept only for ratios without an altered entry; noteOff removes the
    // entry again.
    if (!mAltered.contains(ratio))
        storePlainNodeParameters(ratio);
    mSoundingDirty = true;
}

// Three cases. A selected ratio with an altered entry gets its offsets added to the live macros
// and gliss positions. An altered ratio that is not selected gets its stored values as they are.
// Any other ratio gets the live macros and a gliss factor of 1.
float PdPlayer::sendNoteMacros(int voice, const WendleRatio& ratio, float& velocity)
{
    velocity = mMacros[0];
    const bool selected = mSelection.contains(ratio);
    NodeParameters* altered = selected || mAltered.contains(ratio) ? alteredEntry(ratio) : nullptr;
    if (selected && altered) {
        float values[MacroCount];
        for (int m = 0; m < MacroCount; ++m)
            values[m] = mMacros[m] + altered->macros[m];
        sendMacros(voice, values);
        return mapGlissOne(mGlissPositions[0] + altered->gliss[0]) * mapGlissTwo(mGlissPositions[1] + altered->gliss[1]);
    }
    if (altered) {
        sendMacros(voice, altered->macros);
        velocity = altered->macros[0];
        return mapGlissOne(altered->gliss[0]) * mapGlissTwo(altered->gliss[1]);
    }
    sendMacros(voice, mMacros);
    return 1.0f;
}

// The negated range test also refuses NaN. Bounds are exclusive: exactly 20 Hz or 20000 Hz is not
// started. The gate (parameter 1) is sent last, after pitch and volume.
bool PdPlayer::sendNoteStart(const Voice& v)
{
    if (!(v.frequency > 20.0f && v.frequency < 20000.0f))
        return false;
    sendToPd(2, v.frequency, float(v.voice));
    sendToPd(3, mVoiceVolume, float(v.voice));
    sendToPd(1, 1.0f, float(v.voice));
    return true;
}

// Does nothing for a ratio with no mapped voice. The voice stays taken (nonzero seqId) and mapped
// until onVoiceStopped frees it after the patch reports the end of its release.
void PdPlayer::noteOff(const WendleRatio& ratio)
{
    Voice* v = mappedVoice(ratio);
    if (!v)
        return;
    v->inRelease = true;
    sendToPd(1, 0.0f, float(v->voice));
    // Voice -1 values tell the instruction receiver that this is a note off, with no frequency or
    // velocity.
    const float none = -1.0f;
    instruct(-1, &v->voice, &none, &none, 1);
    report(EngineReport::NoteToggled, 0, &ratio, 0.0f);
    mNodeParameters.remove(ratio);
    mSoundingDirty = true;
}

// A ratio that is silent or only ringing out starts a new note. A sounding one stops, unless
// keepHeld is asked, hold is on and the ratio is among the held ones.
void PdPlayer::toggleRatio(const WendleRatio& ratio, bool keepHeld)
{
    const Voice* v = voiceOf(ratio);
    if (!v || v->inRelease)
        noteOn(ratio);
    else if (!(keepHeld && mHold && mHeld.contains(ratio)))
        noteOff(ratio);
}

// Sounding ratios in voice index order; voices in release or unmapped are left out.
void PdPlayer::collectSoundingRatios()
{
    mSoundingList.clear();
    for (const Voice& v : mVoices) {
        if (v.sounds())
            mSoundingList.append(v.ratio);
    }
}

// With all false, held ratios survive. Voices already in release but still mapped get noteOff
// again, which resends the gate off and the report.
void PdPlayer::allNotesOff(bool all)
{
    for (Voice& v : mVoices) {
        if (!v.mapped || v.seqId == 0)
            continue;
        if (!all && mHeld.contains(v.ratio))
            continue;
        noteOff(v.ratio);
    }
}

// Indices outside 0..MaxVoices-1 are ignored, and so is a stop for a voice not in release. A note
// restarted on a voice before its old release ended is therefore not freed by the late stop.
void PdPlayer::onVoiceStopped(int voice)
{
    if (voice < 0 || voice >= MaxVoices)
        return;
    Voice& v = mVoices[voice];
    if (!v.inRelease)
        return;
    v.mapped = false;
    v.inRelease = false;
    v.seqId = 0;
    mSoundingDirty = true;
}

// Every earlier held ratio is reported unheld before the set is rebuilt. Turning hold on with
// nothing sounding leaves mHeld empty while mHold is true.
void PdPlayer::setHold(bool on)
{
    for (int i = 0; i < mHeld.size(); ++i)
        report(EngineReport::NodeHold, 0, &mHeld[i], 0.0f);
    mHeld.clear();
    if (on) {
        for (const Voice& v : mVoices) {
            if (v.sounds()) {
                mHeld.append(v.ratio);
                report(EngineReport::NodeHold, 0, &v.ratio, 1.0f);
            }
        }
    }
    mHold = on;
}

// Nothing goes out while the interface is inactive. A registered sink gets the raw arrays;
// otherwise the values are copied into lists for the signal.
void PdPlayer::instruct(int parameter, const int* voices, const float* value1, const float* value2, int count)
{
    if (!mInterfaceActive.load(std::memory_order_relaxed))
        return;
    if (InstructionSink* sink = mInstructionSink.load(std::memory_order_acquire)) {
        sink->receiveInstructions(parameter, voices, value1, value2, count);
        return;
    }
    // Only without a sink (a bare engine): the lists allocate.
    emit instructionsToInterface(parameter, QList<int>(voices, voices + count), QList<float>(value1, value1 + count),
                                 QList<float>(value2, value2 + count));
}
