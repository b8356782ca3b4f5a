// The screen captures the suite hands over, pasted on the main thread in
// the order that keeps each one's picture without the library ever reading
// or writing the clipboard's data.
//
// The clipboard holds one picture at a time, and the library may only look
// at its change count, on the main thread. So a hand-over's paste is the
// spreadsheet's own paste of what the suite put there, and the order is
// what keeps the pictures apart: the suite is asked for the next capture
// only when no camera capture is under way and the capture asked for last
// has been pasted (or was never announced within kAnswerWait). An ask that
// had to wait goes out from the main thread, which reads the change count
// just before it; its picture is pasted only where exactly one write came
// after that, the suite's. An ask made at once, and an announcement nobody
// asked for, paste what the clipboard holds, unless it holds nothing new
// since the library's last paste: one picture is never pasted twice.
//
// Pastes run in the main run loop's default mode only: never inside a
// modal panel or menu tracking, which would paste into the panel or have
// the spreadsheet refuse it.
//
// Process-wide, like the clipboard and the main thread: a paste may come
// due after the bridge that asked for it has closed, and then it is
// dropped.
#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>

namespace mac::hand_over {

// How long an ask waits for the suite's announcement before the next one
// may go out.
inline constexpr std::chrono::seconds kAnswerWait{5};

// The bridge's opening and teardown: hand-overs announced for `serial`
// paste while it is the one served; those of any other are dropped.
void serve(quint64 serial);
void stopServing(quint64 serial);

// Any thread: the suite announced a picture for the workbook. Queues its
// paste for the main thread and returns at once; no pasteboard call here.
void announce(quint64 askedBy);

// The thread that runs a camera capture, around it. On the main thread in
// its default mode, the start first pastes the hand-overs already
// announced. A capture that captured holds the pastes and asks until its
// own paste is over (pasted()), or until the main loop's next turn; one
// that did not lets them go on at once.
void cameraCaptureBegins();
void cameraCaptureEnds(bool captured);
// The paste routine, whenever it has pasted.
void pasted();

// The asks. The polling thread asks the suite for a capture when
// tryToAsk() says so; otherwise the ask waits, and `asker` is called on the
// main thread as soon as the order allows it, just after the main thread
// read the change count the announced picture's paste is judged by. The
// asker must hand the ask to its own thread at once and must not block.
// One asker at a time; nullptr removes it, and once that call returns it is
// never called again. Where no bridge serves, nothing pastes here and every
// ask may go at once.
void setAsker(std::function<void()> asker);
// Any thread: true when the capture may be asked for now (it then counts as
// asked); false when it waits for the asker.
bool tryToAsk();
// The asker's thread, when it had nothing to ask after all: the next may go.
void notAsked();

} // namespace mac::hand_over
