// Node selection, node parameters, gliss and the resets.
#include "PdPlayer.h"

#include <algorithm>

// Returns null for a ratio without an entry. While a node is selected its entry holds offsets from
// the sliders, not absolute gliss and macro values, so a caller must add mGlissPositions and
// mMacros back to read it.
NodeParameters* PdPlayer::alteredEntry(const WendleRatio& ratio)
{
    return mAlteredParameters.find(ratio);
}

const NodeParameters* PdPlayer::alteredParameters(const WendleRatio& r) const
{
    return const_cast<PdPlayer*>(this)->mAlteredParameters.find(r);
}

const NodeParameters* PdPlayer::nodeParameters(const WendleRatio& r) const
{
    return const_cast<PdPlayer*>(this)->mNodeParameters.find(r);
}

void PdPlayer::toggleNodeSelection(const WendleRatio& which)
{
    // The argument may live in the selection list that this changes.
    const WendleRatio ratio = which;
    const int index = mSelection.indexOf(ratio);
    if (index >= 0) {
        // Deselection turns the offsets back into absolute values at the sliders' current
        // positions: macro offset 0.3 with slider 0.6 leaves the node at 0.9.
        if (NodeParameters* p = alteredEntry(ratio)) {
            p->gliss[0] += mGlissPositions[0];
            p->gliss[1] += mGlissPositions[1];
            for (int m = 0; m < MacroCount; ++m)
                p->macros[m] += mMacros[m];
        }
        mSelection.removeAt(index);
        report(EngineReport::NodeSelected, 0, &ratio, 0.0f);
        return;
    }

    const bool wasAltered = mAltered.contains(ratio);
    // Fixed storage: refuse a selection that could not keep its parameters.
    if (mSelection.isFull() || (!wasAltered && (mAltered.isFull() || (!mAlteredParameters.contains(ratio) && mAlteredParameters.isFull())))) {
        warn(WarnSelectionFull);
        return;
    }
    mSelection.append(ratio);
    if (!wasAltered) {
        mAltered.append(ratio);
        report(EngineReport::NodeAltered, 0, &ratio, 1.0f);
        // A fresh entry takes its macros from the node's plain parameters, or from the current
        // sliders when it has none.
        NodeParameters p;
        const NodeParameters* plain = mNodeParameters.find(ratio);
        std::copy(plain ? plain->macros : mMacros, (plain ? plain->macros : mMacros) + MacroCount, p.macros);
        mAlteredParameters.insert(ratio, p);
    }
    // Selection stores value minus slider: a node at macro 0.7 selected with the slider at 0.4
    // keeps 0.3, so later slider moves shift it by the same amount.
    NodeParameters* p = alteredEntry(ratio);
    p->gliss[0] -= mGlissPositions[0];
    p->gliss[1] -= mGlissPositions[1];
    for (int m = 0; m < MacroCount; ++m)
        p->macros[m] -= mMacros[m];
    report(EngineReport::NodeSelected, 0, &ratio, 1.0f);
}

void PdPlayer::deselectAllNodes()
{
    // Each toggle removes the first entry, so the loop ends once every node is deselected.
    while (!mSelection.isEmpty())
        toggleNodeSelection(mSelection.first());
}

void PdPlayer::setMacroValue(int macro, float value)
{
    // Macros are numbered from 1; the arrays are indexed from 0.
    if (macro < 1 || macro > MacroCount)
        return;
    const int k = macro - 1;
    mMacros[k] = value;
    EngineReport r;
    r.kind = EngineReport::MacroValueChanged;
    r.number = macro;
    r.values[0] = value;
    mReports.push(r);
    for (int i = 0; i < mSelection.size(); ++i) {
        const WendleRatio& ratio = mSelection[i];
        NodeParameters* p = alteredEntry(ratio);
        if (!p)
            continue;
        const float sum = p->macros[k] + value;
        float sent = sum;
        // At a limit the offset is moved so the node sits exactly at the limit and follows the
        // slider back at once: offset 0.3 with value 0.8 gives sum 1.1, offset 0.2, sent 1.0; the
        // slider back at 0.7 then gives 0.9.
        if (sum >= 1.0f) {
            p->macros[k] = 1.0f - value;
            sent = 1.0f;
        } else if (sum <= 0.0f) {
            p->macros[k] = -value;
            sent = 0.0f;
        }
        // Macro 1 goes to Pd parameter 4, macro 2 to parameter 5, and so on.
        if (const Voice* v = voiceOf(ratio))
            sendToPd(3 + macro, sent, float(v->voice));
    }
}

