#include "addin/EventThread.h"

#include <utility>

EventThread::EventThread(std::function<void()> s) : setUp(std::move(s)) {}

void EventThread::run()
{
    setUp();
    exec();
}
