// The stand-in of the suite's Excel add-in server: keeps sessions and
// answers every request on its service with 0.
#include "LocalServer.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Nexora::LocalServer server(QStringLiteral("TivraSuiteExcelAddinServer"));
    server.addService(0x8012, {100}, Nexora::LocalServer::IntHandler([](const Nexora::LocalServer::Request &) {
                          return 0;
                      }));
    return server.serve();
}
