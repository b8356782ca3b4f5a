#include "addin/EntryPoints.h"

#include <QString>

#include "addin/MacExcelBridge.h"
#include "intf/Launcher.h"
#include "log/Log.h"

// The applications and how each is started are the launcher's; the add-in
// only refuses while it is closed.
int launchApplication(short appId)
{
    if (!bridge) {
        _Log::log(logLevel(2), QStringLiteral("launchApplication - AddIn is not opened!"));
        return -1;
    }
    return launcher::launchApplication(appId);
}