void PdPlayer::applyGliss()
{
    int voices[MaxVoices];
    float freqs[MaxVoices];
    int n = 0;
    for (int i = 0; i < mSelection.size(); ++i) {
        const WendleRatio& ratio = mSelection[i];
        Voice* v = mappedVoice(ratio);
        const NodeParameters* p = alteredEntry(ratio);
        if (!v || !p)
            continue;
        // Slider position plus the node's offset is the node's own gliss value, mapped and
        // multiplied onto the ratio's base frequency.
        const float f = frequencyOf(ratio) * mapGlissOne(mGlissPositions[0] + p->gliss[0])
            * mapGlissTwo(mGlissPositions[1] + p->gliss[1]);
        v->frequency = f;
        sendToPd(2, f, float(v->voice));
        // Every voice gets its frequency through sendToPd, but only the first MaxVoices go into
        // the batched instruct call.
        if (n < MaxVoices) {
            voices[n] = v->voice;
            freqs[n] = f;
            ++n;
        }
    }
    float none[MaxVoices];
    std::fill_n(none, n, -1.0f);
    if (n > 0)
        instruct(2, voices, freqs, none, n);
}

void PdPlayer::resetGliss(const WendleRatio& ratio, short useNode)
{
    // With useNode above 0 the node's stored gliss values are used; otherwise, or without an
    // entry, mGlissDefaults.
    const NodeParameters* p = useNode > 0 ? alteredEntry(ratio) : nullptr;
    const float one = p ? p->gliss[0] : mGlissDefaults[0];
    const float two = p ? p->gliss[1] : mGlissDefaults[1];
    Voice* v = mappedVoice(ratio);
    if (!v)
        return;
    const float f = frequencyOf(ratio) * mapGlissOne(one) * mapGlissTwo(two);
    v->frequency = f;
    sendToPd(2, f, float(v->voice));
    const float none = -1.0f;
    instruct(2, &v->voice, &f, &none, 1);
}

void PdPlayer::nodeResetParameters(const WendleRatio& ratio)
{
    // Every reset takes the node from the altered list right after this, and
    // nothing reads the entry of a node that is neither selected nor altered:
    // a later selection makes a fresh one. Dropped here, entries of nodes reset
    // long ago never fill the table.
    mAlteredParameters.remove(ratio);
    report(EngineReport::NodeAltered, 0, &ratio, 0.0f);
}

