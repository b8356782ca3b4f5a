#include "addin/EventThread.h"

#include "addin/Connectors.h"
#include "addin/HostState.h"
#include "addin/MacExcelBridge.h"
#include "intf/SuiteApps.h"
#include "intf/TivraExcelIntf.h"

namespace {
QString serverExecutable(const char *name)
{
    return suite_apps::bundleExecutable(suite_apps::kAppsFolder, QString::fromLatin1(name));
}
} // namespace

void EventThread::run()
{
    // The sessions' sockets are written here, and the host's process does
    // not ignore SIGPIPE for them (HostState).
    HostState::blockBrokenPipe();
    MacExcelBridge *b = bridge;
    b->intf->init();
    b->dataManager = b->intf->dataManagerInstance();

    auto *capture = new PDocCamCaptureConnector(*b, serverExecutable(excelDocCamCaptureDialogName));
    b->captureConnector = capture;
    capture->registerEventListener(b);
    b->startSession(capture);

    auto *addin = new TivraExcelAddinConnector(*b, serverExecutable(excelAddinName));
    b->addinConnector = addin;
    addin->registerEventListener(b);
    b->startSession(addin);

    exec();
}
