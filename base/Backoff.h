// Exponential back-off for something that failed and is tried again: the
// wait grows with each failure up to a cap, and a success ends it. One
// object per thing retried; not shared between threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

class Backoff
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Policy
    {
        // The wait after the first failure.
        std::chrono::milliseconds initial{1000};
        // How much longer each wait is than the one before.
        int multiply = 2;
        // No wait is longer.
        std::chrono::milliseconds maximum{60000};
    };

    // The wait after one that lasted `previous` (zero: none yet) ended in
    // another failure.
    static std::chrono::milliseconds next(std::chrono::milliseconds previous, const Policy &policy)
    {
        if (previous.count() <= 0)
            return policy.initial;
        if (previous >= policy.maximum / std::max(policy.multiply, 1))
            return policy.maximum;
        return std::min(previous * policy.multiply, policy.maximum);
    }

    explicit Backoff(Policy p, Clock c = {}) : policy(p), clock(std::move(c)) {}

    // A failure makes the next wait longer, from now; a success ends it.
    void informOfRequest(bool succeeded)
    {
        if (succeeded) {
            reset();
            return;
        }
        ++failures;
        delay = next(delay, policy);
        release = now() + delay;
    }

    // Whether an attempt now would come before the wait is over.
    bool shouldRejectRequest() const { return failures > 0 && now() < release; }
    std::chrono::milliseconds timeUntilRelease() const
    {
        if (!shouldRejectRequest())
            return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(release - now());
    }
    // The wait the last failure began; zero after a success.
    std::chrono::milliseconds currentDelay() const { return delay; }
    // When the last failure was told.
    std::chrono::steady_clock::time_point lastFailure() const { return release - delay; }
    int failureCount() const { return failures; }

    void reset()
    {
        failures = 0;
        delay = std::chrono::milliseconds(0);
        release = {};
    }

    std::chrono::steady_clock::time_point now() const
    {
        return clock ? clock() : std::chrono::steady_clock::now();
    }

private:
    Policy policy;
    Clock clock;
    int failures = 0;
    std::chrono::milliseconds delay{0};
    std::chrono::steady_clock::time_point release;
};
