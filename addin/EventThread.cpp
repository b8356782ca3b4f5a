#include "addin/EventThread.h"

#include "addin/AppNames.h"
#include "addin/Connectors.h"
#include "addin/MacExcelBridge.h"
#include "intf/TivraExcelIntf.h"

namespace {
QString serverExecutable(const char *name)
{
    const QString n = QString::fromLatin1(name);
    return QLatin1String(kAppsFolder) + n + QLatin1String(kBundleExecutableInfix) + n;
}
} // namespace

void EventThread::run()
{
    MacExcelBridge *b = bridge;
    b->intf->init();
    b->dataManager = b->intf->dataManagerInstance();

    auto *capture = new PDocCamCaptureConnector(*b, serverExecutable(excelDocCamCaptureDialogName));
    b->captureConnector = capture;
    capture->registerEventListener(b);
    capture->startLaunchAndConnect();

    auto *addin = new TivraExcelAddinConnector(*b, serverExecutable(excelAddinName));
    b->addinConnector = addin;
    addin->registerEventListener(b);
    addin->startLaunchAndConnect();

    exec();
}
