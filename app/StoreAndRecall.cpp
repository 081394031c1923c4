/*
 * Keeps chords of ratios in numbered slots, fills a slot from what the engine now sounds, and
 * recalls a slot by posting toggle commands for single ratios. Store and recall first let the
 * engine run the commands already posted, through waitForEngine and soundingRatios, so the
 * sounding list is current. The slots are saved as text with one line per slot, each a list of
 * "n/d" parts ended by "0", and parseChords reads such text back with each slot keyed by its line
 * number. A file that failed to load at start-up and could not be copied aside is remembered in
 * mUnkeptFile, and saves over that path are refused.
 */
#include "StoreAndRecall.h"

#include "EngineCommandType.h"
#include "PdPlayer.h"
#include "SerializableRoot.h"
#include "WendleNoteEvent.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <limits>

namespace {

// Accepts only ASCII digits, with no sign or spaces, and fails on empty input.
bool parseWhole(QByteArrayView digits, quint64& value)
{
    if (digits.isEmpty())
        return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        const quint64 digit = quint64(c - '0');
        // This rejects any step where value * 10 + digit would pass 2^64-1. For example,
        // 1844674407370955161 followed by 5 gives exactly 18446744073709551615, but followed by 6
        // it fails because (max - 6) / 10 is 1844674407370955160.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// "n/d" with both parts whole numbers from 1 to 2^64-1: what the writer can write.
bool parseRatio(QByteArrayView part, WendleRatio& ratio)
{
    const qsizetype slash = part.indexOf('/');
    // Needs exactly one slash, so "3/2/1" and "3" are both rejected.
    if (slash < 0 || part.sliced(slash + 1).contains('/'))
        return false;
    quint64 n = 0, d = 0;
    // A zero on either side, as in "0/1" or "3/0", is rejected, so no stored ratio has a zero
    // part.
    if (!parseWhole(part.first(slash), n) || !parseWhole(part.sliced(slash + 1), d) || n == 0 || d == 0)
        return false;
    ratio = WendleRatio(n, d);
    return true;
}

} // namespace

StoreAndRecall::StoreAndRecall(PdPlayer* engine)
    : engine(engine)
{
}

StoreAndRecall::~StoreAndRecall() = default;

// Returns false only when the running stream misses the deadline; the callers in this file ignore
// the result.
bool StoreAndRecall::waitForEngine() const
{
    // Without a stream the GUI thread runs the engine, and so now; offline
    // the caller runs the callbacks itself, between its own gestures.
    if (!engine)
        return true;
    if (!engine->streamRunning()) {
        engine->runWithoutStream();
        return true;
    }
    // The callback that executes the last command posted so far wakes this
    // thread once it has published what they did.
    if (engine->waitForGuiCommands(QDeadlineTimer(EngineWaitMs)))
        return true;
    qWarning().noquote() << QStringLiteral("The engine did not run the waiting commands within %1 ms; "
                                           "chords go by the notes it last reported")
                                .arg(EngineWaitMs);
    return false;
}

QList<WendleRatio> StoreAndRecall::soundingRatios() const
{
    if (!engine)
        return {};
    // On a timeout the list is still read, so it holds the notes the engine last reported.
    waitForEngine();
    return engine->getAllSoundingRatios();
}

void StoreAndRecall::postToggle(const WendleRatio& ratio) const
{
    const WendleNoteEvent event(ToggleRatioNote, 1.0f, WendlePath(), ratio);
    engine->guiCommandBuffer().post(&event);
    QThread::yieldCurrentThread();
}

void StoreAndRecall::store(int slot)
{
    const QList<WendleRatio> sounding = soundingRatios();
    // An empty chord never overwrites a slot, so a slot keeps its old chord when nothing sounds.
    // Slots above LastButtonSlot are dropped.
    if (!sounding.isEmpty() && slot <= LastButtonSlot)
        chords.insert(slot, sounding);
}

void StoreAndRecall::recall(int slot, int mode)
{
    if (slot > LastButtonSlot || !engine)
        return;
    // This is a copy, because standard mode removes matched ratios from it.
    QList<WendleRatio> chord = chords.value(slot);
    if (chord.isEmpty())
        return;

    if (mode == 0) {
        const QList<WendleRatio> sounding = soundingRatios();
        qDebug() << "StoreAndRecall Recall (standard) got AllSoundingRatios # " << sounding.size();
        // Each sounding ratio cancels one matching entry in the chord; a ratio with no match is
        // toggled off. The entries left are then toggled on. For example, chord {3/2, 5/4} with
        // sounding {3/2, 7/4} turns off 7/4 and turns on 5/4, and 3/2 keeps sounding.
        for (const WendleRatio& r : sounding) {
            if (!chord.removeOne(r))
                postToggle(r);
        }
        for (const WendleRatio& r : std::as_const(chord))
            postToggle(r);
        qDebug() << "Recall (standard) has been processed ...";
    } else if (mode == 1) {
        const QList<WendleRatio> sounding = soundingRatios();
        const bool partSounds = std::any_of(chord.cbegin(), chord.cend(),
                                            [&](const WendleRatio& r) { return sounding.contains(r); });
        // The chord comes and goes as a whole: what sounds of it stops, else all of it starts.
        for (const WendleRatio& r : std::as_const(chord)) {
            // When part of the chord sounds, only its sounding ratios are toggled, and they stop.
            // Otherwise none of it sounds, so every ratio is toggled on. For example, chord {3/2,
            // 5/4} with 3/2 sounding toggles only 3/2.
            if (sounding.contains(r) == partSounds)
                postToggle(r);
        }
    } else {
        // Any other mode toggles every ratio in the chord, whatever is sounding.
        for (const WendleRatio& r : std::as_const(chord))
            postToggle(r);
    }
}

QByteArray StoreAndRecall::chordFileText(const QHash<qint32, QList<WendleRatio>>& chords)
{
    QByteArray text;
    // Every slot writes a line, even an empty one as "0", so that a line's position gives its slot
    // on reading. A chord of 3/2 and 5/4 is written as "3/2 5/4 0".
    for (int slot = FirstButtonSlot; slot <= LastButtonSlot; ++slot) {
        const QList<WendleRatio> chord = chords.value(slot);
        if (chord.isEmpty())
            qDebug() << "Writing empty set in line " << slot;
        for (const WendleRatio& r : chord)
            text += QByteArray::number(r.numerator()) + '/' + QByteArray::number(r.denominator()) + ' ';
        text += "0\n";
    }
    return text;
}

bool StoreAndRecall::unkeptFileInTheWay()
{
    // Each save tries the copy again: the folder may take it now, or the player moved the file away.
    if (QFileInfo::exists(mUnkeptFile) && SerializableRoot::keepUnreadableCopy(mUnkeptFile).isEmpty())
        return true;
    mUnkeptFile.clear();
    return false;
}

bool StoreAndRecall::saveChordFile(const QString& path)
{
    qWarning() << "Saving stored chords to " << path;
    // A save is refused only when the path is the remembered unreadable file and it still cannot
    // be copied aside.
    if (!mUnkeptFile.isEmpty() && QFileInfo(path).absoluteFilePath() == mUnkeptFile && unkeptFileInTheWay()) {
        qCritical().noquote() << QStringLiteral("Not saving %1: it could not be read when loaded and no copy of it could be kept, "
                                                "so it is left as it was.")
                                     .arg(path);
        return false;
    }
    // QSaveFile replaces the target only on commit, so a failed write leaves the old file
    // unchanged.
    QSaveFile file(path);
    // Text mode writes the platform's line ends.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qWarning() << "Could not open file: " << path << file.errorString();
        return false;
    }
    qDebug() << "Writing to file: " << path;
    file.write(chordFileText(chords));
    if (!file.commit()) {
        qWarning() << "Could not write file: " << path << file.errorString();
        return false;
    }
    return true;
}

