// A failure that lasts, or comes back at every retry, is said once: each
// cause the first time it is seen, whatever other causes come between,
// until the thing it kept from happening has happened (clear()).
#pragma once

#include <QString>
#include <QStringList>

class SayOnce
{
public:
    // True the first time this cause is seen since the last clear().
    bool first(const QString &cause)
    {
        if (said.contains(cause))
            return false;
        said.append(cause);
        return true;
    }
    void clear() { said.clear(); }

private:
    QStringList said;
};
