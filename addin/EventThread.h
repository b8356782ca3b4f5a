// The worker thread that gives the host process a Qt event loop.
#pragma once

#include <QThread>

class EventThread : public QThread
{
protected:
    void run() override;
};
