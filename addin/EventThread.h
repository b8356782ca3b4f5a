// The worker thread that gives the host process a Qt event loop.
#pragma once

#include <QThread>

#include <functional>

class EventThread : public QThread
{
public:
    // `setUp` runs first on the new thread, before its loop: what it makes
    // there belongs to this thread.
    explicit EventThread(std::function<void()> setUp);

protected:
    void run() override;

private:
    const std::function<void()> setUp;
};