bool StoreAndRecall::parseChords(const QByteArray& text, QHash<qint32, QList<WendleRatio>>& out, QString* error)
{
    QByteArrayView rest(text);
    // A UTF-8 byte order mark is skipped.
    if (rest.startsWith("\xEF\xBB\xBF"))
        rest = rest.sliced(3);
    out.clear();
    int counter = 0;
    while (!rest.isEmpty()) {
        const qsizetype end = rest.indexOf('\n');
        QByteArrayView line = end < 0 ? rest : rest.first(end);
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        qDebug() << "Reading line " << counter << line.toByteArray();
        // counter is the 1-based line number and also the slot key. Line LastFileSlot + 1 and
        // every line after it are dropped.
        if (++counter == LastFileSlot + 1) {
            qDebug() << "More chord sets than can be allocated. Discarding sets with index > " << LastFileSlot;
            break;
        }
        // A line beginning with '0' is an empty slot and gets no key in out.
        if (line.startsWith('0'))
            continue;
        QList<WendleRatio> chord;
        // Looked up by hash: a search of the chord per ratio makes a long line freeze the window.
        QSet<WendleRatio> seen;
        // Parts between single spaces, empty ones included: they are malformed.
        for (qsizetype from = 0; from <= line.size();) {
            const qsizetype space = line.indexOf(' ', from);
            const qsizetype end = space < 0 ? line.size() : space;
            // A part is empty between two spaces or after a trailing space; it fails parseRatio
            // and the whole text is rejected. A line with no closing "0" is still accepted.
            const QByteArrayView part = line.sliced(from, end - from);
            from = end + 1;
            if (part == "0") {
                qDebug() << "Reached end of line.";
                break;
            }
            WendleRatio r;
            if (!parseRatio(part, r)) {
                if (error)
                    *error = QStringLiteral("Wrong format in line %1").arg(counter);
                // Cleared on failure, so the caller never sees a partial result.
                out.clear();
                return false;
            }
            // 6/4 is 3/2: a second toggle of it would silence it again.
            const qsizetype known = seen.size();
            seen.insert(r);
            if (seen.size() != known)
                chord.append(r);
        }
        out.insert(counter, chord);
    }
    return true;
}

bool StoreAndRecall::loadChordFile(const QString& path)
{
    qWarning() << "Loading chords from " << path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Could not open file: " << path << file.errorString();
        return false;
    }
    qDebug() << "Reading from file: " << path;
    QHash<qint32, QList<WendleRatio>> loaded;
    QString error;
    if (!parseChords(file.readAll(), loaded, &error)) {
        qWarning().noquote() << QStringLiteral("Error while opening file. %1 of %2; the stored chords stay as they were")
                                    .arg(error, path);
        return false;
    }
    // The store is replaced only after the whole text parsed.
    chords = loaded;
    return true;
}

bool StoreAndRecall::loadAutoSave(const QString& path)
{
    mUnkeptFile.clear();
    // A missing file counts as success and leaves the store as it was.
    if (!QFileInfo::exists(path) || loadChordFile(path))
        return true;
    // The store stays as it was, and the next save would put it in place of the file.
    if (SerializableRoot::keepUnreadableCopy(path).isEmpty())
        mUnkeptFile = QFileInfo(path).absoluteFilePath();
    return false;
}
