#include "base/OwnerThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace owner_thread {

namespace {

struct Completion
{
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
};

// Guards the carrier's fields from their writing on the caller's thread to
// their reading on the owning thread: the queued call itself does not.
std::mutex handOff;

// Lives in the owning thread for one piece of work. It is asked to run by
// name, so nothing of ours is built on one side of Qt's queue and read on
// the other.
class Carrier : public QObject
{
    Q_OBJECT
public:
    Carrier(std::shared_ptr<Completion> completion, std::function<void()> work)
    {
        std::lock_guard<std::mutex> lock(handOff);
        c = std::move(completion);
        w = std::move(work);
    }

public Q_SLOTS:
    void run()
    {
        std::shared_ptr<Completion> completion;
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(handOff);
            completion = c;
            work = std::move(w);
        }
        work();
        deleteLater();
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->ran = true;
        completion->done.notify_all();
    }

private:
    std::shared_ptr<Completion> c;
    std::function<void()> w;
};

} // namespace

bool runOn(QThread *thread, std::function<void()> work, const Waiting &waiting)
{
    if (!thread || !thread->isRunning())
        return false;
    auto completion = std::make_shared<Completion>();
    auto *carrier = new Carrier(completion, std::move(work));
    carrier->moveToThread(thread);
    if (!QMetaObject::invokeMethod(carrier, "run", Qt::QueuedConnection)) {
        delete carrier;
        return false;
    }
    for (;;) {
        if (waiting.processEvents)
            QCoreApplication::processEvents();
        {
            std::unique_lock<std::mutex> lock(completion->mutex);
            if (completion->done.wait_for(lock, waiting.poll, [&] { return completion->ran; }))
                return true;
        }
        if (thread->isFinished()) {
            // Its loop ended first; the queued call died with it, or ran
            // just before the end.
            std::lock_guard<std::mutex> lock(completion->mutex);
            if (completion->ran)
                return true;
            delete carrier;
            return false;
        }
        if (waiting.onPoll)
            waiting.onPoll();
    }
}

void waitFinished(QThread *thread, const Waiting &waiting)
{
    if (!thread)
        return;
    for (;;) {
        if (waiting.processEvents)
            QCoreApplication::processEvents();
        if (thread->wait(QDeadlineTimer(waiting.poll.count())))
            return;
        if (waiting.onPoll)
            waiting.onPoll();
    }
}

} // namespace owner_thread

#include "OwnerThread.moc"
