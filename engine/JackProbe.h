#pragma once

#include <QtGlobal>

// What this process knows of the JACK server that its JACK clients (those of
// PortAudio's JACK host, RtMidi's and our own) were opened on. libjack is
// looked up only if the process has loaded it already, so nothing links
// against JACK.
//
// Once that server has died, the next client that anyone in the process
// opens has libjack close and free every client of the dead server: whoever
// still holds one may then neither call it nor close it. So each holder
// notes the generation it opened its clients in, and whoever learns of a
// death first moves the generation on; a holder whose generation has passed
// leaves its clients as they are and makes new ones.
class JackProbe
{
public:
    // True where libjack is not loaded, or where the server lets a client in.
    // Opens a client: nothing of an earlier generation may be called after it.
    static bool serverAnswers();

    // The server the process's clients are on now, counted from 0.
    static quint32 generation();
    // Called (from any thread) by whoever finds the server of `seen` gone;
    // moves the generation on once per server, however many find it.
    static void serverGone(quint32 seen);
};
