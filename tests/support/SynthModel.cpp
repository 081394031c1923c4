/*
 * Replays raw MIDI messages into a model of what a synthesizer would sound and at what pitch:
 * notes on and off, all-notes-off, pitch bend, the bend range set through RPN 0, and real-time
 * single-note tuning. feed() calls init() first, so the defaults are set before any message is
 * applied. sounding(), channelSounds(), retunedKeys() and pitch() read the state back, and pitch()
 * falls back to the same defaults before any feed.
 */
#include "SynthModel.h"

#include <algorithm>

void SynthModel::init()
{
    if (mInit)
        return;
    mInit = true;
    // -1 marks a key with no retuning and a channel with no range set; 8192 is centred bend;
    // 0x3FFF selects no RPN, so data entry is ignored until RPN 0 is chosen.
    mTuning.fill(-1);
    mBend.fill(8192);
    mRange.fill(-1);
    mRpn.fill(0x3FFF);
}

void SynthModel::feed(const QList<QByteArray>& messages)
{
    for (const QByteArray& m : messages)
        feed(m);
}

void SynthModel::feed(const QByteArray& m)
{
    init();
    // Missing bytes read as 0, so a note-on cut short after its key turns that note off.
    const auto at = [&m](qsizetype i) { return i < m.size() ? int(quint8(m.at(i))) : 0; };
    const int status = at(0);
    const size_t channel = size_t(status & 0x0F);
    switch (status & 0xF0) {
    case 0x90:
        mOn[channel][size_t(at(1) & 0x7F)] = at(2) != 0;
        break;
    case 0x80:
        mOn[channel][size_t(at(1) & 0x7F)] = false;
        break;
    case 0xE0:
        // 14-bit, low byte first: bytes 00 40 give 0 | 64 << 7 = 8192, no bend.
        mBend[channel] = at(1) | at(2) << 7;
        break;
    // The range is kept in cents: under RPN 0, data entry 6 = 12 then 38 = 50 gives 1250.
    case 0xB0:
        if (at(1) == 123)
            mOn[channel].fill(false);
        else if (at(1) == 101)
            mRpn[channel] = (mRpn[channel] & 0x7F) | at(2) << 7;
        else if (at(1) == 100)
            mRpn[channel] = (mRpn[channel] & ~0x7F) | at(2);
        else if (mRpn[channel] == 0 && at(1) == 6)
            mRange[channel] = at(2) * 100 + std::max(0, mRange[channel]) % 100;
        else if (mRpn[channel] == 0 && at(1) == 38)
            mRange[channel] = std::max(0, mRange[channel]) / 100 * 100 + at(2);
        break;
    case 0xF0:
        // Real-time single-note tuning change: F0 7F dev 08 02 prog n (kk xx yy zz)... F7
        if (m.size() >= 8 && at(1) == 0x7F && at(3) == 0x08 && at(4) == 0x02) {
            // Each four-byte group is key, semitone and two 7-bit fraction bytes; g + 4 < size
            // leaves out the closing F7.
            for (qsizetype g = 7; g + 4 < m.size(); g += 4) {
                const size_t key = size_t(at(g) & 0x7F);
                const int fraction = at(g + 2) << 7 | at(g + 3);
                const bool own = at(g + 1) == int(key) && fraction == 0;
                mSemitone[key] = at(g + 1);
                mTuning[key] = own ? -1 : fraction;
            }
        }
        break;
    default:
        break;
    }
}

QStringList SynthModel::sounding() const
{
    QStringList notes;
    for (size_t c = 0; c < 16; ++c) {
        for (size_t k = 0; k < 128; ++k) {
            if (mOn[c][k])
                notes << QStringLiteral("%1/%2").arg(c).arg(k);
        }
    }
    return notes;
}

QList<int> SynthModel::retunedKeys() const
{
    QList<int> keys;
    if (!mInit)
        return keys;
    for (size_t k = 0; k < 128; ++k) {
        if (mTuning[k] >= 0)
            keys << int(k);
    }
    return keys;
}

bool SynthModel::channelSounds(int channel) const
{
    const auto& keys = mOn[size_t(channel)];
    return std::find(keys.begin(), keys.end(), true) != keys.end();
}

double SynthModel::pitch(int channel, int key) const
{
    const size_t k = size_t(key);
    // Key 60 tuned to semitone 60 with fraction 8192 gives 60.5; bend 16383 at range 200 adds
    // about 2 more.
    const double tuned = mInit && mTuning[k] >= 0 ? mSemitone[k] + mTuning[k] / 16384.0 : double(key);
    const int bend = mInit ? mBend[size_t(channel)] : 8192;
    const int range = mInit && mRange[size_t(channel)] >= 0 ? mRange[size_t(channel)] : 200;
    return tuned + (bend - 8192) / 8192.0 * range / 100.0;
}