void PdPlayer::nodeReset(short mode)
{
    report(EngineReport::ResetGlissSliders, mode);
    // Selection is cleared first so that every entry holds absolute values while its gliss is
    // reset, and it is restored from the copy afterwards.
    mWorkList.assign(mSelection);
    deselectAllNodes();
    // Mode 1 resets only the first gliss, mode 2 only the second, any other mode both.
    if (mode != 2)
        mGlissPositions[0] = 0.5f;
    if (mode != 1)
        mGlissPositions[1] = 0.5f;
    for (int i = 0; i < mAltered.size(); ++i) {
        const WendleRatio& ratio = mAltered[i];
        if (NodeParameters* p = alteredEntry(ratio)) {
            if (mode != 2)
                p->gliss[0] = 0.5f;
            if (mode != 1)
                p->gliss[1] = 0.5f;
        }
        // The mode goes in as useNode: modes 1 and 2 use the entry just edited, mode 0 the
        // defaults.
        resetGliss(ratio, mode);
    }
    mGlissOneRange.store(mGlissOneRangeOption.load(std::memory_order_relaxed), std::memory_order_relaxed);
    mGlissTwoRange.store(mGlissTwoRangeOption.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Reselecting after the sliders were moved to 0.5 derives the offsets from the new positions.
    for (int i = 0; i < mWorkList.size(); ++i)
        toggleNodeSelection(mWorkList[i]);
    mWorkList.clear();
}

void PdPlayer::resetSingleNode(const WendleRatio& ratio, bool deselect)
{
    const bool soft = mSoftNodeReset.load(std::memory_order_relaxed);
    const Voice* v = voiceOf(ratio);
    const bool voiced = v != nullptr;
    const bool selected = mSelection.contains(ratio);
    // A node that is not altered keeps no entry; resetting it only sets its voice back to the
    // current macros, or restarts the note in soft mode.
    if (!mAltered.contains(ratio)) {
        if (!voiced)
            return;
        if (soft) {
            noteOff(ratio);
            noteOn(ratio);
        } else {
            sendMacros(v->voice, mMacros);
            storePlainNodeParameters(ratio);
        }
        return;
    }
    if (voiced && soft) {
        noteOff(ratio);
        // Deselection first, since it writes into the entry that nodeResetParameters then drops.
        if (selected)
            toggleNodeSelection(ratio);
        nodeResetParameters(ratio);
        // The node leaves mAltered before any reselection, so that reselecting builds a fresh
        // entry instead of looking for the dropped one.
        mAltered.removeOne(ratio);
        if (selected && !deselect)
            toggleNodeSelection(ratio);
        noteOn(ratio);
        return;
    }
    if (selected)
        toggleNodeSelection(ratio);
    nodeResetParameters(ratio);
    if (voiced) {
        resetGliss(ratio, 0);
        sendMacros(v->voice, mMacros);
        storePlainNodeParameters(ratio);
    }
    mAltered.removeOne(ratio);
    if (selected && !deselect)
        toggleNodeSelection(ratio);
}

void PdPlayer::resetSelectedNodes(bool deselect)
{
    // resetSingleNode toggles selection, so it walks a copy rather than mSelection itself.
    mWorkList.assign(mSelection);
    for (int i = 0; i < mWorkList.size(); ++i)
        resetSingleNode(mWorkList[i], deselect);
    mWorkList.clear();
}

void PdPlayer::resetAlteredNodes(bool defaults, bool deselect)
{
    const bool soft = mSoftNodeReset.load(std::memory_order_relaxed);
    collectSoundingRatios();
    mWorkList.assign(mSelection);
    // Soft mode silences every note now and starts the sounding ones again at the end, with the
    // reset parameters.
    if (soft)
        allNotesOff(true);
    deselectAllNodes();
    for (int i = 0; i < mAltered.size(); ++i) {
        if (!soft)
            resetGliss(mAltered[i], 0);
        nodeResetParameters(mAltered[i]);
    }
    mAltered.clear();
    if (defaults) {
        // The selection is empty here, so these calls only report the new slider values and set
        // mMacros.
        for (int i = 0; i < mMacroDefaultList.size() && i < MacroCount; ++i)
            setMacroValue(i + 1, mMacroDefaultList[i]);
        report(EngineReport::ResetGlissSliders, 0);
        std::copy(mMacroDefaults, mMacroDefaults + MacroCount, mMacros);
        mGlissPositions[0] = 0.5f;
        mGlissPositions[1] = 0.5f;
    }
    // Plain parameters of every node are dropped; the hard path stores them again only for nodes
    // that still sound.
    mNodeParameters.clear();
    for (int i = 0; i < mSoundingList.size(); ++i) {
        const WendleRatio& ratio = mSoundingList[i];
        if (soft) {
            noteOn(ratio);
        } else if (const Voice* v = voiceOf(ratio)) {
            sendMacros(v->voice, mMacros);
            storePlainNodeParameters(ratio);
        }
    }
    if (!deselect) {
        for (int i = 0; i < mWorkList.size(); ++i)
            toggleNodeSelection(mWorkList[i]);
    }
    mWorkList.clear();
    mSoundingList.clear();
}
